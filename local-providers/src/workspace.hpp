// Folders the person opened for the page and the assistant.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launch_mode.hpp"

namespace quorvel::workspace {

// No sandbox was found: a terminal or an assistant command in this folder cannot start.
struct NoSandbox {
  friend bool operator==(const NoSandbox&, const NoSandbox&) = default;
};

// How a terminal's shell or an assistant command in a folder is confined.
using LaunchMode = std::variant<providers::SandboxExecMode, providers::ContainerMode, NoSandbox>;

struct GitChange;  // workspace/git_status.hpp

// A folder's last change list and when it was taken (monotonic clock).
struct GitStatusCache {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> taken;
  std::shared_ptr<const std::vector<GitChange>> changes;
};

// One opened folder, never changed once it is in the registry but for its git-status cache.
struct OpenFolder {
  std::uint32_t id = 0;
  std::string name;            // the root's last component, lossily decoded; may be empty
  std::filesystem::path root;  // canonical: absolute, links resolved
  std::filesystem::path home;  // HOME when the folder was opened
  LaunchMode launch_mode = NoSandbox{};
  std::shared_ptr<GitStatusCache> git_cache = std::make_shared<GitStatusCache>();
};

}  // namespace quorvel::workspace
