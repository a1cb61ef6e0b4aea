/*
 * Drives the local browser's page commands from consent to stop, with a script in place of Chrome
 * and a scripted peer answering DevTools. A start stays pending on its dialog, so the tests keep
 * its future, answer the dialog and only then read the outcome. Besides the outcomes they compare
 * the state JSON, the events sent on the page's channel and the count of raised stop signals,
 * which keeps growing through a test.
 */
#include "app/local_browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/local_browser_testing.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;
using cdp::testing::ScriptedPeer;
using testing::eventually;
using testing::Kind;

// Chrome is a script that points at a scripted DevTools peer.
class LocalBrowserCommandsTest : public testing::LocalBrowserHarness {
 protected:
  // The script learns the peer's port from its environment. peer_ is a member and so already
  // exists when SetUp calls this.
  cdp::ChromeLaunchSettings launch_settings(const std::filesystem::path& folder) override {
    cdp::ChromeLaunchSettings settings;
    settings.candidates = {cdp::testing::write_fake_chrome(folder, "chrome", cdp::testing::kServeDevTools)};
    settings.environment = {{"PATH", "/usr/bin:/bin"}, {"FAKE_DEVTOOLS_PORT", std::to_string(peer_.port())}};
    return settings;
  }
  ScriptedPeer peer_{ScriptedPeer::answer_all()};
};

constexpr std::string_view kOff = R"({"state":"off","acting":null,"log":[]})";
constexpr std::string_view kReady = R"({"state":"ready","acting":null,"log":[]})";

TEST_F(LocalBrowserCommandsTest, TheConsentDialogAndItsRefusal) {
  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  const shell::MessageDialog dialog = shell_->dialogs().front().dialog;
  EXPECT_EQ(dialog.title, kConsentTitle);
  EXPECT_EQ(dialog.message, kConsentMessage);
  EXPECT_EQ(dialog.kind, shell::DialogKind::Warning);
  EXPECT_THAT(dialog.buttons, ::testing::ElementsAre(kConsentStart, kConsentCancel));
  EXPECT_EQ(dialog.parent_label, "main");

  // Only one dialog at a time; it goes on waiting for its answer.
  for (int i = 0; i < 2; ++i) {
    // The second round shows that a refused start does not clear the mark of the dialog still
    // open.
    auto again = answer(start());
    EXPECT_EQ(again.kind, Kind::RejectJson);
    EXPECT_EQ(
        again.payload,
        R"({"kind":"unavailable","message":"the person is already being asked to start the local browser"})");
  }
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentCancel)));
  auto refused = answer(std::move(asked));
  EXPECT_EQ(refused.kind, Kind::RejectJson);
  EXPECT_EQ(refused.payload,
            R"({"kind":"invalid_request","message":"the person did not start the local browser"})");
  EXPECT_EQ(state(), kOff);

  // A dialog closed without an answer is no consent either; the next call may ask again.
  auto closed = start();
  // The record of the first dialog is still kept, but open_dialogs() counts only those without an
  // answer, so it reaches 1 again.
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  ASSERT_TRUE(shell_->answer_dialog(std::string(shell::kDialogClosed)));
  EXPECT_EQ(answer(std::move(closed)).payload,
            R"({"kind":"invalid_request","message":"the person did not start the local browser"})");
  EXPECT_THAT(cdp::testing::chrome_profiles_in(folder_), ::testing::IsEmpty());
}

TEST_F(LocalBrowserCommandsTest, StartAfterConsentThenTakeOverHandBackAndStop) {
  // Without a session there is nothing to take over, and no stop is raised.
  EXPECT_EQ(control("take_over").payload,
            R"({"kind":"tool_denied","message":"the local browser is not open"})");
  EXPECT_EQ(control("hand_back").payload,
            R"({"kind":"tool_denied","message":"the local browser is not open"})");
  EXPECT_EQ(stops(), 0u);

  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
  auto started = answer(std::move(asked));
  ASSERT_EQ(started.kind, Kind::Resolve) << started.payload;
  EXPECT_EQ(started.payload, kReady);
  // Events reach the channel on their own time, so they are awaited rather than read straight
  // after the answer.
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  EXPECT_EQ(events().front(), kReady);

  // A second start while ready asks nobody and subscribes as well.
  auto second = answer(start());
  EXPECT_EQ(second.payload, kReady);
  // Answered dialogs stay in this list, so a size of 1 proves that the second start opened none.
  EXPECT_EQ(shell_->dialogs().size(), 1u);

  auto taken = control("take_over");
  EXPECT_EQ(taken.kind, Kind::Resolve);
  EXPECT_EQ(taken.payload, "null");
  EXPECT_EQ(control("take_over").payload, "null");
  // Each take_over raises the signal, also when the browser is already taken over; neither
  // hand_back below does, so the count stays at 2.
  EXPECT_EQ(stops(), 2u);
  EXPECT_THAT(state(), ::testing::HasSubstr("\"taken_over\""));
  EXPECT_EQ(control("hand_back").payload, "null");
  EXPECT_EQ(control("hand_back").payload, "null");
  EXPECT_EQ(state(), kReady);
  EXPECT_EQ(stops(), 2u);

  EXPECT_EQ(control("stop").payload, "null");
  EXPECT_EQ(state(), kOff);
  // Two from the takeovers and one from this stop.
  EXPECT_EQ(stops(), 3u);
  EXPECT_THAT(cdp::testing::chrome_profiles_in(folder_), ::testing::IsEmpty());
  // Both subscriptions saw every change and ended with off.
  ASSERT_TRUE(eventually([&] { return std::ranges::count(events(), std::string(kOff)) == 2; }));
  EXPECT_EQ(events().back(), kOff);

  // Stop while off still raises the signal; the words are exact.
  EXPECT_EQ(control("stop").payload, "null");
  EXPECT_EQ(stops(), 4u);
  // "STOP" fails on its case and "pause" is no known word; both are rejected with plain text, not
  // JSON.
  for (const char* word : {"STOP", "pause"}) EXPECT_EQ(control(word).kind, Kind::RejectText) << word;
}

TEST_F(LocalBrowserCommandsTest, APageLoadWhileThePersonIsAskedEndsTheStart) {
  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  // The generation must move while the dialog is open: the start has noted the old value by then
  // and finds the change after consent.
  page_generation_->fetch_add(1);
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
  auto gone = answer(std::move(asked));
  EXPECT_EQ(gone.payload,
            R"({"kind":"invalid_request","message":"the page that asked for the browser is gone"})");
  EXPECT_EQ(state(), kOff);
  // The start ended before it subscribed the page, so the channel stayed silent.
  EXPECT_THAT(events(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorvel::app
