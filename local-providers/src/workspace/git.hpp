// Running git for an opened folder, hardened: only on a real ".git" folder whose configuration
// could be read whole, with every program the configuration could name switched off, under the
// git profile of the sandbox tool, with an emptied environment, a time limit and an output cap.
// Any condition that cannot be met gives no output at all: the folder then has no repository.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace.hpp"

namespace quorvel::workspace {

inline constexpr std::size_t kGitConfigLimit = 262'144;
inline constexpr std::size_t kMaxGitDrivers = 64;
// Inside the private temporary base.
inline constexpr std::string_view kGitScratchRoot = "quorvel-desktop-workspaces";

// A run that finished in time.
struct GitOutput {
  std::string output;  // git's standard output, at most the cap
  bool success = false;  // exited normally with status 0
  bool truncated = false;  // git wrote more than the cap
};

// A filter, diff or merge driver the repository's configuration names.
struct GitDriver {
  std::string section;  // "filter", "diff" or "merge"
  std::string name;
  friend bool operator==(const GitDriver&, const GitDriver&) = default;
};

[[nodiscard]] bool has_driver_entry(const GitDriver& driver, std::span<const GitDriver> drivers);

// The drivers the configuration text names, in order without repeats; nothing when it must be
// refused: an include or includeIf section, a driver name git would read otherwise than we do or
// that could change the overrides, more than 64 drivers.
[[nodiscard]] std::optional<std::vector<GitDriver>> scan_git_config(std::string_view text);

// One place git may be installed. An empty `git_core` is the folder two levels above the
// canonical git joined with "libexec/git-core".
struct GitInstall {
  std::filesystem::path git;
  std::filesystem::path root;
  std::filesystem::path git_core{};
};

// Where git is looked for, in order, with where each run's scratch folder is made.
struct GitSetup {
  std::vector<GitInstall> installs;
  std::filesystem::path scratch_root;
};

// This system's install places, and the scratch root in the private temporary base.
[[nodiscard]] GitSetup system_git_setup();

// The git profile: nothing but running git and its helpers, reading the libraries, /usr/share,
// the folder and the scratch folder, writing the scratch folder. Nothing when a path cannot be
// quoted.
[[nodiscard]] std::optional<std::string> git_sandbox_profile(const std::filesystem::path& git,
                                                             const std::filesystem::path& git_core,
                                                             const std::filesystem::path& install_root,
                                                             const std::filesystem::path& folder,
                                                             const std::filesystem::path& scratch);

// One git command in the folder's root. Blocking: at most about 2 seconds, then the run's
// process group is killed.
[[nodiscard]] std::optional<GitOutput> run_git(const OpenFolder& folder, std::span<const std::string> args,
                                               std::size_t cap, const GitSetup& setup = system_git_setup());

}  // namespace quorvel::workspace
