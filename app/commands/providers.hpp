// The provider page commands: the listing of every provider, the probe of one, and the start of
// a provider's own sign-in.
#pragma once

#include <optional>
#include <string>

#include "app/commands/dispatch.hpp"

namespace quorvel::app::commands {

// {"mode":"terminal_command","command":...} for a command to run, {"mode":"browser"} otherwise.
[[nodiscard]] std::string login_start_json(const std::optional<std::string>& command);

void add_provider_commands(CommandBodies& bodies);

}  // namespace quorvel::app::commands
