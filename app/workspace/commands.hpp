// The page commands of the opened folders: open, close, list, read, search, changes and reveal.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/commands/dispatch.hpp"

namespace quorvel::app {

struct FolderCommandsOptions {
  // HOME as the process has it when a folder is opened; none when it is not set.
  std::function<std::optional<std::string>()> home;
  std::string sandbox_tool;  // the sandbox tool's path, looked for at each opening
};

// The process's HOME, read at each call.
[[nodiscard]] std::optional<std::string> process_home();

// Fills the folder commands' bodies.
void add_folder_commands(commands::CommandBodies& bodies, FolderCommandsOptions options);

}  // namespace quorvel::app
