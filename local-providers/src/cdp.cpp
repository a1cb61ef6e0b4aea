/*
 * Keeps the published state of a local browser in step with its session and streams that state as
 * JSON. The state lives in a watch, while the session and its start generation are guarded by
 * session_mutex. Stopping takes the session out under the lock, raises the stop signal, closes
 * Chrome without the lock and only then publishes off. The generation number lets a slow stop
 * notice that a newer start or stop now owns the state.
 */
#include "cdp.hpp"

#include <array>

#include "base/json.hpp"
#include "cdp/launch.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;

// Indexed by the numeric value of BrowserStateCode, so the order must match the enum: TakenOver is
// 3 and gives "taken_over".
constexpr std::array<std::string_view, 4> kStateNames = {"off", "starting", "ready", "taken_over"};

// The state off, unless a later start or stop has moved the generation on since `generation`
// was taken: that one owns the state now. Called without the session lock.
void set_off_if_still(LocalBrowser& browser, std::uint64_t generation) {
  std::lock_guard lock(browser.session_mutex);
  if (browser.start_generation == generation) set_local_browser_state(browser, BrowserStateCode::Off);
}

}  // namespace

LocalBrowserState snapshot_local_browser_state(const LocalBrowser& browser) {
  return *browser.state().borrow();
}

std::string write_local_browser_state_json(const LocalBrowserState& state) {
  std::string out = "{\"state\":";
  base::append_json_string(out, kStateNames[static_cast<std::size_t>(state.state)]);
  out += ",\"acting\":";
  if (state.acting) {
    base::append_json_string(out, *state.acting);
  } else {
    out += "null";
  }
  out += ",\"log\":[";
  for (std::size_t i = 0; i < state.log.size(); ++i) {
    const BrowserLogEntry& entry = state.log[i];
    if (i > 0) out += ',';
    out += "{\"tool\":";
    base::append_json_string(out, entry.tool);
    out += ",\"detail\":";
    base::append_json_string(out, entry.detail);
    out += entry.ok ? ",\"ok\":true}" : ",\"ok\":false}";
  }
  out += "]}";
  return out;
}

void reset_local_browser_state(const LocalBrowser& browser) {
  // One modification changes all three fields, so they are not published as three separate states.
  browser.state().send_modify([](LocalBrowserState& state) {
    state.state = BrowserStateCode::Starting;
    state.acting.reset();
    state.log.clear();
  });
}

void set_local_browser_state(const LocalBrowser& browser, BrowserStateCode code) {
  browser.state().send_modify([code](LocalBrowserState& state) {
    state.state = code;
    if (code == BrowserStateCode::Off) state.acting.reset();
  });
}

void clear_acting(const LocalBrowser& browser) {
  browser.state().send_modify([](LocalBrowserState& state) { state.acting.reset(); });
}

void raise_stop_signal(const LocalBrowser& browser) {
  base::async::notify_unit_watchers(browser.stop_signal());
}

base::Result<std::shared_ptr<ChromeSession>> set_local_browser_mode(LocalBrowser& browser,
                                                                    BrowserStateCode code) {
  // The lock spans the check and the write, so a stop cannot take the session out between them.
  std::lock_guard lock(browser.session_mutex);
  if (!browser.session) return base::fail(base::ErrorKind::ToolDenied, "the local browser is not open");
  set_local_browser_state(browser, code);
  return browser.session;
}

asio::awaitable<void> stop_local_browser(LocalBrowser& browser) {
  std::shared_ptr<ChromeSession> session;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(browser.session_mutex);
    // Counted and taken under one lock. If this stop makes the generation 6 and a later start
    // makes it 7, set_off_if_still(6) leaves the newer state alone.
    generation = ++browser.start_generation;
    // The move leaves a null pointer, so a second stop finds no session to close.
    session = std::move(browser.session);
  }
  raise_stop_signal(browser);
  if (session) co_await close_chrome_session(std::move(session));
  set_off_if_still(browser, generation);
}

asio::awaitable<void> run_stop_local_browser_task(std::shared_ptr<LocalBrowser> browser) {
  co_await stop_local_browser(*browser);
}

void stop_local_browser_at_exit(LocalBrowser& browser) {
  std::shared_ptr<ChromeSession> session;
  {
    std::lock_guard lock(browser.session_mutex);
    ++browser.start_generation;
    session = std::move(browser.session);
  }
  raise_stop_signal(browser);
  if (session) kill_chrome_at_exit(*session);
  // Written without comparing generations, unlike stop_local_browser, as nothing is awaited
  // between taking the session and this line.
  set_local_browser_state(browser, BrowserStateCode::Off);
}

asio::awaitable<void> send_local_browser_events(
    base::async::WatchReceiver<LocalBrowserState> states,
    std::shared_ptr<const std::atomic<std::uint64_t>> page_generation, std::uint64_t page_snapshot,
    std::function<bool(std::string json)> send) {
  for (;;) {
    // A copy, so the borrow ends before `send` runs and before the coroutine waits for the next
    // change.
    LocalBrowserState state;
    {
      base::async::WatchRef<LocalBrowserState> now = states.borrow_and_update();
      state = *now;
    }
    // Checked before each send, so a state that arrives after the page has changed is dropped.
    if (page_generation->load(std::memory_order_acquire) != page_snapshot) co_return;
    if (!send(write_local_browser_state_json(state))) co_return;
    if (state.state == BrowserStateCode::Off) co_return;
    if (!co_await states.changed()) co_return;
  }
}

}  // namespace quorvel::cdp
