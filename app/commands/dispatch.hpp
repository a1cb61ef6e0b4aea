// The page-command dispatcher: the window shell's invoke handler. It matches the command name and
// starts that command's handler; it keeps no state of its own.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace quorvel::app::commands {

// The position of `name` in the page-command list, compared byte for byte; none otherwise.
[[nodiscard]] std::optional<std::size_t> match_page_command(std::string_view name);

// A command's handler: owns the call from here on and answers it through its reply.
using CommandHandler = std::function<void(platform::shell::InvokeRequest request)>;

// What the dispatcher starts for each command; commands without a body yet stay empty.
struct CommandTable {
  std::array<CommandHandler, 35> handlers;
};

// True when the name is a page command with a body: the handler then owns the call. False
// otherwise, and the shell rejects the call with its own text.
[[nodiscard]] bool dispatch_page_command(const CommandTable& table, platform::shell::InvokeRequest request);

}  // namespace quorvel::app::commands
