// The shell's setup, run once when the event loop is ready, before any window exists.
#pragma once

#include <memory>
#include <string>

#include "app/core.hpp"
#include "app/terminal.hpp"
#include "app/workspace/folders.hpp"
#include "base/error.hpp"
#include "cdp.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::app {

// What start-up hands to the setup.
struct SetupEnvironment {
  std::string chat_origin;
  std::shared_ptr<AppCore> core;
  std::shared_ptr<TerminalRegistry> terminals;
  std::shared_ptr<OpenFolderRegistry> folders;
  std::shared_ptr<cdp::LocalBrowser> local_browser;
};

[[nodiscard]] base::Result<void> setup_app(const SetupEnvironment& env, platform::shell::Shell& app);

}  // namespace quorvel::app
