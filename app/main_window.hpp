// Window "main" and what its page started: everything native the page began (terminals, opened
// folders with the assistant's grants, the embedded browser, the local browser) ends when the
// page is replaced; closing the window only hides it; a second launch, the dock and the tray
// bring it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace quorvel::base::async {
class Runtime;
}
namespace quorvel::cdp {
class LocalBrowser;
}

namespace quorvel::app {

class OpenFolderRegistry;
class TerminalRegistry;
struct Terminal;

// Shows, unminimises and focuses window "main"; each step that fails is skipped.
void show_main_window(platform::shell::Shell& app);

// Every terminal moved out of the registry, which is left empty.
[[nodiscard]] std::vector<std::shared_ptr<Terminal>> take_all_terminals(TerminalRegistry& terminals);

// What the page-load handler of window "main" holds.
struct PageLoadContext {
  platform::shell::Shell* app = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
  std::shared_ptr<TerminalRegistry> terminals;
  std::shared_ptr<OpenFolderRegistry> folders;
  std::shared_ptr<cdp::LocalBrowser> local_browser;
  std::shared_ptr<base::async::Runtime> runtime;
};

// A started main-frame load: the title bar over the chat page, a new page generation, then the
// old page's embedded browser, terminals (on the blocking pool), folders with their grants and
// local browser (as a task) end. A finished load changes nothing.
void handle_page_load(const PageLoadContext& context, const std::string& webview_label,
                      const platform::shell::PageLoad& load);

// Closing hides the window (its size, position and maximised state saved); gaining the focus
// wakes the update loop.
void handle_main_window_event(platform::shell::Shell& app, const std::string& window_label,
                              platform::shell::WindowEvent& event, const std::function<void()>& notify_update_wake);

}  // namespace quorvel::app
