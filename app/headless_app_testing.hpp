// A fixture base for tests of the application on the headless shell: a folder of the test's own,
// the shell built with the application's context and what the test adds to the builder, its loop
// on a thread of its own and window "main" open.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/config.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app::testing {

class HeadlessAppTest : public ::testing::Test {
 protected:
  // From SetUp, under ASSERT_NO_FATAL_FAILURE. The folder is named `prefix`, the process and the test.
  void start_app(const std::string& prefix, const std::function<void(platform::shell::Builder&)>& configure,
                 std::string url = {}) {
    namespace shell = platform::shell;
    folder_ = std::filesystem::temp_directory_path() /
              (prefix + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    configure(*builder);
    auto context = build_app_context();
    ASSERT_TRUE(context);
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(*context)));
    loop_ = std::thread([this] { (void)shell_->run([](shell::RunEvent) {}); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = std::move(url);
    ASSERT_TRUE(shell_->create_window(std::move(window)));
  }
  // From TearDown, once nothing the test started can reach the shell any more; also after a
  // start that failed part way.
  void stop_app() {
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::thread loop_;
};

}  // namespace quorvel::app::testing
