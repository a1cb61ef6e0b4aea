/*
 * Starts Chrome on a fresh profile folder, connects to its DevTools socket, and later ends its
 * processes and removes the folder. start_local_browser claims a start under session_mutex,
 * launch_chrome does the slow work without that lock, and the session is stored only if
 * start_generation still has the claimed number. Until a session exists, LaunchLeftovers owns the
 * cleanup; afterwards close_chrome_session does it in steps: ask, wait, kill, remove. A watcher
 * coroutine for each launched session reports Chrome's exit through a watch, which the closing
 * steps wait on.
 */
#include "cdp/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_set>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/child.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::ErrorKind;
using platform::proc::Child;

// Used both to name new folders and to recognize old ones in the stale sweep, so folders made
// under a former prefix would no longer be swept.
constexpr std::string_view kProfilePrefix = "quorvel-chrome-";
// 32 MiB for a single DevTools message; the read and write buffers get 128 KiB each.
constexpr std::size_t kDevToolsMessageLimit = 33'554'432;
constexpr std::size_t kDevToolsBufferBytes = 131'072;
constexpr int kProfileRemovalAttempts = 5;
constexpr auto kStaleAfter = std::chrono::hours(24);

bool is_hex_group(std::string_view text, std::size_t length) {
  // The cast matters: isxdigit is undefined for negative values, which a plain char can have.
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// True once Chrome's process has exited; the exit is only observed, never reaped here.
bool has_exited(const Child& child) {
  // A timeout of 0 makes this a look and not a wait; the descriptor turns readable when the
  // process ends.
  pollfd watch{.fd = child.pidfd(), .events = POLLIN, .revents = 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

// Waits until the process behind `pidfd` has exited (without reaping it).
asio::awaitable<void> wait_for_exit(int pidfd) {
  // The stream descriptor below closes what it is given, so it gets a duplicate and the Child
  // keeps its own. The lower bound of 3 stays clear of the standard streams.
  const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (watched < 0) {
    // Without a second descriptor, look every 100 ms.
    for (;;) {
      pollfd watch{.fd = pidfd, .events = POLLIN, .revents = 0};
      // Any event ends the wait, an error event included, so a broken descriptor does not keep the
      // loop going.
      if (::poll(&watch, 1, 0) == 1) co_return;
      co_await base::async::sleep_for(std::chrono::milliseconds(100));
    }
  }
  asio::posix::stream_descriptor exit_watch(co_await asio::this_coro::executor, watched);
  co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// At most `attempts` tries `pause` apart; a folder that is gone already counts as removed.
void remove_profile_folder(const fs::path& folder, int attempts, std::chrono::milliseconds pause) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto removed = base::fs::remove_tree(folder);
    if (removed || removed.error() == std::errc::no_such_file_or_directory) return;
    // Blocks the thread, so callers belong on the blocking pool. There is no pause after the last
    // try: 5 attempts mean at most 4 pauses.
    if (attempt < attempts) std::this_thread::sleep_for(pause);
  }
}

std::optional<std::string> environment_value(std::span<const EnvPair> environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    // The first match wins if a name is listed twice.
    if (key == name) return value;
  }
  return std::nullopt;
}

// Chrome's process, the members of the group it leads and their descendants, Chrome first,
// leaving out this process, its group and ids below 2.
std::vector<std::int32_t> collect_chrome_tree(std::int32_t pid) {
  std::vector<std::int32_t> collected;
  std::unordered_set<std::int32_t> seen;
  const std::int32_t self = ::getpid();
  const std::int32_t self_group = ::getpgrp();
  const auto add = [&](std::int32_t id) {
    // kill gives 0 and negative ids a wider meaning (the caller's group, or everything it may
    // signal), and 1 is the init process, so none of them may enter the list. The set drops
    // repeats while the vector keeps the order.
    if (id < 2 || id == self || id == self_group || !seen.insert(id).second) return;
    collected.push_back(id);
  };
  // Chrome goes in first, so that a walk from the back reaches it last.
  add(pid);
  for (const std::int32_t id : providers::list_process_tree_pids(pid, true, {})) add(id);
  return collected;
}

// Asks Chrome's tree to end, Chrome itself last, then its group.
void terminate_chrome_tree(ChromeSession& session) {
  std::lock_guard lock(session.guard_mutex);
  const std::int32_t pid = session.guard.pid;
  // These tests repeat part of collect_chrome_tree's filter because killpg below uses the pid
  // directly and does not go through that list.
  if (!session.guard.active || pid < 2 || pid == ::getpid() || pid == ::getpgrp()) return;
  const std::vector<std::int32_t> tree = collect_chrome_tree(pid);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGTERM);
  ::killpg(pid, SIGTERM);
}

void kill_chrome_tree(ChromeSession& session) {
  std::lock_guard lock(session.guard_mutex);
  providers::kill_process_tree(session.guard, true);
}

std::optional<fs::path> take_profile(ChromeSession& session) {
  std::lock_guard lock(session.profile_mutex);
  // Whoever comes first gets the folder and later callers get nothing, so two ways of closing the
  // same session do not both remove it.
  return std::exchange(session.profile, std::nullopt);
}

// Waits until the exit watch turns true (or closes), at most `limit`; true when it did.
asio::awaitable<bool> exited_within(const base::async::WatchReceiver<bool>& exit_watch,
                                    std::chrono::milliseconds limit) {
  // The caller's receiver is const, so the wait runs on a copy of it.
  base::async::WatchReceiver<bool> watch = exit_watch;
  auto waited = co_await base::async::with_timeout(limit, watch.wait_for([](bool exited) { return exited; }));
  co_return waited.has_value();
}

// What a launch holds before its session exists; on every way out that does not hand them to
// a session (failures, an aborted start) Chrome's tree is killed and the profile removed.
struct LaunchLeftovers {
  std::optional<fs::path> profile;
  std::shared_ptr<Child> process;
  providers::ProcessTreeGuard guard;

  LaunchLeftovers() = default;
  // A copy would kill the same tree and remove the same folder a second time.
  LaunchLeftovers(const LaunchLeftovers&) = delete;
  LaunchLeftovers& operator=(const LaunchLeftovers&) = delete;
  ~LaunchLeftovers() {
    // Processes go before the folder, since a running Chrome could keep writing into it. After a
    // hand-over `profile` is empty and the folder stays.
    providers::kill_process_tree(guard, true);
    if (profile) (void)base::fs::remove_tree(*profile);
  }
};

// The failure of launch steps 7 and 8: the tree killed with its group, a short wait for Chrome
// to end, one attempt at the profile, then the error.
asio::awaitable<base::Result<std::shared_ptr<ChromeSession>>> fail_started(LaunchLeftovers& left,
                                                                           const BrowserTimings& timings,
                                                                           std::string_view message) {
  providers::kill_process_tree(left.guard, true);
  (void)co_await base::async::with_timeout(timings.failed_start_wait, wait_for_exit(left.process->pidfd()));
  // Emptying the member keeps the destructor of `left` from trying the removal again.
  if (auto profile = std::exchange(left.profile, std::nullopt)) {
    const fs::path folder = *profile;
    auto remove = [folder] { (void)base::fs::remove_tree(folder); };
    (void)co_await base::async::run_blocking(std::move(remove));
  }
  co_return base::fail(ErrorKind::Unavailable, message);
}

// Polls DevToolsActivePort until it is valid, Chrome exits or the deadline passes.
asio::awaitable<base::Result<std::pair<std::uint16_t, std::string>>> wait_for_endpoint(
    const fs::path& profile, const Child& chrome, const BrowserTimings& timings) {
  // The deadline is tested before each look, not during one, so the wait can overrun it by one
  // read and one pause.
  const auto deadline = base::async::Clock::now() + timings.endpoint_deadline;
  const fs::path port_file = profile / "DevToolsActivePort";
  for (;;) {
    if (base::async::Clock::now() >= deadline)
      co_return base::fail(ErrorKind::Unavailable, "Chrome did not start in time");
    auto read = [port_file] {
      std::ifstream in(port_file, std::ios::binary);
      // A file that cannot be opened reads as empty text, which the parser refuses. A missing file
      // and a half-written one therefore both lead to another look.
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto text = co_await base::async::run_blocking(std::move(read));
    if (text) {
      if (auto endpoint = parse_devtools_active_port(*text)) co_return std::move(*endpoint);
    }
    // Tested after the file, so a valid endpoint is returned even if Chrome has just ended;
    // connecting to it then decides.
    if (has_exited(chrome)) co_return base::fail(ErrorKind::Unavailable, "Chrome closed before it was ready");
    co_await base::async::sleep_for(timings.endpoint_poll);
  }
}

// The exit watcher: once Chrome's process has exited, the exit watch turns true and, when the
// session of this start is still the stored one, the watcher stops the local browser.
asio::awaitable<void> watch_chrome_exit(std::shared_ptr<Child> chrome, base::async::WatchSender<bool> exited,
                                        std::weak_ptr<LocalBrowser> owner, std::uint64_t generation) {
  // The shared Child keeps the descriptor open during this wait, while the browser is held only
  // weakly and may go away in the meantime.
  co_await wait_for_exit(chrome->pidfd());
  // Must come before the close below, which waits on this same watch and would otherwise sit
  // through its whole grace period.
  exited.send(true);
  std::shared_ptr<LocalBrowser> browser = owner.lock();
  if (!browser) co_return;
  std::shared_ptr<ChromeSession> session;
  std::uint64_t taken_at = 0;
  {
    std::lock_guard lock(browser->session_mutex);
    // The stored session may belong to a later start. If this watcher is for start 3 and the
    // session carries 5, it must be left alone.
    if (!browser->session || browser->session->start_generation != generation) co_return;
    session = std::move(browser->session);
    // The slot is now empty and a new start may claim it while the old session closes. The raised
    // number records the moment of taking.
    taken_at = ++browser->start_generation;
  }
  raise_stop_signal(*browser);
  co_await close_chrome_session(std::move(session));
  std::lock_guard lock(browser->session_mutex);
  // If the session was taken at 4 and another start has moved the number to 5, the state belongs
  // to that start and is not overwritten.
  if (browser->start_generation == taken_at) set_local_browser_state(*browser, BrowserStateCode::Off);
}

}  // namespace

// The session takes over the guard and the profile folder, but shares the Child with the exit
// watcher, whose wait needs its descriptor.
ChromeSession::ChromeSession(std::unique_ptr<DevToolsWire> devtools, base::async::WatchReceiver<bool> exited,
                             std::uint64_t generation, providers::ProcessTreeGuard tree_guard,
                             std::optional<fs::path> profile_folder, std::shared_ptr<Child> process,
                             BrowserTimings times)
    : wire(std::move(devtools)),
      exit_watch(std::move(exited)),
      start_generation(generation),
      timings(times),
      guard(std::move(tree_guard)),
      profile(std::move(profile_folder)),
      process_(std::move(process)) {}

ChromeSession::~ChromeSession() {
  // Covers a session dropped without being closed; after take_profile there is nothing left here.
  // No lock is taken, since the last owner is gone.
  if (profile) (void)base::fs::remove_tree(*profile);
}

// The order is the preference, because find_chrome returns the first hit: system-wide installs
// come before those under `home`, which are left out when no home is known.
std::vector<fs::path> default_chrome_candidates(const std::optional<std::string>& home) {
#if defined(__APPLE__)
  // These paths must stay relative: joining an absolute path with / would discard the folder on
  // its left.
  const std::vector<fs::path> programs = {"Google Chrome.app/Contents/MacOS/Google Chrome",
                                          "Chromium.app/Contents/MacOS/Chromium"};
  std::vector<fs::path> candidates;
  for (const fs::path& program : programs) candidates.push_back(fs::path("/Applications") / program);
  if (home) {
    for (const fs::path& program : programs) candidates.push_back(fs::path(*home) / "Applications" / program);
  }
#else
  std::vector<fs::path> candidates = {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                                      "/usr/bin/chromium", "/usr/bin/chromium-browser"};
  if (home) {
    for (const char* program : {"google-chrome", "chromium"})
      candidates.push_back(fs::path(*home) / ".local/bin" / program);
  }
#endif
  return candidates;
}

base::Result<fs::path> find_chrome(std::span<const fs::path> candidates) {
  for (const fs::path& candidate : candidates) {
    struct stat info {};
    // stat follows links, so a link to the program counts. Permission to run it is not tested;
    // that shows up when the process is spawned.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return base::fail(ErrorKind::Unavailable, "Chrome or Chromium is not installed");
}

// Port 0 lets Chrome pick a free port, which it writes to DevToolsActivePort inside the profile
// folder; wait_for_endpoint reads it there.
std::vector<std::string> chrome_launch_args(const fs::path& profile) {
  return {"--user-data-dir=" + profile.string(),
          "--remote-debugging-address=127.0.0.1",
          "--remote-debugging-port=0",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-sync",
          "--password-store=basic",
          "--new-window",
          "--use-mock-keychain",
          "about:blank"};
}

std::vector<EnvPair> chrome_environment(std::span<const EnvPair> environment) {
  std::vector<EnvPair> kept;
  for (const EnvPair& pair : environment) {
    // Chrome would write its TLS session keys to the file that SSLKEYLOGFILE names. Other
    // variables pass through in their order.
    if (pair.first.starts_with("QUORVEL_") || pair.first == "SSLKEYLOGFILE") continue;
    kept.push_back(pair);
  }
  return kept;
}

std::optional<std::pair<std::uint16_t, std::string>> parse_devtools_active_port(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  // Without a line end the port may be only partly written: "92" could be the start of "9222".
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view port_line = base::trim_unicode_whitespace(text.substr(0, first_end));
  std::string_view rest = text.substr(first_end + 1);
  // The path needs no line end of its own, as substr then takes the whole rest; a third line and
  // later ones are ignored.
  const std::string_view path = base::trim_unicode_whitespace(rest.substr(0, rest.find('\n')));

  // from_chars does not accept a plus sign, so a single one is dropped; "+9222" reads as 9222 and
  // "++9222" fails the digit test.
  if (port_line.starts_with('+')) port_line.remove_prefix(1);
  if (port_line.empty() || !std::ranges::all_of(port_line, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(port_line.data(), port_line.data() + port_line.size(), port);
  // 65535 is the last port that fits; 65536 is reported as out of range, and 0 cannot be connected
  // to.
  if (error != std::errc() || end != port_line.data() + port_line.size() || port == 0) return std::nullopt;

  constexpr std::string_view kPrefix = "/devtools/browser/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view uuid = path.substr(kPrefix.size());
  // Groups of 8, 4, 4, 4 and 12 hex digits with dashes between them, 36 characters in all.
  for (const std::size_t length : std::array<std::size_t, 5>{8, 4, 4, 4, 12}) {
    // Text that is too short gives a short group, which fails on its length before remove_prefix
    // could run past the end.
    const std::string_view group = uuid.substr(0, std::min(length, uuid.size()));
    if (!is_hex_group(group, length)) return std::nullopt;
    uuid.remove_prefix(length);
    if (length == 12) break;
    if (!uuid.starts_with('-')) return std::nullopt;
    uuid.remove_prefix(1);
  }
  // Nothing may follow the last group, because the path goes into the socket address unchanged.
  if (!uuid.empty()) return std::nullopt;
  return std::pair<std::uint16_t, std::string>{port, std::string(path)};
}

asio::awaitable<base::Result<std::shared_ptr<ChromeSession>>> launch_chrome(
    std::shared_ptr<LocalBrowser> browser, std::uint64_t generation) {
  // These references point into the browser, which this coroutine's own shared pointer keeps alive
  // across its waits.
  const ChromeLaunchSettings& settings = browser->launch_settings();
  const BrowserTimings& timings = settings.timings;
  std::vector<fs::path> candidates = settings.candidates;
  // Configured candidates replace the defaults entirely. HOME comes from the launch settings, not
  // from this process's environment.
  if (candidates.empty())
    candidates = default_chrome_candidates(environment_value(settings.environment, "HOME"));

  struct Prepared {
    base::Result<fs::path> program;
    std::optional<fs::path> profile;
  };
  auto prepare = [browser, candidates, temp = settings.temp_folder] {
    Prepared out{find_chrome(candidates), std::nullopt};
    // Chrome is looked for first, so no folder is made when it is not installed.
    if (!out.program) return out;
    const fs::path folder = temp.empty() ? base::fs::temp_base_path() : temp;
    if (!base::fs::make_private_dir(folder)) return out;
    // One sweep per LocalBrowser, in the background and not waited for. The folder made below is
    // too new to be stale.
    std::call_once(browser->stale_profile_sweep, [&] {
      (void)base::async::spawn_blocking(
          [folder] { remove_stale_chrome_profiles(folder, fs::file_time_type::clock::now()); });
    });
    auto made = base::fs::make_unique_dir(folder, kProfilePrefix);
    // A folder that cannot be limited to its owner is removed again and counts as not made.
    if (made && ::chmod(made->c_str(), 0700) == 0) {
      out.profile = std::move(*made);
    } else if (made) {
      (void)base::fs::remove_tree(*made);
    }
    return out;
  };
  auto prepared = co_await base::async::run_blocking(std::move(prepare));
  if (!prepared)
    co_return base::fail(ErrorKind::Unavailable, "the browser's profile folder could not be made");
  if (!prepared->program) co_return std::unexpected(prepared->program.error());
  if (!prepared->profile)
    co_return base::fail(ErrorKind::Unavailable, "the browser's profile folder could not be made");

  LaunchLeftovers left;
  // Recorded before the spawn, so that a failed one still removes the folder.
  left.profile = prepared->profile;
  platform::proc::ChildOptions options;
  options.program = prepared->program->string();
  options.args = chrome_launch_args(*left.profile);
  options.env = chrome_environment(settings.environment);
  // Chrome then leads a group whose id is its own pid, which is what lets killpg(pid) reach its
  // helpers.
  options.grouping = platform::proc::Grouping::NewProcessGroup;
  auto spawn = [options] { return platform::proc::spawn_child(options); };
  auto spawned = co_await base::async::run_blocking(std::move(spawn));
  // The outer layer is the blocking pool's result, the inner one the spawn's; both failures read
  // the same to the caller.
  if (!spawned || !*spawned) co_return base::fail(ErrorKind::Unavailable, "Chrome could not be started");
  left.process = std::make_shared<Child>(std::move(**spawned));
  const std::optional<pid_t> pid = left.process->id();
  auto guard = providers::guard_started_process(pid ? std::optional<std::int64_t>(*pid) : std::nullopt);
  if (!guard) co_return std::unexpected(guard.error());
  left.guard = std::move(*guard);

  auto endpoint = co_await wait_for_endpoint(*left.profile, *left.process, timings);
  // fail_started only views the message, which `endpoint` owns; it stays alive here until the
  // awaited call is done.
  if (!endpoint) co_return co_await fail_started(left, timings, endpoint.error().message);

  platform::net::WebSocketOptions socket_options;
  socket_options.max_message_bytes = kDevToolsMessageLimit;
  socket_options.write_buffer_bytes = kDevToolsBufferBytes;
  socket_options.read_buffer_bytes = kDevToolsBufferBytes;
  // The parsed path begins with a slash, so it can follow the port directly.
  const std::string address = "ws://127.0.0.1:" + std::to_string(endpoint->first) + endpoint->second;
  auto connected = co_await base::async::with_timeout(
      timings.connect_limit, platform::net::connect_websocket(address, socket_options));
  if (!connected || !*connected)
    co_return co_await fail_started(left, timings, "the local browser has closed");

  auto wire = std::make_unique<DevToolsWire>(std::move(**connected), timings.reply_limit);
  auto [exited, exit_watch] = base::async::watch_channel<bool>(false);
  // The guard and the profile are moved out of `left`, so its destructor no longer removes the
  // folder. The process is copied here and moved only into the watcher, so the session has to be
  // built first.
  auto session = std::make_shared<ChromeSession>(
      std::move(wire), std::move(exit_watch), generation, std::move(left.guard),
      std::exchange(left.profile, std::nullopt), left.process, timings);
  (void)base::async::spawn(watch_chrome_exit(std::move(left.process), exited, browser, generation));
  co_return session;
}

asio::awaitable<void> close_chrome_session(std::shared_ptr<ChromeSession> session) {
  const BrowserTimings& timings = session->timings;
  auto terminate = [session] { terminate_chrome_tree(*session); };
  (void)co_await base::async::run_blocking(std::move(terminate));
  const bool exited = co_await exited_within(session->exit_watch, timings.close_grace);
  // Runs even when Chrome ended in time: the watch covers only Chrome's own process, and helpers
  // may outlive it.
  auto kill = [session] { kill_chrome_tree(*session); };
  (void)co_await base::async::run_blocking(std::move(kill));
  // The second wait is needed only when the grace period ran out; it gives the kill time to take
  // effect before the folder is removed.
  if (!exited) (void)co_await exited_within(session->exit_watch, timings.close_extra);
  std::optional<fs::path> profile = take_profile(*session);
  if (!profile) co_return;
  auto remove = [folder = *profile, pause = timings.removal_pause] {
    remove_profile_folder(folder, kProfileRemovalAttempts, pause);
  };
  (void)co_await base::async::run_blocking(std::move(remove));
}

void kill_chrome_at_exit(ChromeSession& session) {
  // Works without a run time or any waiting, and gives the folder a single attempt.
  kill_chrome_tree(session);
  if (std::optional<fs::path> profile = take_profile(session)) (void)base::fs::remove_tree(*profile);
}

asio::awaitable<base::Result<void>> start_local_browser(
    std::shared_ptr<LocalBrowser> browser, std::shared_ptr<const std::atomic<std::uint64_t>> page_generation,
    std::uint64_t page_snapshot) {
  // The caller took the snapshot earlier; any change of the counter since then means that its page
  // is gone.
  const auto page_gone = [&] { return page_generation->load(std::memory_order_acquire) != page_snapshot; };
  if (page_gone())
    co_return base::fail(ErrorKind::InvalidRequest, "the page that asked for the browser is gone");

  std::uint64_t generation = 0;
  bool launch = true;
  {
    std::lock_guard lock(browser->session_mutex);
    if (browser->session) {
      launch = false;  // another call started Chrome meanwhile
    } else if (browser->starting) {
      co_return base::fail(ErrorKind::Unavailable, "the local browser is already starting");
    } else {
      browser->starting = true;
      // This number is the claim on the start. If it differs once Chrome is up, the start has been
      // overtaken.
      generation = ++browser->start_generation;
      // Inside the lock, so that a stop cannot come between and be overwritten.
      reset_local_browser_state(*browser);
    }
  }

  if (launch) {
    // However the launch ends (an abort included), the start is over and a failed one leaves
    // the state off.
    struct StartEnd {
      LocalBrowser& browser;
      std::uint64_t generation;
      bool done = false;
      ~StartEnd() {
        if (done) return;
        std::lock_guard lock(browser.session_mutex);
        browser.starting = false;
        if (browser.start_generation == generation) set_local_browser_state(browser, BrowserStateCode::Off);
      }
    } start_end{*browser, generation};

    base::Result<std::shared_ptr<ChromeSession>> launched = co_await launch_chrome(browser, generation);
    // Filled under the lock but closed after its release, because closing suspends and can take
    // several waits.
    std::shared_ptr<ChromeSession> stopped_meanwhile;
    {
      std::lock_guard lock(browser->session_mutex);
      // Set before the lock is released: once `starting` is false another call may claim the next
      // start, and the destructor must not clear that call's flag.
      start_end.done = true;
      browser->starting = false;
      if (!launched) {
        if (browser->start_generation == generation) set_local_browser_state(*browser, BrowserStateCode::Off);
        co_return std::unexpected(launched.error());
      }
      // A start that claimed 7 and now finds 8 was stopped meanwhile; its Chrome is closed and not
      // stored.
      if (browser->start_generation != generation) {
        stopped_meanwhile = std::move(*launched);
      } else {
        browser->session = std::move(*launched);
        set_local_browser_state(*browser, BrowserStateCode::Ready);
      }
    }
    if (stopped_meanwhile) {
      co_await close_chrome_session(std::move(stopped_meanwhile));
      co_return base::fail(ErrorKind::ToolDenied, "the local browser was stopped while it started");
    }
  }

  // The page can go away during the launch. This also applies to a call that found a session
  // already running, which is then stopped.
  if (page_gone()) {
    co_await stop_local_browser(*browser);
    co_return base::fail(ErrorKind::InvalidRequest, "the page that asked for the browser is gone");
  }
  co_return base::Result<void>{};
}

void remove_stale_chrome_profiles(const fs::path& temp_folder, fs::file_time_type now) {
  std::error_code error;
  fs::directory_iterator entries(temp_folder, error);
  if (error) return;
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : entries) {
    const fs::path folder = entry.path();
    if (!folder.filename().string().starts_with(kProfilePrefix)) continue;
    std::error_code entry_error;
    if (!fs::is_directory(fs::symlink_status(folder, entry_error))) continue;  // never through a link
    const fs::file_time_type changed = fs::last_write_time(folder, entry_error);
    // A folder exactly 24 hours old is kept, and so is one dated in the future, where the age
    // would come out negative.
    if (entry_error || changed > now || now - changed <= kStaleAfter) continue;
    bool locked = false;
    // Chrome keeps such an entry in a profile it has open, so either one marks the folder as in
    // use.
    for (const char* lock : {"SingletonLock", "lockfile"}) {
      const fs::file_status status = fs::symlink_status(folder / lock, entry_error);
      // A link to nothing counts as present; an entry that cannot be examined keeps the folder.
      if (status.type() != fs::file_type::not_found) locked = true;
    }
    if (!locked) stale.push_back(folder);
  }
  // Removal waits until the listing is finished, because deleting entries during the walk could
  // disturb it. A failed removal is ignored and the folder stays.
  for (const fs::path& folder : stale) (void)base::fs::remove_tree(folder);
}

}  // namespace quorvel::cdp
