#include "app/commands/dispatch.hpp"

#include <algorithm>

#include "app/config.hpp"

namespace quorvel::app::commands {

std::optional<std::size_t> match_page_command(std::string_view name) {
  // Every command name has 12 to 23 bytes; anything else cannot match.
  if (name.size() < 12 || name.size() > 23) return std::nullopt;
  const auto found = std::ranges::find(kPageCommands, name);
  if (found == kPageCommands.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kPageCommands.begin());
}

bool dispatch_page_command(const CommandTable& table, platform::shell::InvokeRequest request) {
  const auto index = match_page_command(request.command);
  if (!index || !table.handlers[*index]) return false;
  table.handlers[*index](std::move(request));
  return true;
}

}  // namespace quorvel::app::commands
