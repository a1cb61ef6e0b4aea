// The local Chrome the person lets the assistant use: the shared object behind it, its
// published state and the operations that change them, and the stream of that state to the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "cdp/address.hpp"

namespace quorvel::cdp {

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

class ChromeSession;  // cdp/launch.hpp

// How long the assistant's actions wait for a page.
struct ActionTimings {
  std::chrono::milliseconds navigate_ready{20'000};
  std::chrono::milliseconds input_ready{3'000};  // after a click, or Enter
  std::chrono::milliseconds poll{100};
};

// How long the launch and the close of Chrome, and the assistant's calls, wait for each step.
struct BrowserTimings {
  std::chrono::milliseconds endpoint_deadline{20'000};  // until DevToolsActivePort is valid
  std::chrono::milliseconds endpoint_poll{50};
  std::chrono::milliseconds connect_limit{10'000};  // connection and handshake
  std::chrono::milliseconds reply_limit{10'000};    // each DevTools command
  std::chrono::milliseconds failed_start_wait{2'000};
  std::chrono::milliseconds close_grace{3'000};  // after SIGTERM, before the tree is killed
  std::chrono::milliseconds close_extra{2'000};
  std::chrono::milliseconds removal_pause{200};  // between attempts to remove the profile
  std::chrono::milliseconds tool_call_wait{30'000};  // for the call before it
  std::chrono::milliseconds action_limit{30'000};    // opening the page and the action
  ActionTimings actions{};
};

using EnvPair = std::pair<std::string, std::string>;

// Where Chrome comes from and what it is given. The defaults are the application's; tests
// bring their own Chrome, temporary folder, environment and shorter times.
struct ChromeLaunchSettings {
  // The programs tried in order; empty: this system's table for the environment's HOME.
  std::vector<std::filesystem::path> candidates{};
  // Where profile folders are made and swept: the per-user private temporary base, made private
  // at the first launch when it is not yet.
  std::filesystem::path temp_folder{};
  // The application's environment, which Chrome inherits but for the variables it must not see.
  std::vector<EnvPair> environment{};
  BrowserTimings timings{};
};

class LocalBrowser {
 public:
  LocalBrowser(std::shared_ptr<HostResolver> resolver, base::async::WatchSender<LocalBrowserState> state,
               base::async::CounterWatch stop, ChromeLaunchSettings launch = {})
      : resolver_(std::move(resolver)),
        state_(std::move(state)),
        stop_(std::move(stop)),
        launch_(std::move(launch)) {}

  [[nodiscard]] const std::shared_ptr<HostResolver>& resolver() const { return resolver_; }
  [[nodiscard]] const base::async::WatchSender<LocalBrowserState>& state() const { return state_; }
  [[nodiscard]] const base::async::CounterWatch& stop_signal() const { return stop_; }
  [[nodiscard]] const base::async::AsyncMutex& tool_call_lock() const { return tool_call_lock_; }
  [[nodiscard]] const ChromeLaunchSettings& launch_settings() const { return launch_; }

  // The session lock and what it guards; never held across a wait. The state watch's lock may
  // be taken inside it, never the other way round.
  std::mutex session_mutex;
  std::uint64_t start_generation = 0;
  bool starting = false;
  std::shared_ptr<ChromeSession> session;

  // True while the consent dialog is open; one at a time in the whole process.
  std::atomic<bool> consent_prompt_open{false};
  // The first start that finds Chrome sweeps stale profile folders.
  std::once_flag stale_profile_sweep;

 private:
  std::shared_ptr<HostResolver> resolver_;
  base::async::WatchSender<LocalBrowserState> state_;
  base::async::CounterWatch stop_;
  base::async::AsyncMutex tool_call_lock_;
  ChromeLaunchSettings launch_;
};

// A copy of the published state.
[[nodiscard]] LocalBrowserState snapshot_local_browser_state(const LocalBrowser& browser);
// {"state":"off","acting":null,"log":[{"tool":...,"detail":...,"ok":...}]}, compact.
[[nodiscard]] std::string write_local_browser_state_json(const LocalBrowserState& state);

// State starting, empty log, nothing acting: a start begins.
void reset_local_browser_state(const LocalBrowser& browser);
// Writing off also clears the acting tool.
void set_local_browser_state(const LocalBrowser& browser, BrowserStateCode code);
void clear_acting(const LocalBrowser& browser);
// Adds one to the stop counter: a running assistant action ends.
void raise_stop_signal(const LocalBrowser& browser);

// Ready or taken over, written under the session lock; the session it applies to, or "the local
// browser is not open" (ToolDenied) without one.
[[nodiscard]] base::Result<std::shared_ptr<ChromeSession>> set_local_browser_mode(LocalBrowser& browser,
                                                                                  BrowserStateCode code);

// Takes the session out (the start generation moves on, so a start still launching discards
// its Chrome), raises the stop signal, closes the session and sets the state off, unless a
// newer start or stop has taken the state over meanwhile.
[[nodiscard]] boost::asio::awaitable<void> stop_local_browser(LocalBrowser& browser);
// The stop as a task of its own, started when the main window loads another page.
[[nodiscard]] boost::asio::awaitable<void> run_stop_local_browser_task(std::shared_ptr<LocalBrowser> browser);
// The application's exit: the same, but Chrome's tree is killed and its profile removed at once,
// without waiting for Chrome to end.
void stop_local_browser_at_exit(LocalBrowser& browser);

// Sends the state's JSON through `send` now and at every change, until the state sent is off,
// the page generation moves away from `page_snapshot` (the page that asked has gone), a send
// fails or the watch closes.
[[nodiscard]] boost::asio::awaitable<void> send_local_browser_events(
    base::async::WatchReceiver<LocalBrowserState> states,
    std::shared_ptr<const std::atomic<std::uint64_t>> page_generation, std::uint64_t page_snapshot,
    std::function<bool(std::string json)> send);

}  // namespace quorvel::cdp
