// Application start-up: builds the window shell and runs its event loop.
#pragma once

#include "base/error.hpp"

namespace quorvel::app {

// Returns only when the application cannot be built; a normal end leaves the process from
// inside the window shell.
[[nodiscard]] base::Result<void> run_app();

}  // namespace quorvel::app
