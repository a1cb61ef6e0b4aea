// Application start-up: the shared core, the window shell's facilities in their order, the
// application context built on its own thread, the shared objects, and the run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "base/build_settings.hpp"
#include "engine/keys.hpp"
#include "base/error.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::cdp {
class LocalBrowser;
}

namespace quorvel::app {

class OpenFolderRegistry;
class TerminalRegistry;

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailureStatus = 101;

// The core as it is at start: version, idle state, flag clear, no ready version.
[[nodiscard]] std::shared_ptr<AppCore> make_app_core(ShellNetwork network = {});

// Runs `task` on a new thread named "app-context" with an 8 MiB stack and waits for it. False
// when the thread cannot be made.
[[nodiscard]] bool run_on_context_thread(const std::function<void()>& task);

struct StartOptions {
  std::function<base::Result<platform::shell::AppContext>()> build_context;  // empty: build_app_context
  // Where the shell's own requests go and the update loop's clock: as they are in the application.
  ShellNetwork network;
  // The minisign key every update must be signed with: the build's own in the application.
  std::string updater_pubkey{base::build::kUpdaterPublicKey};
};

// Start-up on `shell` with `keys`, the key store of the engine and the device identity (the
// application's is the Secret Service; tests give an in-memory one): returns the loop's exit
// status, or the shell's error when it cannot be built. A context that cannot be built ends the
// process with status 101.
[[nodiscard]] base::Result<int> run_app_on(platform::shell::Shell& shell, std::shared_ptr<providers::KeyStore> keys,
                                           const StartOptions& options = {});

// The single-instance callback: a second launch shows window "main" and wakes the update loop;
// its arguments are not looked at (the shell hands its links to the deep-link listener).
void on_second_instance(platform::shell::Shell& app, const AppCore& core);

// The run-loop callback. Exit ends the terminals, folders with their grants and the local
// browser with its process tree, then installs a waiting update without restarting; Reopen
// shows window "main" and wakes the update loop.
void handle_run_event(platform::shell::Shell& app, platform::shell::RunEvent event, const AppCore& core,
                      TerminalRegistry& terminals, OpenFolderRegistry& folders, cdp::LocalBrowser& browser);

// The application on the GTK window shell; SIGINT and SIGTERM end it like the tray's quit.
// Returns only when the window shell cannot be built (no display, for one).
[[nodiscard]] base::Result<void> run_app();

}  // namespace quorvel::app
