/*
 * Turns a finished plan into mounts using descriptor-based mount calls. Detached copies of
 * everything the plan will bind are taken first, then the whole tree under "/" is restricted, then
 * each step is laid over it in plan order, and last a new /dev is assembled. Mounts are prepared
 * while detached and attached by path, so most of them already carry their flags when they appear.
 * The first error ends the work with a message and nothing is rolled back, so a caller that gets
 * an error is left with a partly changed tree.
 */
#include "platform/sandbox/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sandbox/syscalls.hpp"

namespace quorvel::platform::sandbox {
namespace {

using sys::failure;
using sys::UniqueFd;

// A detached copy of the mounts at `path` as they are now, flags included.
std::expected<UniqueFd, std::string> clone_tree(const std::string& path, bool directory) {
  auto source = sys::open_planned(path, directory);
  if (!source) {
    return std::unexpected(source.error());
  }
  // A folder is copied with the mounts below it, a file alone. The empty path makes the call act
  // on the descriptor just opened, so the path is not resolved a second time.
  const unsigned flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | (directory ? AT_RECURSIVE : 0U);
  UniqueFd tree(sys::open_tree(source->get(), "", flags));
  if (!tree) {
    return failure("cannot bind " + path);
  }
  return tree;
}

// Flags are only added, never cleared: a copy that was already read-only stays so whatever the
// step says. With no flags to add, no call is made and the result is success.
bool set_attrs(int tree, unsigned attrs, bool recursive) {
  mount_attr attr{};
  attr.attr_set = attrs;
  return attrs == 0 ||
         sys::mount_setattr(tree, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0U), attr) == 0;
}

// The path is resolved at the time of the call, so the mount lands on whatever earlier steps have
// already put there.
std::expected<void, std::string> attach(int tree, const std::string& path, bool directory) {
  auto target = sys::open_planned(path, directory);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (sys::move_mount(tree, target->get()) != 0) {
    return failure("cannot mount onto " + path);
  }
  return {};
}

// A new, empty tmpfs, not yet attached anywhere.
std::expected<UniqueFd, std::string> new_tmpfs(const char* mode, unsigned attrs, const std::string& what) {
  UniqueFd fs(sys::fsopen("tmpfs"));
  // Parameters must be set before the create command, and only a created filesystem can be turned
  // into a mount below.
  if (!fs || sys::fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", mode) != 0 ||
      sys::fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "1m") != 0 ||
      sys::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr) != 0) {
    return failure("cannot make " + what);
  }
  UniqueFd root(sys::fsmount(fs.get(), attrs));
  if (!root) {
    return failure("cannot make " + what);
  }
  return root;
}

constexpr unsigned kInert = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;

// An empty file or folder to mount onto, and the folders (of `mode`) leading to it.
bool make_mount_point(int root, const std::string& relative, bool directory, mode_t mode) {
  // Makes each parent in turn: for "a/b/c" the slashes at 1 and 3 give "a" and "a/b", and the last
  // part is left to the code below. Existing folders are accepted because entries may share
  // parents.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    if (::mkdirat(root, relative.substr(0, slash).c_str(), mode) != 0 && errno != EEXIST) {
      return false;
    }
  }
  if (directory) {
    return ::mkdirat(root, relative.c_str(), mode) == 0 || errno == EEXIST;
  }
  return UniqueFd(::openat(root, relative.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0444)).valid();
}

// A file is covered by a copy of a device node, a folder by a tmpfs holding nothing but mount
// points for later binds.
std::expected<void, std::string> mask(const MountStep& step) {
  if (!step.directory) {
    // A device node on a nodev mount: any open of the hidden file fails.
    UniqueFd tree(sys::open_tree(AT_FDCWD, "/dev/null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!tree || !set_attrs(tree.get(), kInert | MOUNT_ATTR_RDONLY, false)) {
      return failure("cannot hide " + step.path);
    }
    return attach(tree.get(), step.path, false);
  }
  // Not even listable, as a read-denied folder must not be; searchable only where something is
  // bound back below it.
  auto root = new_tmpfs(step.skeleton.empty() ? "0000" : "0111", kInert, "an empty folder to hide " + step.path);
  if (!root) {
    return std::unexpected(root.error());
  }
  // With a mask on "/home/u" and a later bind of "/home/u/p/x", the entry is "p/x". It must be
  // made now, because the mask becomes read-only before it is attached.
  for (const SkeletonEntry& entry : step.skeleton) {
    if (!make_mount_point(root->get(), entry.relative, entry.directory, 0111)) {
      return failure("cannot prepare the mask of " + step.path);
    }
  }
  if (!set_attrs(root->get(), MOUNT_ATTR_RDONLY, false)) {
    return failure("cannot hide " + step.path);
  }
  return attach(root->get(), step.path, true);
}

std::expected<void, std::string> bind(const MountStep& step, int tree) {
  const unsigned attrs = (step.read_only ? MOUNT_ATTR_RDONLY : 0U) | (step.no_exec ? MOUNT_ATTR_NOEXEC : 0U);
  // With both flags false the copy goes up as it was before the root was restricted, which is how
  // a writable folder survives in a read-only tree.
  if (!set_attrs(tree, attrs, step.directory)) {
    return failure("cannot restrict " + step.path);
  }
  return attach(tree, step.path, step.directory);
}

std::expected<UniqueFd, std::string> new_devpts() {
  UniqueFd fs(sys::fsopen("devpts"));
  if (!fs || sys::fsconfig(fs.get(), FSCONFIG_SET_STRING, "ptmxmode", "0666") != 0 ||
      sys::fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0620") != 0 ||
      sys::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr) != 0) {
    return failure("cannot make a pseudo-terminal instance of its own");
  }
  // No nodev here, unlike the tmpfs mounts: the terminals in this filesystem are device nodes and
  // could not be opened.
  UniqueFd root(sys::fsmount(fs.get(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC));
  if (!root) {
    return failure("cannot make a pseudo-terminal instance of its own");
  }
  return root;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStreamLinks = {{
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
}};

// A tmpfs in place of the host's /dev, holding only what the plan names; read-only once built.
std::expected<void, std::string> make_dev(const PrivateDev& dev, std::vector<UniqueFd>& nodes) {
  auto root = new_tmpfs("0755", kInert, "a /dev of its own");
  if (!root) {
    return std::unexpected(root.error());
  }
  bool made = make_mount_point(root->get(), "shm", true, 0755);
  if (dev.terminals) {
    made = made && make_mount_point(root->get(), "pts", true, 0755);
  }
  for (const DeviceNode& node : dev.nodes) {
    // A name may contain a slash: "pts/3" also gets its "pts" folder made.
    made = made && make_mount_point(root->get(), node.name, false, 0755);
  }
  for (const auto& [name, target] : kStreamLinks) {
    made = made && ::symlinkat(std::string(target).c_str(), root->get(), std::string(name).c_str()) == 0;
  }
  // The host's ptmx node would look for its instance beside the host's own: a link reaches ours.
  if (dev.terminals) {
    made = made && ::symlinkat("pts/ptmx", root->get(), "ptmx") == 0;
  }
  if (!made) {
    return failure("cannot prepare a /dev of its own");
  }
  // Attached before its contents, so that "/dev/null" and the other paths below resolve inside
  // this tmpfs and not in the host's /dev.
  if (auto ok = attach(root->get(), "/dev", true); !ok) {
    return ok;
  }
  // The two lists run in parallel: nodes[i] is the copy of dev.nodes[i].source.
  for (std::size_t i = 0; i < dev.nodes.size(); ++i) {
    const DeviceNode& node = dev.nodes[i];
    if (!set_attrs(nodes[i].get(), node.read_only ? MOUNT_ATTR_RDONLY : 0U, false)) {
      return failure("cannot restrict " + node.source);
    }
    if (auto ok = attach(nodes[i].get(), "/dev/" + node.name, false); !ok) {
      return ok;
    }
  }
  // Shared memory of its own: the host's holds other programs' buffers.
  auto shm = new_tmpfs("1777", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (dev.no_exec_shm ? MOUNT_ATTR_NOEXEC : 0U),
                       "a /dev/shm of its own");
  if (!shm) {
    return std::unexpected(shm.error());
  }
  if (auto ok = attach(shm->get(), "/dev/shm", true); !ok) {
    return ok;
  }
  if (dev.terminals) {
    auto pts = new_devpts();
    if (!pts) {
      return std::unexpected(pts.error());
    }
    if (auto ok = attach(pts->get(), "/dev/pts", true); !ok) {
      return ok;
    }
  }
  // Not recursive, so /dev/shm and /dev/pts, being mounts of their own, stay writable. The
  // descriptor still refers to the tmpfs after it was attached.
  if (!set_attrs(root->get(), MOUNT_ATTR_RDONLY, false)) {
    return failure("cannot make /dev read-only");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> apply_mounts(const Plan& plan) {
  // Copies first: once the tree is read-only, what is bound back must come from before.
  std::vector<UniqueFd> trees;
  // A mask step adds an empty descriptor, which keeps trees[i] matched to plan.mounts[i].
  for (const MountStep& step : plan.mounts) {
    UniqueFd tree;
    if (step.kind == MountStep::Kind::Bind) {
      auto cloned = clone_tree(step.path, step.directory);
      if (!cloned) {
        return std::unexpected(cloned.error());
      }
      tree = std::move(*cloned);
    }
    trees.push_back(std::move(tree));
  }
  std::vector<UniqueFd> nodes;
  for (const DeviceNode& node : plan.dev.nodes) {
    auto cloned = clone_tree(node.source, false);
    if (!cloned) {
      return std::unexpected(cloned.error());
    }
    nodes.push_back(std::move(*cloned));
  }
  // Device nodes work only in the program's own /dev; the rest as the plan says.
  const unsigned attrs = MOUNT_ATTR_NODEV | (plan.read_only_root ? MOUNT_ATTR_RDONLY : 0U) |
                         (plan.no_exec_root ? MOUNT_ATTR_NOEXEC : 0U);
  mount_attr attr{};
  attr.attr_set = attrs;
  // Covers every mount below "/", but not the detached copies, which keep the flags they were
  // cloned with.
  if (sys::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, attr) != 0) {
    return failure("cannot restrict the mounts");
  }
  // Order matters: a folder's mask has to be in place before anything is bound back below it, or
  // it would cover that bind.
  for (std::size_t i = 0; i < plan.mounts.size(); ++i) {
    const MountStep& step = plan.mounts[i];
    auto ok = step.kind == MountStep::Kind::Mask ? mask(step) : bind(step, trees[i].get());
    if (!ok) {
      return ok;
    }
  }
  return make_dev(plan.dev, nodes);
}

}  // namespace quorvel::platform::sandbox
