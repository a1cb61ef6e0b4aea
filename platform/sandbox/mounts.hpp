// What the confined program sees of the file system, built in its own mount namespace.
#pragma once

#include <expected>
#include <string>

#include "platform/sandbox/plan.hpp"

namespace quorvel::platform::sandbox {

// Copies what the plan binds back while the tree is still as it was, makes the whole tree
// read-only, no-exec and no-device as planned, applies the steps in order, and puts the
// program's own /dev in place.
[[nodiscard]] std::expected<void, std::string> apply_mounts(const Plan& plan);

}  // namespace quorvel::platform::sandbox
