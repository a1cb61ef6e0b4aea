/*
 * Builds the table of command bodies that the dispatcher runs. The two pairing bodies are small
 * adapters that pass on the relay from the call's shell state; the add_ functions are handed the
 * same table one after another. A body left unset stays an empty function, which the dispatcher
 * answers as not in this build.
 */
#include "app/commands/bodies.hpp"

#include "app/browser.hpp"
#include "app/commands/pairing.hpp"
#include "app/commands/provider_settings.hpp"
#include "app/commands/window.hpp"
#include "app/engine_setup.hpp"
#include "app/commands/providers.hpp"
#include "app/local_browser.hpp"
#include "app/setup.hpp"
#include "app/terminal.hpp"
#include "app/workspace/agent.hpp"
#include "app/workspace/commands.hpp"
#include "base/build_settings.hpp"
#include "base/fs.hpp"

namespace quorvel::app::commands {

namespace {
using boost::asio::awaitable;
}

CommandBodies page_command_bodies() {
  CommandBodies bodies;
  bodies.start_device_pairing = [](CommandCall& call) -> awaitable<base::Result<std::string>> {
    // The lambda captures nothing, so its coroutine needs only call, which the dispatcher keeps
    // until the body is done.
    co_return co_await start_device_pairing(call.shell.relay);
  };
  bodies.device_status = [](CommandCall& call) -> awaitable<base::Result<std::string>> {
    co_return device_status_json(call.shell.relay);
  };
  add_provider_settings_commands(bodies);
  add_provider_commands(bodies);
  add_folder_commands(bodies, FolderCommandsOptions{process_home, std::string(base::build::kSandboxToolPath)});
  add_local_browser_commands(bodies);
  add_embedded_browser_commands(bodies);
  add_grant_commands(bodies);
  add_terminal_commands(bodies, TerminalCommandsOptions{capture_environment, std::string(base::build::kSandboxToolPath),
                                                        [] { return base::fs::temp_base_path(); }});
  add_window_commands(bodies);
  return bodies;
}

}  // namespace quorvel::app::commands
