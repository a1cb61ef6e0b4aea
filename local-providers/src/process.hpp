// How provider programs are started.
#pragma once

#include <string>
#include <variant>

#include "base/error.hpp"

namespace quorvel::providers {

// The program runs under the sandbox tool with an inline profile.
struct SandboxExecMode {
  std::string tool;
  friend bool operator==(const SandboxExecMode&, const SandboxExecMode&) = default;
};
// The launcher executable is started with "--quorvel-sandbox" and an encoded launch description.
struct ContainerMode {
  std::string launcher;
  friend bool operator==(const ContainerMode&, const ContainerMode&) = default;
};
// The program is started as it is, unconfined.
struct DirectMode {
  friend bool operator==(const DirectMode&, const DirectMode&) = default;
};

using LaunchMode = std::variant<SandboxExecMode, ContainerMode, DirectMode>;

// The sandbox-tool mode when `tool` is a regular file (links followed); otherwise
// "sandbox-exec is missing". The application passes base::build::kSandboxToolPath.
[[nodiscard]] base::Result<LaunchMode> find_sandbox_exec(const std::string& tool);

}  // namespace quorvel::providers
