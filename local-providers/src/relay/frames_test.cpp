/*
 * Checks which messages read as frames and the exact text of the frames written. The reading tests
 * go through read_server_frame alone, so they cover the JSON parser, the search for the type and
 * the record reader together. The writing tests compare whole strings, which fixes member order,
 * spacing and escaping as well as the values.
 */
#include "relay/frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::relay {
namespace {

TEST(ServerFrame, ReadsRequestsAndCancelsInBothForms) {
  const RequestFrame request{"i", "e", "c"};
  struct Case {
    std::string text;
    ServerFrame expected;
  };
  const Case cases[] = {
      {R"({"type":"request","id":"i","enc":"e","ct":"c"})", request},
      {R"({"id":"i","enc":"e","ct":"c","type":"request"})", request},
      {R"( {"ct":"c","type":"request","enc":"e","id":"i"} )", request},
      {R"({"\u0074ype":"request","\u0069d":"i","enc":"e","ct":"c"})", request},
      {R"(["request","i","e","c"])", request},
      {R"({"type":"cancel","id":"x"})", CancelFrame{"x"}},
      {R"(["cancel","x"])", CancelFrame{"x"}},
  };
  for (const auto& c : cases) {
    const auto frame = read_server_frame(c.text);
    // Stops the test here on a failure, since the next line dereferences the result.
    ASSERT_TRUE(frame.has_value()) << c.text << ": " << base::display(frame.error());
    EXPECT_EQ(*frame, c.expected) << c.text;
  }
}

TEST(ServerFrame, RefusesEveryOtherShape) {
  // An extra, missing or repeated member is refused in objects, and an array must have the exact
  // length. Text after a complete frame is refused too, even when it is itself valid JSON.
  const std::string cases[] = {
      R"({"type":"Request","id":"i","enc":"e","ct":"c"})",
      R"({"type":"request","id":5,"enc":"e","ct":"c"})",
      R"({"type":"request","id":"i","enc":"e"})",
      R"({"type":"request","id":"i","enc":"e","ct":"c","extra":"x"})",
      R"({"type":"request","id":"i","id":"i","enc":"e","ct":"c"})",
      R"({"type":"request","type":"request","id":"i","enc":"e","ct":"c"})",
      R"({"type":"cancel","id":"x","enc":"e"})",
      R"({"type":"cancel"})",
      R"({"type":5,"id":"x"})",
      R"({"id":"x"})",
      R"({"type":null,"id":"x"})",
      R"(["request","i","e","c","extra"])",
      R"(["request","i","e"])",
      R"(["cancel","x","e"])",
      R"(["cancel"])",
      R"(["cancel",5])",
      R"([])",
      R"("cancel")",
      R"(null)",
      R"({"type":"cancel","id":"x"} x)",
      R"({"type":"cancel","id":"x"}{})",
      R"({"type":"cancel","id":"x")",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_server_frame(text).has_value()) << text.substr(0, 120);
  }
}

// No frame of the right shape nests, so the depth shows in why a frame is refused: 127 levels
// (the frame itself the first) are read and refused for their shape, 128 for their depth, and a
// million never make a tree.
TEST(ServerFrame, NestingPast127LevelsIsRefusedWhileReading) {
  // The outer array is the first level, so 127 levels need 126 inner brackets. The inner arrays
  // form one extra element after the id, which makes the frame wrong in shape at any depth.
  const auto nested = [](std::size_t levels) {
    return R"(["cancel","x",)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "]";
  };
  const std::string too_deep = "arrays and objects nest more than 127 levels deep";
  const auto at_limit = read_server_frame(nested(127));
  ASSERT_FALSE(at_limit.has_value());
  // Only the reason is compared: the parser must let 127 levels through, and the refusal then
  // comes from the frame's length.
  EXPECT_NE(at_limit.error().message, too_deep);
  for (const std::size_t levels : {std::size_t{128}, std::size_t{1'000'000}}) {
    const auto frame = read_server_frame(nested(levels));
    ASSERT_FALSE(frame.has_value()) << levels;
    EXPECT_EQ(frame.error().message, too_deep) << levels;
  }
}

TEST(OutgoingFrame, WritesExactly) {
  EXPECT_EQ(write_outgoing_frame(AnswerFrame{"x", 3, "Y2Q"}), R"({"type":"answer","id":"x","seq":3,"ct":"Y2Q"})");
  // This number needs all 64 bits, so passing it through a signed or floating-point type would
  // change the text. An empty ct is still written as a member.
  EXPECT_EQ(write_outgoing_frame(AnswerFrame{"x", UINT64_MAX - 1, ""}),
            R"({"type":"answer","id":"x","seq":18446744073709551614,"ct":""})");
  EXPECT_EQ(write_outgoing_frame(SuppliersFrame{}), R"({"type":"suppliers","providers":[]})");
  // Quotes in a title are escaped, while the slash is written as it is.
  EXPECT_EQ(write_outgoing_frame(SuppliersFrame{{{"local:x", "Ollama \"local\"", "local_model", "ready"},
                                                 {"acp:y", "Y/Z", "acp", "needs_sign_in"}}}),
            R"({"type":"suppliers","providers":[{"id":"local:x","title":"Ollama \"local\"","kind":"local_model","state":"ready"},)"
            R"({"id":"acp:y","title":"Y/Z","kind":"acp","state":"needs_sign_in"}]})");
}

}  // namespace
}  // namespace quorvel::relay
