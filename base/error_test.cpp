/*
 * Checks the error helpers through their public functions: the message cut, both printed forms,
 * the two name tables and provider classification. Most tests loop over a table of inputs and
 * expected results, so a new case is usually one more row. The tests share no state and can run in
 * any order.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::base {
namespace {

TEST(EngineError, CutsMessageAtCharacterBoundary) {
  struct Case {
    std::string message;
    std::size_t expected_size;
  };
  const Case cases[] = {
      {std::string(400, 'a'), 400},
      {std::string(401, 'a'), 400},
      {std::string(399, 'a') + "\xC3\xA9" + "tail", 399},       // two-byte character straddles 400
      {std::string(398, 'a') + "\xE2\x82\xAC" + "tail", 398},   // three-byte character straddles 400
      {std::string(397, 'a') + "\xE2\x82\xAC" + "tail", 400},   // ends exactly on the limit
      {"", 0},
  };
  for (const auto& c : cases) {
    const EngineError e = engine_error_new(ErrorKind::Protocol, c.message);
    EXPECT_EQ(e.message.size(), c.expected_size);
    // Comparing with the prefix shows that the cut only drops the tail; the size alone would also
    // accept altered text.
    EXPECT_EQ(e.message, c.message.substr(0, c.expected_size));
    EXPECT_EQ(e.kind, ErrorKind::Protocol);
  }
}

TEST(EngineError, DisplayAndDebugForms) {
  EXPECT_EQ(display(engine_error_new(ErrorKind::Protocol, "the proxy setting is poisoned")),
            "Protocol: the proxy setting is poisoned");
  // An empty message still leaves the colon and the space after it.
  EXPECT_EQ(display(engine_error_new(ErrorKind::UsageLimit, "")), "UsageLimit: ");
  EXPECT_EQ(debug(engine_error_new(ErrorKind::Sandbox, "say \"hi\"\n")),
            "EngineError { kind: Sandbox, message: \"say \\\"hi\\\"\\n\" }");
}

TEST(EngineError, KindNames) {
  // The position of a row is the numeric value of its kind, so the rows must follow the enum's
  // values. A new kind needs a row here and a higher loop bound below, or it goes untested.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"UsageLimit", "usage_limit"}, {"AuthRequired", "auth_required"}, {"Unavailable", "unavailable"},
      {"ToolDenied", "tool_denied"}, {"Sandbox", "sandbox"},            {"Protocol", "protocol"},
      {"InvalidRequest", "invalid_request"},
  };
  for (std::uint8_t i = 0; i < 7; ++i) {
    EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(i)), names[i].first);
    EXPECT_EQ(error_kind_wire_name(static_cast<ErrorKind>(i)), names[i].second);
  }
}

TEST(EngineError, ClassifiesProviderFailures) {
  using K = ErrorKind;
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> status;
    K expected;
  };
  // Neutral texts such as "nope" show what the status decides alone; rows where text and status
  // disagree fix the precedence. For example, 401 with "RATE LIMIT" expects UsageLimit, and 503
  // with "not logged in" expects AuthRequired.
  const Case cases[] = {
      {"whatever", 429, K::UsageLimit},
      {"whatever", 402, K::UsageLimit},
      {"You hit a RATE LIMIT", 401, K::UsageLimit},
      {"nope", 401, K::AuthRequired},
      {"nope", 403, K::AuthRequired},
      {"you are not logged in", 503, K::AuthRequired},
      {"bad gateway", 503, K::Unavailable},
      {"not found", 404, K::Protocol},
      {"bad request", 400, K::Protocol},
      {"quota exceeded", std::nullopt, K::UsageLimit},
      {"please run the login command", std::nullopt, K::AuthRequired},
      {"server exploded", std::nullopt, K::Protocol},
      {"UNAUTHORIZED", std::nullopt, K::AuthRequired},
      {"no more quotas today", std::nullopt, K::UsageLimit},
      {"rate limit but also unauthorized", std::nullopt, K::UsageLimit},
      {"\xC3\x9C" "BER-QUOTA", std::nullopt, K::UsageLimit},  // non-ASCII letters lower-case too
      {"\xFF invalid bytes", 500, K::Unavailable},
  };
  for (const auto& c : cases) {
    // The text is streamed so that a failure names its row.
    EXPECT_EQ(classify_provider_error(c.text, c.status), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::base
