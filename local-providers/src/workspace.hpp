// Folders the person opened for the page and the assistant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "launch_mode.hpp"

namespace quorvel::workspace {

// No sandbox was found: a terminal or an assistant command in this folder cannot start.
struct NoSandbox {
  friend bool operator==(const NoSandbox&, const NoSandbox&) = default;
};

// How a terminal's shell or an assistant command in a folder is confined.
using LaunchMode = std::variant<providers::SandboxExecMode, providers::ContainerMode, NoSandbox>;

// One opened folder, never changed once it is in the registry.
struct OpenFolder {
  std::uint32_t id = 0;
  std::string name;            // the root's last component, lossily decoded; may be empty
  std::filesystem::path root;  // canonical: absolute, links resolved
  std::filesystem::path home;  // HOME when the folder was opened
  LaunchMode launch_mode = NoSandbox{};
};

}  // namespace quorvel::workspace
