/*
 * Checks the caller guard and the error reply on fixed inputs, with no server or running shell.
 * The first guard test covers the URL rules alone and the second the full caller check, so a
 * failure only in the second points at the label or the order of the checks. The reply tests
 * compare whole JSON texts and whole messages.
 */
#include "app/commands/guard.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::app::commands {
namespace {

// Both guard tests rely on this one host; the address case further down brings a list of its own.
const std::vector<std::string> kHosts = {"chat.test"};

TEST(CallerGuard, AcceptsOnlyHttpsPagesOfTheChatHost) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://chat.test/c/1?x=1#y", true},
      {"https://CHAT.Test/", true},       // the parser lower-cases the host
      {"https://chat.test:443/", true},   // the default port is dropped
      {"http://chat.test/", false},
      {"wss://chat.test/", false},
      {"https://chat.test:8443/", false},
      {"https://user@chat.test/", false},
      {"https://:secret@chat.test/", false},
      {"https://chat.test./", false},     // a trailing dot is another host
      {"https://evil.chat.test/", false},
      {"https://chat.test.evil/", false},
      {"https://127.0.0.1/", false},
      {"https://[::1]/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_url_on_hosts(c.url, kHosts), c.accepted) << c.url;
  // With no hosts listed, even a URL that passes every other rule is refused.
  EXPECT_FALSE(is_https_url_on_hosts("https://chat.test/", {}));
  // The address is on the list here, so the refusal has to come from the host kind and not from a
  // failed lookup.
  const std::vector<std::string> ip_host = {"127.0.0.1"};
  EXPECT_FALSE(is_https_url_on_hosts("https://127.0.0.1/", ip_host));  // an address is never a listed domain
}

TEST(CallerGuard, UpdateRequiredComesFirstThenTheCallingView) {
  const base::EngineError update{base::ErrorKind::Unavailable, "app update required"};
  const base::EngineError foreign{base::ErrorKind::InvalidRequest, "this page may not use the desktop app"};
  std::atomic<bool> clear = false;
  std::atomic<bool> set = true;
  EXPECT_EQ(check_command_caller({"main", "https://chat.test/"}, clear, kHosts), std::nullopt);
  EXPECT_EQ(check_command_caller({"main", "https://chat.test/"}, set, kHosts), update);
  // The label and the host are both wrong, yet the update error wins: this pins the order of the
  // two checks.
  EXPECT_EQ(check_command_caller({"browser", "https://evil.test/"}, set, kHosts), update);
  EXPECT_EQ(check_command_caller({"browser", "https://chat.test/"}, clear, kHosts), foreign);
  // Labels are compared with their case, unlike host names.
  EXPECT_EQ(check_command_caller({"Main", "https://chat.test/"}, clear, kHosts), foreign);
  EXPECT_EQ(check_command_caller({"main", ""}, clear, kHosts), foreign);  // the URL could not be read
  EXPECT_EQ(check_command_caller({"main", "http://chat.test/"}, clear, kHosts), foreign);
}

TEST(ErrorReply, KindTextsWithUnknownKindsAsInvalidRequest) {
  const struct {
    // A raw number and not the enum, so that the table can hold 9 and 255, which must fall back to
    // "invalid_request".
    std::uint8_t kind;
    const char* text;
  } cases[] = {{0, "usage_limit"}, {1, "auth_required"}, {2, "unavailable"},     {3, "tool_denied"},
               {4, "sandbox"},     {5, "protocol"},      {6, "invalid_request"}, {9, "invalid_request"},
               {255, "invalid_request"}};
  for (const auto& c : cases) {
    const base::EngineError error{static_cast<base::ErrorKind>(c.kind), "m"};
    EXPECT_EQ(engine_error_to_json(error), std::string(R"({"kind":")") + c.text + R"(","message":"m"})");
  }
  // The quotes and the newline must come out escaped, while the accented letter passes through
  // unescaped.
  EXPECT_EQ(engine_error_to_json({base::ErrorKind::Protocol, "a \"quoted\"\n\u00e9 text"}),
            R"({"kind":"protocol","message":"a \"quoted\"\n)" "\u00e9" R"( text"})");
}

TEST(ErrorReply, LiteralMessagesAreKeptWhole) {
  // Long enough that a small limit on the message length would show as a shorter text.
  const std::string long_text(500, 'x');
  EXPECT_EQ(engine_error_from_literal(base::ErrorKind::Sandbox, long_text).message, long_text);
  EXPECT_EQ(engine_error_from_literal(base::ErrorKind::Sandbox, "x").kind, base::ErrorKind::Sandbox);
}

}  // namespace
}  // namespace quorvel::app::commands
