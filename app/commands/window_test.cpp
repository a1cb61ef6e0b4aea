/*
 * Checks the text cleaning with a table, then calls the window commands through a headless
 * application. A test calls start first, which builds the application and brings window "main" to
 * a chat page; call then invokes a command from that window and waits for its outcome. The tests
 * compare the reply's payload and then read what the headless shell recorded, such as the
 * maximized flag, the drag count and the notifications.
 */
#include "app/commands/window.hpp"

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/test_support.hpp"

namespace quorvel::app::commands {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;

TEST(NotificationText, CleaningTable) {
  // Exactly the title limit, so one more "T" tips the next case over while the surrounding white
  // space in the first costs nothing.
  const std::string title120(120, 'T');
  std::string multibyte;
  for (int i = 0; i < 2000; ++i) multibyte += "\xD0\xB6";  // 4000 bytes, 2000 characters
  struct Case {
    std::string text;
    std::size_t max;
    std::optional<std::string> cleaned;
  } const cases[] = {
      {" \t\n" + title120 + "\r\n ", 120, title120},
      {title120 + "T", 120, std::nullopt},
      {" \t ", 120, ""},
      {"line\none\ttab", 1000, "line one tab"},
      {"\xC2\xA0\xE3\x80\x80" "a\xC2\x85" "b\xE2\x80\xA8", 120, "a b"},  // NBSP, U+3000, NEL, U+2028
      {"\x7F" "x\x7F" "y\x01", 120, "x y"},
      {"zero\xE2\x80\x8Bwidth", 120, "zero\xE2\x80\x8Bwidth"},  // U+200B is neither: kept
      {multibyte, 120, std::nullopt},
      {multibyte, 2000, multibyte},
      {std::string(8192, 'b'), 8192, std::string(8192, 'b')},
      {std::string(8193, ' '), 100000, std::nullopt},  // over the byte limit before any trimming
  };
  // The failure message shows at most 40 bytes of the input, as some cases are thousands of bytes
  // long.
  for (const auto& c : cases) EXPECT_EQ(clean_notification_text(c.text, c.max), c.cleaned) << c.text.substr(0, 40);
}

// The commands called from the chat page of the whole application.
class WindowCommands : public ::testing::Test {
 protected:
  // Not a SetUp override, so that a test can choose the shell's options before the application is
  // built.
  void start(shell::HeadlessShell::Options options = {}) {
    app_.emplace(std::move(options));
    ASSERT_TRUE(app_->started());
    // The page commands are granted to the chat origin in "main" only, so the window has to be on
    // such a page before a command is called.
    ASSERT_TRUE(app_->shell().navigate("main", chat_origin() + "/c/1"));
    app_->shell().sync();
  }
  shell::PageCallOutcome call(const std::string& command, const std::string& args) {
    auto future = app_->shell().invoke("main", command, args);
    // A command that never answers becomes a rejection whose text matches no expected payload, so
    // the test fails instead of hanging.
    if (future.wait_for(20s) != std::future_status::ready) return {Kind::RejectText, "no answer"};
    return future.get();
  }
  std::optional<testing::HeadlessApp> app_;
};

TEST_F(WindowCommands, ZoomTogglesDragMovesAndTheFrameFollowsFullScreen) {
  start();
  // Two zooms in a row: the first maximizes the window and the second, finding it maximized,
  // restores it.
  EXPECT_EQ(call("start_dragging", R"({"zoom":true})").payload, "null");
  EXPECT_TRUE(app_->shell().webview("main")->maximized);
  EXPECT_EQ(call("start_dragging", R"({"zoom":true})").payload, "null");
  EXPECT_FALSE(app_->shell().webview("main")->maximized);
  EXPECT_EQ(call("start_dragging", R"({"zoom":false})").payload, "null");
  // Only the call with zoom off counts as a drag; the two zooms before it must leave the count
  // alone.
  EXPECT_EQ(app_->shell().webview("main")->drag_count, 1);
  EXPECT_EQ(call("window_frame", "{}").payload, R"("overlay")");
  app_->shell().inject_fullscreen("main", true);
  EXPECT_EQ(call("window_frame", "{}").payload, R"("fullscreen")");
  app_->shell().inject_fullscreen("main", false);
  EXPECT_EQ(call("window_frame", "{}").payload, R"("overlay")");
}

TEST_F(WindowCommands, NotificationsShowCleanedTextsOrRefuse) {
  start();
  // The raw string holds JSON escapes, so the cleaning sees a real tab and real line feeds. The
  // ends are trimmed and the inner ones become blanks.
  EXPECT_EQ(call("show_notification", R"({"title":"  New\tanswer \n","body":"line\none"})").payload, "null");
  EXPECT_EQ(call("show_notification", R"({"title":"Title","body":"   "})").payload, "null");
  const std::string refused = R"({"kind":"invalid_request","message":"the notification text is too long or empty"})";
  EXPECT_EQ(call("show_notification", R"({"title":" \t ","body":"b"})").payload, refused);
  // 9000 bytes break the 8192-byte limit, so this body is refused before its characters are
  // counted.
  EXPECT_EQ(call("show_notification", R"({"title":"t","body":")" + std::string(9000, 'x') + R"("})").payload, refused);
  const auto shown = app_->shell().notifications();
  // Four calls were made, and the two refused ones must not have reached the shell.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "New answer");
  EXPECT_EQ(shown[0].body, "line one");
  EXPECT_FALSE(shown[0].action_type);
  EXPECT_EQ(shown[1].body, "");
}

// The texts are valid here, so the failure comes from the shell and gives "unavailable", not
// "invalid_request".
TEST_F(WindowCommands, ARefusedNotificationIsUnavailable) {
  shell::HeadlessShell::Options options;
  options.fail_notifications = true;
  start(options);
  EXPECT_EQ(call("show_notification", R"({"title":"t","body":"b"})").payload,
            R"({"kind":"unavailable","message":"the notification could not be shown"})");
}

}  // namespace
}  // namespace quorvel::app::commands
