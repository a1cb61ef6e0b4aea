#include "app/setup.hpp"

namespace quorvel::app {

base::Result<void> setup_app(const SetupEnvironment& env, platform::shell::Shell& app) {
  // The settings, the engine, the relay, the window and the tray join here as they are built.
  (void)env.folders->approver()->set_app(&app);
  return {};
}

}  // namespace quorvel::app
