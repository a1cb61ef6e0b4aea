/*
 * Feeds JSON texts to the plaintext reader and checks which of the three request forms comes out,
 * or that none does. One test looks at the fields of a turn; the other runs a table through a
 * helper that reduces the result to a single label. Reading and limit checking are separate steps,
 * so a turn that is well formed but too large gets its own label, apart from text that does not
 * read.
 */
#include "relay/plaintext.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::relay {
namespace {

// Both arguments go in as raw JSON, which lets a case pass a quoted number, null or a malformed
// message list. The default of 100 is within the limits.
std::string turn_json(const std::string& messages, const std::string& max_output = "100") {
  return R"({"provider":"local:x","model":"m","messages":)" + messages + R"(,"max_output_bytes":)" + max_output + "}";
}

// The content is not escaped, so it must already be valid inside a JSON string. A count of 0 gives
// "[]".
std::string messages_json(std::size_t count, const std::string& content) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += R"({"role":"user","content":")" + content + R"("})";
  }
  return out + "]";
}

// TurnOverLimits means the text was read as a turn and then failed turn_within_limits; Nothing
// means it was not read at all.
enum class Reads { Turn, TurnOverLimits, Browser, Agent, Nothing };

Reads classify(std::string_view text) {
  const auto plaintext = read_plaintext(text);
  if (!plaintext) return Reads::Nothing;
  if (const auto* turn = std::get_if<TurnRequest>(&*plaintext)) {
    return turn_within_limits(*turn) ? Reads::Turn : Reads::TurnOverLimits;
  }
  // The variant has three alternatives and a turn has returned above, so what is not a browser
  // call is an agent call.
  return std::holds_alternative<cdp::BrowserCall>(*plaintext) ? Reads::Browser : Reads::Agent;
}

TEST(Plaintext, ReadsATurnWithItsFields) {
  // Mixes the accepted spellings: keys in another order, space around the text, messages as
  // objects or arrays, and roles by name or number (1 is User, 2 is Assistant).
  const auto plaintext = read_plaintext(
      R"( {"max_output_bytes":100,"messages":[["system","be brief"],{"content":"hi","role":1},[2,"hello"]],"model":"m","provider":"local:x"} )"
      "\n");
  ASSERT_TRUE(plaintext.has_value());
  const auto& turn = std::get<TurnRequest>(*plaintext);
  EXPECT_EQ(turn.provider, "local:x");
  EXPECT_EQ(turn.model, "m");
  EXPECT_EQ(turn.max_output_bytes, 100u);
  // Must stop the test on a mismatch, because the lines below index up to 2.
  ASSERT_EQ(turn.messages.size(), 3u);
  EXPECT_EQ(turn.messages[0].role, ChatRole::System);
  EXPECT_EQ(turn.messages[0].content, "be brief");
  EXPECT_EQ(turn.messages[1].role, ChatRole::User);
  EXPECT_EQ(turn.messages[2].role, ChatRole::Assistant);
  EXPECT_TRUE(turn_within_limits(turn));
}

TEST(Plaintext, TellsTheFormsApartAndChecksTheLimits) {
  const std::string one = messages_json(1, "hi");
  // Counted in bytes: 1,048,576 "é" are 2 MiB exactly, one more is over, far below 2 Mi characters.
  const auto e_acute = [](std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += "\xc3\xa9";
    return s;
  };
  // Two of these make 2,097,152 bytes, exactly the content limit; the case that inserts a third
  // message with the single byte "b" goes over it.
  const std::string half = std::string(1'048'576, 'a');
  struct Case {
    std::string text;
    Reads expected;
  };
  // Limits are tried on both sides: 1048576 and 1048577 output bytes, 400 and 401 messages.
  // 18446744073709551615 is the largest 64-bit value, so it reads and then breaks the limit, while
  // one more does not fit and reads as nothing. The array form needs its four elements exactly, so
  // three or five are refused, as are an unknown or repeated key. After the value, white space is
  // accepted but other text is not.
  const Case cases[] = {
      {turn_json(one), Reads::Turn},
      {R"(["local:x","m",)" + one + ",100]", Reads::Turn},
      {turn_json("[]"), Reads::TurnOverLimits},
      {turn_json(one, "1048576"), Reads::Turn},
      {turn_json(one, "1048577"), Reads::TurnOverLimits},
      {turn_json(one, "0"), Reads::TurnOverLimits},
      {turn_json(one, "18446744073709551615"), Reads::TurnOverLimits},
      {turn_json(one, "18446744073709551616"), Reads::Nothing},
      {turn_json(one, "100.0"), Reads::Nothing},
      {turn_json(one, "-5"), Reads::Nothing},
      {turn_json(one, "\"100\""), Reads::Nothing},
      {turn_json(one, "null"), Reads::Nothing},
      {turn_json(messages_json(400, "x")), Reads::Turn},
      {turn_json(messages_json(401, "x")), Reads::TurnOverLimits},
      {turn_json(messages_json(2, half)), Reads::Turn},
      {turn_json(messages_json(2, half) .replace(1, 0, R"({"role":"user","content":"b"},)")), Reads::TurnOverLimits},
      {turn_json(messages_json(1, e_acute(1'048'576))), Reads::Turn},
      {turn_json(messages_json(1, e_acute(1'048'577))), Reads::TurnOverLimits},
      {R"({"provider":"local:x","model":"m","messages":[],"max_output_bytes":100,"tools":[]})", Reads::Nothing},
      {R"({"provider":"local:x","model":"m","model":"m","messages":)" + one + R"(,"max_output_bytes":100})", Reads::Nothing},
      {R"({"provider":"local:x","model":"m","messages":)" + one + "}", Reads::Nothing},
      {R"(["local:x","m",)" + one + "]", Reads::Nothing},
      {R"(["local:x","m",)" + one + ",100,1]", Reads::Nothing},
      {turn_json(R"([{"role":"User","content":"hi"}])"), Reads::Nothing},
      {turn_json(R"([{"role":"tool","content":"hi"}])"), Reads::Nothing},
      {turn_json(R"([{"role":3,"content":"hi"}])"), Reads::Nothing},
      {turn_json(R"([["user"]])"), Reads::Nothing},
      {turn_json(R"([["user","hi","x"]])"), Reads::Nothing},
      {turn_json(R"([{"role":"user","content":"\ud800"}])"), Reads::Nothing},
      {turn_json(one) + " x", Reads::Nothing},
      {turn_json(one) + " \n\t\r ", Reads::Turn},
      {R"({"tool":"browser_screenshot","input":{}})", Reads::Browser},
      {R"(["browser_navigate",["https://example.com/"]])", Reads::Browser},
      {R"({"tool":"local_list_files","input":{}})", Reads::Agent},
      {R"(["local_read_file",[null,"a"]])", Reads::Agent},
      {R"({"tool":"local_list_files"})", Reads::Nothing},
      {"\"text\"", Reads::Nothing},
      {"5", Reads::Nothing},
      {"true", Reads::Nothing},
      {"null", Reads::Nothing},
      {"", Reads::Nothing},
      {"\xef\xbb\xbf" + turn_json(one), Reads::Nothing},
      {std::string(128, '[') + std::string(128, ']'), Reads::Nothing},
      // Refused while it is read, before a tree that deep could be built, copied or freed.
      {std::string(1'000'000, '[') + std::string(1'000'000, ']'), Reads::Nothing},
  };
  for (const auto& c : cases) {
    // Cuts the text in the failure message, since some cases are megabytes long.
    EXPECT_EQ(classify(c.text), c.expected) << c.text.substr(0, 160);
  }
}

}  // namespace
}  // namespace quorvel::relay
