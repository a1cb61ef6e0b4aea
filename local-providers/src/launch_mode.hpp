// How a confined program is started: under the sandbox tool, through our own launcher, or as it is.
#pragma once

#include <string>
#include <variant>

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

}  // namespace quorvel::providers
