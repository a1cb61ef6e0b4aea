// The browser page commands behind the dispatcher and a headless shell whose loop runs on its own
// thread: for the embedded browser, and for the local browser's tests that start a Chrome (a
// stand-in or Debian's chromium).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/browser.hpp"
#include "app/local_browser.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "cdp.hpp"
#include "cdp/launch.hpp"
#include "cdp/testing.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app::testing {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;

inline constexpr std::string_view kChatPage = "https://chat.test/c/1";
inline constexpr std::uint32_t kEvents = 9;

template <class F>
inline bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class LocalBrowserHarness : public ::testing::Test {
 protected:
  // Chrome's candidates and environment; the folder is the test's own.
  virtual cdp::ChromeLaunchSettings launch_settings(const fs::path& folder) = 0;
  // The host lookup of the assistant's address checks.
  virtual std::shared_ptr<cdp::HostResolver> host_resolver() { return cdp::system_host_resolver(); }

  void SetUp() override {
    folder_ = cdp::testing::make_private_folder("qv-local-browser-");
    ASSERT_FALSE(folder_.empty());

    cdp::ChromeLaunchSettings settings = launch_settings(folder_);
    settings.temp_folder = folder_;
    browser_ = std::make_shared<cdp::LocalBrowser>(host_resolver(),
                                                   base::async::WatchSender<cdp::LocalBrowserState>({}),
                                                   base::async::CounterWatch(0), std::move(settings));

    auto state = std::make_shared<ShellState>();
    state->update_required = std::make_shared<std::atomic<bool>>(false);
    state->page_generation = page_generation_;
    state->local_browser = browser_;
    auto managed = std::make_shared<ManagedShellState>();
    managed->set(state);
    commands::CommandBodies bodies;
    add_local_browser_commands(bodies);
    add_embedded_browser_commands(bodies);
    commands_ = std::make_shared<commands::PageCommands>(
        std::move(bodies), std::vector<std::string>{"chat.test"}, runtime_, managed);

    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    builder->dialogs().invoke_handler([commands = commands_](shell::InvokeRequest request) {
      return commands::dispatch_page_command(*commands, std::move(request));
    });
    shell::AppContext context;
    context.package.identifier = "test.quorvel";
    context.acl.capabilities.push_back(shell::Capability{
        "chat", {"main"}, "https://chat.test", {"local_browser_start", "local_browser_control", "browser_open", "browser_control"}});
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(context)));
    loop_ = std::thread([this] { (void)shell_->run([](shell::RunEvent) {}); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = std::string(kChatPage);
    ASSERT_TRUE(shell_->create_window(window));
    shell_->sync();
  }

  void TearDown() override {
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    if (browser_) cdp::stop_local_browser_at_exit(*browser_);
    runtime_->shutdown();
    if (!folder_.empty()) (void)base::fs::remove_tree(folder_);
  }

  std::future<shell::PageCallOutcome> start() {
    return shell_->invoke("main", "local_browser_start",
                          R"({"events":"__CHANNEL__:)" + std::to_string(kEvents) + "\"}");
  }
  shell::PageCallOutcome control(const std::string& word) {
    return outcome(shell_->invoke("main", "local_browser_control", R"({"control":")" + word + "\"}"));
  }
  static shell::PageCallOutcome outcome(std::future<shell::PageCallOutcome> future) {
    if (future.wait_for(20s) != std::future_status::ready) return {Kind::RejectText, "no answer"};
    return future.get();
  }
  std::size_t open_dialogs() {
    std::size_t open = 0;
    for (const auto& record : shell_->dialogs()) open += record.answer ? 0u : 1u;
    return open;
  }
  std::vector<std::string> events() { return shell_->channel_messages("main", kEvents); }
  std::string state() {
    return cdp::write_local_browser_state_json(cdp::snapshot_local_browser_state(*browser_));
  }
  std::uint64_t stops() { return *browser_->stop_signal().borrow(); }

  fs::path folder_;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<cdp::LocalBrowser> browser_;
  std::shared_ptr<base::async::Runtime> runtime_ = std::make_shared<base::async::Runtime>();
  std::shared_ptr<commands::PageCommands> commands_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
};

}  // namespace quorvel::app::testing
