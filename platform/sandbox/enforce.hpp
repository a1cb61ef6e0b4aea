// The Linux side of the sandbox tool: what the planner may learn of this system, and the
// confinement of the calling process (namespaces, mounts, capabilities, Landlock, seccomp).
#pragma once

#include <expected>
#include <string>

#include "platform/sandbox/plan.hpp"

namespace quorvel::platform::sandbox {

// The running kernel's Landlock ABI version, or 0 when Landlock is off or absent.
[[nodiscard]] int landlock_abi_version();

// The real file system, as seen by this process now; `program` is the path that will be run.
[[nodiscard]] System linux_system(const std::string& program);

// The absolute path execvp would run for `program`, or empty.
[[nodiscard]] std::string resolve_program(const std::string& program);

// Confines the calling, single-threaded process; it must then exec. After a failure the
// process may be half confined and must exit without running anything.
[[nodiscard]] std::expected<void, std::string> confine(const Plan& plan);

}  // namespace quorvel::platform::sandbox
