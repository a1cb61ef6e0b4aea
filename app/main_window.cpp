#include "app/main_window.hpp"

#include <array>
#include <string>

#include "app/browser.hpp"
#include "app/commands/guard.hpp"
#include "app/config.hpp"
#include "app/terminal.hpp"
#include "app/workspace/folders.hpp"
#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "cdp.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;

// The old page's terminals end on the blocking pool; the handle is dropped, so the page load
// never waits for them.
void end_page_terminals(base::async::Runtime& runtime, std::vector<std::shared_ptr<Terminal>> taken) {
  (void)runtime.spawn_blocking([taken = std::move(taken)] { kill_page_terminals_blocking(taken); });
}

}  // namespace

void show_main_window(shell::Shell& app) {
  // Each step may fail on its own (no window yet); the others still run.
  (void)app.show(std::string(kMainWindow));
  (void)app.unminimize(std::string(kMainWindow));
  (void)app.set_focus(std::string(kMainWindow));
}

std::vector<std::shared_ptr<Terminal>> take_all_terminals(TerminalRegistry& terminals) { return terminals.take_all(); }

void handle_page_load(const PageLoadContext& context, const std::string& webview_label, const shell::PageLoad& load) {
  if (load.phase != shell::PageLoadPhase::Started) return;
  shell::Shell& app = *context.app;
  const std::array<std::string, 1> chat_hosts{std::string(base::build::kChatHost)};
  const bool chat_page = commands::is_https_url_on_hosts(load.url, chat_hosts);
  (void)app.set_title_bar_style(webview_label,
                                chat_page ? shell::TitleBarStyle::Overlay : shell::TitleBarStyle::Visible);
  // The generation moves before anything is closed: a command of the old page that finishes a
  // wait after this sees it and gives up.
  context.page_generation->fetch_add(1, std::memory_order_acq_rel);
  close_embedded_browser(app);
  if (auto taken = take_all_terminals(*context.terminals); !taken.empty()) {
    end_page_terminals(*context.runtime, std::move(taken));
  }
  context.folders->close_all_folders();
  if (cdp::snapshot_local_browser_state(*context.local_browser).state != cdp::BrowserStateCode::Off) {
    (void)context.runtime->spawn(cdp::run_stop_local_browser_task(context.local_browser));
  }
}

void handle_main_window_event(shell::Shell& app, const std::string& window_label, shell::WindowEvent& event,
                              const std::function<void()>& notify_update_wake) {
  switch (event.kind()) {
    case shell::WindowEvent::Kind::CloseRequested:
      // The application keeps running in the tray; its quit item ends it.
      event.prevent_close();
      (void)app.save_window_state(shell::kStateSize | shell::kStatePosition | shell::kStateMaximized);
      (void)app.hide(window_label);
      return;
    case shell::WindowEvent::Kind::Focused:
      if (event.focused()) notify_update_wake();
      return;
    case shell::WindowEvent::Kind::Other:
      return;
  }
}

}  // namespace quorvel::app
