// The browser page commands behind the dispatcher and a headless shell whose loop runs on its own
// thread: for the embedded browser, and for the local browser's tests that start a Chrome (a
// stand-in or Debian's chromium).
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/browser.hpp"
#include "app/local_browser.hpp"
#include "app/page_shell_testing.hpp"
#include "base/fs.hpp"
#include "cdp.hpp"
#include "cdp/launch.hpp"
#include "cdp/testing.hpp"

namespace quorvel::app::testing {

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

class LocalBrowserHarness : public PageShellTest {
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
    state->local_browser = browser_;
    commands::CommandBodies bodies;
    add_local_browser_commands(bodies);
    add_embedded_browser_commands(bodies);
    start_shell(folder_, std::move(bodies), std::move(state),
                {"local_browser_start", "local_browser_control", "browser_open", "browser_control"});
  }

  void TearDown() override {
    stop_shell();
    if (browser_) cdp::stop_local_browser_at_exit(*browser_);
    runtime_->shutdown();
    if (!folder_.empty()) (void)base::fs::remove_tree(folder_);
  }

  std::future<shell::PageCallOutcome> start() {
    return invoke("local_browser_start", R"({"events":"__CHANNEL__:)" + std::to_string(kEvents) + "\"}");
  }
  shell::PageCallOutcome control(const std::string& word) {
    return call("local_browser_control", R"({"control":")" + word + "\"}");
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
  std::shared_ptr<cdp::LocalBrowser> browser_;
};

}  // namespace quorvel::app::testing
