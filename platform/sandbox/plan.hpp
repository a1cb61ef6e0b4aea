// From a parsed profile to what Linux can enforce: Landlock rules, mount-namespace masks and
// binds, the network and signal decisions. The file system is reached only through `System`, so
// the planner is tested on made-up trees.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/sandbox/profile.hpp"

namespace quorvel::platform::sandbox {

struct PathFacts {
  enum class Type : std::uint8_t { Missing, Directory, Device, File };
  Type type = Type::Missing;
  // Links and dot steps resolved; for a missing path, its longest existing prefix resolved and
  // the rest appended.
  std::string canonical;
};

// One entry of a folder, links not followed.
struct DirEntry {
  enum class Kind : std::uint8_t { Directory, File, Link, Socket };
  std::string name;
  Kind kind = Kind::File;
};

struct System {
  std::function<PathFacts(const std::string& path)> inspect;
  // The entries of a folder, or nothing when it cannot be listed.
  std::function<std::vector<DirEntry>(const std::string& dir)> list;
  // Every entry named ".git" in any letter case below `root` (not following links), or a reason
  // why they cannot all be found.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& root)>
      find_git_entries;
  // The canonical path of the program's ELF interpreter, or empty.
  std::string interpreter;
  // The per-user runtime folders: where the session bus, the user service manager, the keyring
  // and the agents listen.
  std::vector<std::string> runtime_folders;
};

struct LandlockRule {
  std::string path;
  std::uint64_t access = 0;
  bool directory = false;
  bool in_own_view = false;  // a path of the program's own /dev, opened once that is built
  bool may_vanish = false;   // an entry found while planning: gone or changed, it gets nothing
};

struct SkeletonEntry {
  std::string relative;  // below the mask's root, without a leading slash
  bool directory = false;
};

// Applied in order, after the whole tree has been made read-only and/or no-exec as the plan
// says; every path is canonical and exists.
struct MountStep {
  enum class Kind : std::uint8_t {
    Mask,  // hide what is there: an empty read-only folder or an unopenable file
    Bind,  // the real thing, as it was before any step, bound onto its own path
  };
  Kind kind = Kind::Bind;
  std::string path;
  bool directory = false;
  bool read_only = false;
  bool no_exec = false;
  std::vector<SkeletonEntry> skeleton;  // masks only: the places later steps mount onto
};

// One of the host's device nodes, bound into the program's own /dev.
struct DeviceNode {
  std::string source;
  std::string name;       // below /dev
  bool read_only = true;  // its metadata: the node is the host's own
};

// The program's own /dev: a few nodes by name, the standard stream links, an empty /dev/shm,
// and for terminals a pseudo-terminal instance of its own behind /dev/ptmx.
struct PrivateDev {
  std::vector<DeviceNode> nodes;
  bool terminals = false;
  bool no_exec_shm = false;
};

struct Plan {
  std::uint64_t handled_fs = 0;
  std::uint64_t scoped = 0;
  std::vector<LandlockRule> rules;
  bool read_only_root = false;  // metadata writes too: the writable places are bound back
  bool no_exec_root = false;    // nothing runs or maps as code but where the profile lets it
  std::vector<MountStep> mounts;
  PrivateDev dev;
  bool deny_network = false;
  bool restrict_exec = false;  // some program may not be run
  int min_abi = 1;
};

// A profile this system cannot enforce exactly enough: the reason.
[[nodiscard]] std::expected<Plan, std::string> plan_profile(const Profile& profile, const System& system);

}  // namespace quorvel::platform::sandbox
