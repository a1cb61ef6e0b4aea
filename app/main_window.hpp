// The main window brought to the front: by a second launch, the dock, the tray.
#pragma once

#include "platform/shell/shell.hpp"

namespace quorvel::app {

// Shows, unminimises and focuses window "main"; each step that fails is skipped.
void show_main_window(platform::shell::Shell& app);

}  // namespace quorvel::app
