// The local Chrome the person lets the assistant use: the shared object behind it, its
// published state and the system host-name lookup of the public-address rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/async/sync.hpp"
#include "base/async/watch.hpp"

namespace quorvel::cdp {

// The system's host-name lookup; it keeps no state.
class HostResolver {};

enum class BrowserStateCode : std::uint8_t { Off = 0, Starting = 1, Ready = 2, TakenOver = 3 };

struct BrowserLogEntry {
  std::string_view tool;
  std::string detail;
  bool ok = false;
  friend bool operator==(const BrowserLogEntry&, const BrowserLogEntry&) = default;
};

struct LocalBrowserState {
  BrowserStateCode state = BrowserStateCode::Off;
  std::optional<std::string_view> acting;
  std::vector<BrowserLogEntry> log;
  friend bool operator==(const LocalBrowserState&, const LocalBrowserState&) = default;
};

// A started Chrome: what the exit handling needs of it.
struct ChromeSession {
  std::mutex tree_mutex;
  std::optional<pid_t> pid;  // the process tree's root while it runs
  std::mutex profile_mutex;
  std::filesystem::path profile;
  bool profile_taken = false;
};

class LocalBrowser {
 public:
  LocalBrowser(std::shared_ptr<HostResolver> resolver, base::async::WatchSender<LocalBrowserState> state,
               base::async::CounterWatch stop)
      : resolver_(std::move(resolver)), state_(std::move(state)), stop_(std::move(stop)) {}

  [[nodiscard]] const std::shared_ptr<HostResolver>& resolver() const { return resolver_; }
  [[nodiscard]] const base::async::WatchSender<LocalBrowserState>& state() const { return state_; }
  [[nodiscard]] const base::async::CounterWatch& stop_signal() const { return stop_; }
  [[nodiscard]] const base::async::AsyncMutex& tool_call_lock() const { return tool_call_lock_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& chrome_path() const { return chrome_path_; }

  // The session lock and what it guards; never held across a wait.
  std::mutex session_mutex;
  std::uint64_t start_generation = 0;
  bool starting = false;
  std::shared_ptr<ChromeSession> session;

 private:
  std::optional<std::filesystem::path> chrome_path_;
  std::shared_ptr<HostResolver> resolver_;
  base::async::WatchSender<LocalBrowserState> state_;
  base::async::CounterWatch stop_;
  base::async::AsyncMutex tool_call_lock_;
};

// A copy of the published state.
[[nodiscard]] inline LocalBrowserState snapshot_local_browser_state(const LocalBrowser& browser) {
  return *browser.state().borrow();
}

}  // namespace quorvel::cdp
