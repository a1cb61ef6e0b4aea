// The bodies of the page commands built so far; the others answer "this feature is not
// available in this build".
#pragma once

#include "app/commands/dispatch.hpp"

namespace quorvel::app::commands {

[[nodiscard]] CommandBodies page_command_bodies();

}  // namespace quorvel::app::commands
