/*
 * Checks the tray at two levels: the menu builder as a plain function, then the menu coroutine and
 * the click handlers against a headless shell. The fixture runs the shell's loop on its own thread
 * and the coroutine on a separate runtime, while the test body publishes values or injects clicks.
 * Callbacks only count their calls, so a test can tell which action a click led to.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/config.hpp"
#include "app/test_support.hpp"
#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

using platform::shell::menu_item;
using platform::shell::menu_separator;
using relay::DeviceState;

TEST(TrayMenu, ItemsFollowTheStatusAndTheReadyVersion) {
  const std::string domain(base::build::kChatHost);
  const auto open = menu_item("open", "Открыть Quorvel");
  const auto quit = menu_item("quit", "Выйти");
  EXPECT_EQ(build_tray_menu(DeviceState::Unpaired, std::nullopt, "Quorvel"), (platform::shell::Menu{open, quit}));
  EXPECT_EQ(build_tray_menu(DeviceState::Pending, std::nullopt, "Quorvel"),
            (platform::shell::Menu{menu_item("status", "Подтвердите код в настройках", false), menu_separator(), open,
                                   quit}));
  // The surrounding spaces and both prefix letters of " vV0.3.0 " are dropped before one "v" is
  // added, which gives "v0.3.0".
  EXPECT_EQ(build_tray_menu(DeviceState::Connected, " vV0.3.0 ", "Quorvel"),
            (platform::shell::Menu{menu_item("status", "Подключено к " + domain, false), menu_separator(),
                                   menu_item("update", "Перезапустить и обновить (v0.3.0)"), open, quit}));
  EXPECT_EQ(build_tray_menu(DeviceState::Offline, "0.3.0", "Quorvel").front(),
            menu_item("status", "Нет связи с " + domain, false));
  EXPECT_EQ(format_update_menu_text("0.3.0"), format_update_menu_text("v0.3.0"));
}

namespace shell = platform::shell;
// A headless shell with window "main" and the tray, its handlers as setup attaches them.
class Tray : public ::testing::Test {
 protected:
  // The order matters: the shell is built before its loop starts, and the window and tray are
  // created once the loop is running.
  void SetUp() override {
    shell_ = std::make_unique<shell::HeadlessShell>(shell::HeadlessShell::Options{});
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    auto context = build_app_context();
    ASSERT_TRUE(context);
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(*context)));
    // `status_` is a plain int written by the loop's thread, so a test may read it only after
    // joining that thread.
    loop_ = std::thread([this] { status_ = shell_->run([this](shell::RunEvent event) {
      if (event == shell::RunEvent::Exit) exits_.fetch_add(1);
    }); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    ASSERT_TRUE(shell_->create_window(std::move(window)));
    // Set before the tray exists, because the tray's handlers read `callbacks_` when an event
    // arrives.
    callbacks_ = TrayCallbacks{[this] { wakes_.fetch_add(1); }, [this] { restarts_.fetch_add(1); }};
    // `set_tray_id` replaces "ignored" with "main", the id under which the tests then look up the
    // tray and inject events.
    ASSERT_TRUE(shell_->create_tray(set_tray_id(shell::TrayOptions{
        .id = "ignored",
        .tooltip = "Quorvel",
        .with_default_icon = true,
        .menu = {},
        .menu_on_left_click = false,
        .on_menu_event = [this](const std::string& id) { handle_tray_menu_event(*shell_, id, callbacks_); },
        .on_icon_event = [this](const shell::TrayIconEvent& event) {
          handle_tray_icon_event(*shell_, event, callbacks_);
        },
    })));
  }
  // The runtime stops first, since a menu task on it holds a reference to the shell; then the loop
  // is told to exit and is joined.
  void TearDown() override {
    runtime_.shutdown();
    shell_->exit(0);
    loop_.join();
  }
  [[nodiscard]] bool visible() { return shell_->webview("main")->visible; }
  // Waits until the tray's menu is `menu`.
  [[nodiscard]] bool menu_becomes(const shell::Menu& menu) {
    // The menu is set from the runtime's thread some time after a publish, so it is polled for
    // instead of compared once.
    return testing::eventually([&] { return shell_->tray("main")->menu == menu; });
  }

  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
  // Starts at -1 so that a 0 can only come from `run` having returned it.
  int status_ = -1;
  std::atomic<int> exits_ = 0;
  std::atomic<int> wakes_ = 0;
  std::atomic<int> restarts_ = 0;
  TrayCallbacks callbacks_;
  base::async::Runtime runtime_;
};

TEST_F(Tray, TheMenuFollowsTheRelayAndTheReadyVersionUntilBothSendersGo) {
  const std::string domain(base::build::kChatHost);
  const auto open = menu_item("open", "Открыть Quorvel");
  const auto quit = menu_item("quit", "Выйти");
  // The senders sit in optionals so that `reset()` can destroy each one in the middle of the test.
  auto status = std::make_optional<base::async::WatchSender<relay::DeviceStatus>>(relay::DeviceStatus{});
  auto ready = std::make_optional<base::async::WatchSender<std::optional<std::string>>>(std::nullopt);
  auto task = runtime_.spawn(run_status_menu(*shell_, "main", status->subscribe(), ready->subscribe()));

  (void)relay::publish_device_status(*status, DeviceState::Connected, "dev-1");
  const shell::Menu connected{menu_item("status", "Подключено к " + domain, false), menu_separator(), open, quit};
  EXPECT_TRUE(menu_becomes(connected));
  ready->send_replace("v0.3.0");
  EXPECT_TRUE(menu_becomes({connected[0], connected[1], menu_item("update", "Перезапустить и обновить (v0.3.0)"),
                            open, quit}));
  (void)relay::publish_device_status(*status, DeviceState::Offline, "dev-1");
  EXPECT_TRUE(menu_becomes({menu_item("status", "Нет связи с " + domain, false), menu_separator(),
                            menu_item("update", "Перезапустить и обновить (v0.3.0)"), open, quit}));
  // Two changes in a row may cause one rebuild or two; waiting for the final menu accepts both.
  ready->send_replace(std::nullopt);
  (void)relay::publish_device_status(*status, DeviceState::Unpaired, std::nullopt);
  EXPECT_TRUE(menu_becomes({open, quit}));

  // One sender gone: the other still counts; both gone: the task ends.
  status.reset();
  // The last status, Unpaired, is still read after its sender is gone, so the new version appears
  // without a status line.
  ready->send_replace("0.4.0");
  EXPECT_TRUE(menu_becomes({menu_item("update", "Перезапустить и обновить (v0.4.0)"), open, quit}));
  EXPECT_FALSE(task.is_finished());
  // With the second sender gone both of the coroutine's flags are false, its loop ends and the
  // task can be waited for.
  ready.reset();
  EXPECT_TRUE(task.wait());
}

TEST_F(Tray, EachItemAndOnlyALeftClickReleaseAct) {
  using Icon = shell::TrayIconEvent;
  // The window starts hidden, so its becoming visible shows that a handler acted.
  ASSERT_TRUE(shell_->hide("main"));
  // Each event differs from a left click's release in exactly one field: the button, the button
  // state, or the kind for the last two.
  for (const Icon& event : {Icon{Icon::Kind::Click, Icon::Button::Right, Icon::ButtonState::Up},
                            Icon{Icon::Kind::Click, Icon::Button::Left, Icon::ButtonState::Down},
                            Icon{Icon::Kind::DoubleClick, Icon::Button::Left, Icon::ButtonState::Up},
                            Icon{Icon::Kind::Enter, Icon::Button::Left, Icon::ButtonState::Up}}) {
    shell_->inject_tray_icon_event("main", event);
  }
  shell_->inject_tray_menu_click("main", "status");
  EXPECT_FALSE(visible());
  EXPECT_EQ(wakes_, 0);

  shell_->inject_tray_icon_event("main", Icon{Icon::Kind::Click, Icon::Button::Left, Icon::ButtonState::Up});
  EXPECT_TRUE(visible());
  EXPECT_EQ(wakes_, 1);
  ASSERT_TRUE(shell_->hide("main"));
  shell_->inject_tray_menu_click("main", "open");
  EXPECT_TRUE(visible());
  EXPECT_EQ(wakes_, 2);
  // "update" only calls its callback here, so the restart count rises while the exit count stays
  // at 0.
  shell_->inject_tray_menu_click("main", "update");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(exits_, 0);

  shell_->inject_tray_menu_click("main", "quit");
  // Joining waits for `run` to return, after which its status and the exit count are final.
  loop_.join();
  // Joining a thread twice throws, so an empty one takes its place for `TearDown` to join.
  loop_ = std::thread([] {});
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(shell_->restart_requested());
}

}  // namespace
}  // namespace quorvel::app
