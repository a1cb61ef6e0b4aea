// Chrome for the assistant: found on this system, started with a throw-away profile in the
// private temporary base, connected over its DevTools websocket, watched until it ends, and
// closed with its whole process tree and its profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "cdp.hpp"
#include "cdp/wire.hpp"
#include "tree_guard.hpp"

namespace quorvel::platform::proc {
class Child;
}

namespace quorvel::cdp {

// The page target the assistant drives, once a browser action has opened it.
struct PageSession {
  std::string target_id;
  std::string session_id;
};

// One started Chrome, shared by the local browser's slot, running actions and the close.
class ChromeSession {
 public:
  // `process` is Chrome's, or null for a session without a process of ours (tests).
  ChromeSession(std::unique_ptr<DevToolsWire> wire, base::async::WatchReceiver<bool> exit_watch,
                std::uint64_t start_generation, providers::ProcessTreeGuard guard,
                std::optional<std::filesystem::path> profile, std::shared_ptr<platform::proc::Child> process,
                BrowserTimings timings);
  // Stops the wire's reader; removes a profile folder the close has not taken (one attempt).
  ~ChromeSession();
  ChromeSession(const ChromeSession&) = delete;
  ChromeSession& operator=(const ChromeSession&) = delete;

  const std::unique_ptr<DevToolsWire> wire;
  // True once Chrome's process has exited.
  const base::async::WatchReceiver<bool> exit_watch;
  const std::uint64_t start_generation;
  const BrowserTimings timings;

  std::mutex guard_mutex;
  providers::ProcessTreeGuard guard;
  std::mutex profile_mutex;
  std::optional<std::filesystem::path> profile;  // none once the close has taken it

  // Serialises the assistant's actions; holds the page they drive.
  base::async::AsyncMutexOver<std::optional<PageSession>> actions;

 private:
  // Exited but not reaped until the session and its watcher are gone: while it is kept, Chrome's
  // pid and process group cannot name anybody else.
  std::shared_ptr<platform::proc::Child> process_;
};

// The programs looked for, in order: the macOS application folders on macOS, the usual
// install places (then ~/.local/bin) elsewhere.
[[nodiscard]] std::vector<std::filesystem::path> default_chrome_candidates(
    const std::optional<std::string>& home);
// The first candidate that is a regular file (links followed), or "Chrome or Chromium is not
// installed" (Unavailable).
[[nodiscard]] base::Result<std::filesystem::path> find_chrome(
    std::span<const std::filesystem::path> candidates);
// Chrome's ten arguments for a profile folder.
[[nodiscard]] std::vector<std::string> chrome_launch_args(const std::filesystem::path& profile);
// The environment without QUORVEL_* (exact case) and SSLKEYLOGFILE.
[[nodiscard]] std::vector<EnvPair> chrome_environment(std::span<const EnvPair> environment);
// DevToolsActivePort: line 1 a port 1 to 65535 (a leading "+" allowed), line 2
// "/devtools/browser/" and a UUID of hexadecimal groups 8-4-4-4-12; lines trimmed, later lines
// ignored. The port and the whole second line, or nothing while Chrome is not ready.
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::string>> parse_devtools_active_port(
    std::string_view text);

// Starts Chrome and connects its session for the start of `generation`; every failure leaves
// no Chrome process and no profile folder behind.
[[nodiscard]] boost::asio::awaitable<base::Result<std::shared_ptr<ChromeSession>>> launch_chrome(
    std::shared_ptr<LocalBrowser> browser, std::uint64_t generation);

// Asks Chrome's tree to end (SIGTERM), kills what remains, removes the profile. Never fails.
[[nodiscard]] boost::asio::awaitable<void> close_chrome_session(std::shared_ptr<ChromeSession> session);
// The exit handler's close: the tree killed and the profile removed now, without waiting.
void kill_chrome_at_exit(ChromeSession& session);

// The steps of `local_browser_start` after the person consented: the page check, the start
// (one at a time), the launch, and the session stored with the state ready, unless a stop came
// meanwhile or the page that asked has gone.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> start_local_browser(
    std::shared_ptr<LocalBrowser> browser, std::shared_ptr<const std::atomic<std::uint64_t>> page_generation,
    std::uint64_t page_snapshot);

// Removes the "quorvel-chrome-*" folders of `temp_folder` last changed more than 24 hours
// before `now` that hold no "SingletonLock" or "lockfile" entry. Blocking; failures ignored.
void remove_stale_chrome_profiles(const std::filesystem::path& temp_folder,
                                  std::filesystem::file_time_type now);

}  // namespace quorvel::cdp
