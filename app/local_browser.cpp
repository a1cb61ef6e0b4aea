/*
 * Serves the page's commands for a local browser: one starts it with the person's consent, the
 * other stops it or passes control between person and assistant. A start call from the Off state
 * goes through the consent dialog and then the launch; in other states it goes straight to
 * subscribing the page's channel to state events. Both commands work on the shared
 * `cdp::LocalBrowser` held by the shell state, whose atomic flag keeps a second dialog from
 * opening.
 */
#include "app/local_browser.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "app/config.hpp"
#include "app/dialog.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/expected.hpp"
#include "cdp.hpp"
#include "cdp/launch.hpp"
#include "cdp/tools.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace shell = platform::shell;
using base::ErrorKind;

// The prompt flag belongs to the open dialog: cleared when its answer arrives or the call is
// abandoned while it waits.
struct OpenPrompt {
  std::atomic<bool>& flag;
  ~OpenPrompt() { flag.store(false); }
};

asio::awaitable<bool> person_consents(shell::Shell& app) {
  shell::MessageDialog dialog;
  dialog.title = std::string(kConsentTitle);
  dialog.message = std::string(kConsentMessage);
  dialog.kind = shell::DialogKind::Warning;
  dialog.buttons = {std::string(kConsentStart), std::string(kConsentCancel)};
  if (app.has_webview(std::string(kMainWindow))) dialog.parent_label = std::string(kMainWindow);
  // Only the start button's exact label is consent; any other answer counts as a refusal.
  co_return co_await ask_message_dialog(app, std::move(dialog)) == kConsentStart;
}

asio::awaitable<base::Result<std::string>> local_browser_start(commands::CommandCall& call,
                                                               shell::Channel& events) {
  const ShellState& state = call.shell;
  std::shared_ptr<cdp::LocalBrowser> browser = state.local_browser;
  // Read before the first suspension, so the launch and the event sender get the generation of the
  // calling page, even if it changes while the dialog waits.
  const std::uint64_t page_snapshot = state.page_generation->load(std::memory_order_acquire);
  // While Chrome is starting or open, the call only subscribes.
  if (cdp::snapshot_local_browser_state(*browser).state == cdp::BrowserStateCode::Off) {
    // `exchange` tests and claims the flag in one step: of two calls, the first sees false and
    // asks, the second sees true and fails. The loser returns before an `OpenPrompt` exists, so it
    // can't clear the winner's flag.
    if (browser->consent_prompt_open.exchange(true))
      co_return base::fail(ErrorKind::Unavailable,
                           "the person is already being asked to start the local browser");
    bool consented = false;
    {
      const OpenPrompt open{browser->consent_prompt_open};
      // With no app there is nobody to ask, which ends as a refusal.
      consented = call.app != nullptr && co_await person_consents(*call.app);
    }
    if (!consented)
      co_return base::fail(ErrorKind::InvalidRequest, "the person did not start the local browser");
    QV_CO_TRY_VOID(co_await cdp::start_local_browser(browser, state.page_generation, page_snapshot));
  }
  (void)base::async::spawn(
      cdp::send_local_browser_events(browser->state().subscribe(), state.page_generation, page_snapshot,
                                     [events](std::string json) { return events.send(std::move(json)); }));
  // Read afresh, since the state checked above may be out of date after the launch.
  co_return cdp::write_local_browser_state_json(cdp::snapshot_local_browser_state(*browser));
}

asio::awaitable<base::Result<std::string>> local_browser_control(commands::CommandCall& call,
                                                                 commands::LocalBrowserControl& control) {
  std::shared_ptr<cdp::LocalBrowser> browser = call.shell.local_browser;
  switch (control) {
    case commands::LocalBrowserControl::Stop:
      co_await cdp::stop_local_browser(*browser);
      break;
    case commands::LocalBrowserControl::TakeOver: {
      // The mode changes first: if that fails, the call returns its error and no stop signal is
      // raised.
      QV_CO_TRY(auto session, cdp::set_local_browser_mode(*browser, cdp::BrowserStateCode::TakenOver));
      cdp::raise_stop_signal(*browser);
      (void)base::async::spawn(cdp::bring_browser_to_front(std::move(session)));
      break;
    }
    case commands::LocalBrowserControl::HandBack: {
      QV_CO_TRY_VOID(cdp::set_local_browser_mode(*browser, cdp::BrowserStateCode::Ready));
      break;
    }
  }
  co_return std::string("null");
}

}  // namespace

void add_local_browser_commands(commands::CommandBodies& bodies) {
  bodies.local_browser_start = local_browser_start;
  bodies.local_browser_control = local_browser_control;
}

}  // namespace quorvel::app
