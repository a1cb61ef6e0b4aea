/*
 * Tests the shell's decision code through plain calls, with no window or page opened. Path and
 * access rules run as tables in which one row is one input with its expected outcome, so a new
 * rule usually means a new row. The remaining tests cover argument parsing, random keys and a
 * responder that reports through a callback. No state passes from one test to another.
 */
#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace quorvel::platform::shell {
namespace {

TEST(AppPaths, FollowTheUsersHomeWhateverHomeSays) {
  struct Case {
    // Rows fill this by position. The expected values show that a relative or empty home gives way
    // to the account folder: "relative/home" with "/acct" yields "/acct/.local/share/test.app".
    PathEnvironment env;
    std::optional<std::string> data;  // none: no folders
    // Can be none while the data folder exists: with "/xdg" as the only input, data has a place
    // but downloads has no home to fall back on.
    std::optional<std::string> downloads;
  };
  const std::string id = "test.app";
  const Case cases[] = {
      {{"/h", {}, {}, "/acct"}, "/h/.local/share/test.app", "/h/Downloads"},
      {{"/h", "/xdg", "/dl", "/acct"}, "/xdg/test.app", "/dl"},
      {{{}, {}, {}, "/acct"}, "/acct/.local/share/test.app", "/acct/Downloads"},
      {{"", {}, {}, "/acct"}, "/acct/.local/share/test.app", "/acct/Downloads"},
      {{"relative/home", "relative/xdg", "dl", "/acct"}, "/acct/.local/share/test.app", "/acct/Downloads"},
      {{{}, "/xdg", {}, {}}, "/xdg/test.app", std::nullopt},
      {{"relative", {}, {}, {}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto paths = default_app_paths(id, c.env);
    // Must be an assert, since the lines below dereference both optionals on the strength of this
    // match.
    ASSERT_EQ(paths.has_value(), c.data.has_value()) << c.env.home.value_or("(unset)");
    if (!paths) continue;
    EXPECT_EQ(paths->data_dir, *c.data);
    EXPECT_EQ(paths->config_dir, *c.data);
    EXPECT_EQ(paths->downloads_dir, c.downloads);
  }
}

TEST(Acl, AllowsOnlyListedCommandsInListedWindowsOnTheOrigin) {
  Acl acl;
  acl.capabilities.push_back(Capability{"chat-origin", {"main"}, "https://chat.example", {"device_status"}});
  struct Case {
    std::string_view command, window, url;
    bool allowed;
  };
  const Case cases[] = {
      {"device_status", "main", "https://chat.example/", true},
      {"device_status", "main", "https://chat.example/c/1?x=2#y", true},
      {"device_status", "main", "https://chat.example", true},
      {"device_status", "browser", "https://chat.example/", false},
      {"device_status", "main", "quorvel-offline://localhost/retry", false},
      {"device_status", "main", "https://chat.example.evil.test/", false},
      {"device_status", "main", "https://chat.example:8443/", false},
      {"device_status", "main", "http://chat.example/", false},
      {"device_status", "main", "https://user@chat.example/", false},
      {"plugin:dialog|message", "main", "https://chat.example/", false},
      {"Device_status", "main", "https://chat.example/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acl_allows(acl, c.command, c.window, c.url), c.allowed) << c.command << " " << c.window << " " << c.url;
  }
}

TEST(PageCalls, ChannelArgumentsAndRejectionTexts) {
  EXPECT_EQ(parse_channel_arg("__CHANNEL__:0"), 0u);
  // The largest 32-bit value must parse; one more, 4294967296, is among the rejected texts below
  // and must not wrap to 0.
  EXPECT_EQ(parse_channel_arg("__CHANNEL__:4294967295"), 4294967295u);
  for (std::string_view bad : {"__CHANNEL__:", "__CHANNEL__:4294967296", "__CHANNEL__:-1", "__CHANNEL__:1x",
                               "__channel__:1", "__CHANNEL__: 1", "1"}) {
    EXPECT_FALSE(parse_channel_arg(bad)) << bad;
  }
  EXPECT_EQ(invalid_args_text("rows", "terminal_open", missing_key_reason("terminal_open", "rows")),
            "invalid args `rows` for command `terminal_open`: command terminal_open missing required key rows");
}

TEST(InvokeKey, IsTwentyZ85CharactersOfSixteenRandomBytes) {
  const auto a = make_invoke_key();
  const auto b = make_invoke_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  // Z85 writes 4 bytes as 5 characters, so 16 bytes give 16 / 4 * 5 = 20.
  const auto bytes = base::z85_decode(*a);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16u);
  EXPECT_NE(*a, *b);
  const auto builder = Builder::create();
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->config().invoke_key.size(), 20u);
}

TEST(UriResponder, AnswersOnceAndAnswers500WhenDroppedUnanswered) {
  // Declared outside both blocks because the callback may still write to it while a responder is
  // being destroyed.
  std::vector<std::uint16_t> answers;
  {
    UriResponder responder([&](UriResponse response) { answers.push_back(response.status); });
    // A copy shares the one answer with its source, so the 302 sent below through the original is
    // ignored.
    UriResponder copy = responder;
    copy.respond(UriResponse{200, {}, "a"});
    responder.respond(UriResponse{302, {}, "b"});
  }
  { UriResponder dropped([&](UriResponse response) { answers.push_back(response.status); }); }
  // Two entries also prove that destroying the answered pair added no 500 of its own.
  EXPECT_EQ(answers, (std::vector<std::uint16_t>{200, 500}));
}

}  // namespace
}  // namespace quorvel::platform::shell
