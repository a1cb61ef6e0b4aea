// The shell's setup, run once when the event loop is ready, before any window exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/core.hpp"
#include "app/terminal.hpp"
#include "app/workspace/folders.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "cdp.hpp"
#include "engine/handles.hpp"
#include "platform/shell/shell.hpp"
#include "relay/client.hpp"

namespace quorvel::app {

struct ShellState;

// The window shell's managed state: set once by setup, read by every page command.
class ManagedShellState {
 public:
  void set(std::shared_ptr<const ShellState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  [[nodiscard]] std::shared_ptr<const ShellState> get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ShellState> state_;
};

// What start-up hands to the setup.
struct SetupEnvironment {
  std::string chat_origin;
  std::shared_ptr<AppCore> core;
  std::shared_ptr<TerminalRegistry> terminals;
  std::shared_ptr<OpenFolderRegistry> folders;
  std::shared_ptr<cdp::LocalBrowser> local_browser;
  // Where the relay task and the other long-running tasks run.
  std::shared_ptr<base::async::Runtime> runtime;
  // The keychain of the engine and the device identity.
  std::shared_ptr<providers::KeyStore> keys;
  std::shared_ptr<ManagedShellState> managed;
};

// What every page command receives.
struct ShellState {
  relay::RelayContext relay;
  providers::EngineHandles engine;
  std::shared_ptr<std::atomic<bool>> update_required;
  std::shared_ptr<TerminalRegistry> terminals;
  std::shared_ptr<OpenFolderRegistry> folders;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
  std::shared_ptr<cdp::LocalBrowser> local_browser;
};

// Reads the settings files, makes the engine, the relay context and the shell state, starts the
// relay task, opens window "main" on the start page and builds the tray. An error ends the
// process.
[[nodiscard]] base::Result<void> setup_app(const SetupEnvironment& env, platform::shell::Shell& app);

}  // namespace quorvel::app
