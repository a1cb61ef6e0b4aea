#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/shell.hpp"
#include "base/build_settings.hpp"
#include "app/test_support.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

// The real start-up on the headless shell, launched with `args`.
class Setup : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    folder_ = fs::temp_directory_path() / ("qv-setup-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("HOME", folder_.c_str(), 1);  // not the home of the person running the tests
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    options.launch_args = std::move(args);
    headless_ = std::make_unique<shell::HeadlessShell>(options);
    loop_ = std::thread([this] { status_ = run_app_on(*headless_, keys_); });
    ASSERT_TRUE(headless_->wait_until_running());
    headless_->sync();
  }
  void TearDown() override {
    if (headless_) {
      headless_->exit(0);
      loop_.join();
    }
    fs::remove_all(folder_);
  }
  [[nodiscard]] std::string main_history_start() {
    const auto view = headless_->webview("main");
    return view && !view->history.empty() ? view->history.front() : "";
  }

  fs::path folder_;
  std::unique_ptr<shell::HeadlessShell> headless_;
  std::shared_ptr<providers::KeyStore> keys_ = testing::memory_keys();
  std::thread loop_;
  base::Result<int> status_ = 0;
};

TEST_F(Setup, OpensMainOnTheStartPageWithTheFirstTrayMenu) {
  start({"quorvel"});
  const auto view = headless_->webview("main");
  ASSERT_TRUE(view);
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
  EXPECT_EQ(view->size, (shell::Size{1200, 700}));
  EXPECT_EQ(view->min_size, (shell::Size{400, 520}));
  EXPECT_EQ(view->title, "Quorvel");

  const auto tray = headless_->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quorvel");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->menu, (shell::Menu{shell::menu_item("open", "Открыть Quorvel"), shell::menu_item("quit", "Выйти")}));

  const auto types = headless_->action_types();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].id, "desktop-update-ready");
  ASSERT_EQ(types[0].actions.size(), 1u);
  EXPECT_EQ(types[0].actions[0].id, "restart-and-update");
  EXPECT_EQ(types[0].actions[0].title, "Перезапустить и обновить");
  EXPECT_EQ(types[0].actions[0].title.size(), 46u);
  EXPECT_TRUE(types[0].actions[0].foreground);
}

TEST_F(Setup, StartPageCarriesTheLaunchLink) {
  start({"quorvel", "https://elsewhere.test/x", "quorvel://chat/settings?tab=a", "quorvel://chat/pricing"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry/settings?tab=a");
}

TEST_F(Setup, ALaunchLinkToAnUnknownPageStartsOnTheRoot) {
  start({"quorvel", "quorvel://chat/../../etc"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
}

}  // namespace
}  // namespace quorvel::app
