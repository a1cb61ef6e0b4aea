// The tool's own: the system calls glibc does not wrap, the failure text, and the checked
// opening of a planned path.
#pragma once

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "platform/sandbox/landlock_abi.hpp"

namespace quorvel::platform::sandbox::sys {

using base::UniqueFd;

// The default argument reads errno where failure is called, so nothing that can change errno may
// run between the failed call and this one.
inline std::unexpected<std::string> failure(std::string what, int error = errno) {
  return std::unexpected(std::move(what) + ": " + std::strerror(error));
}

// These calls return a descriptor, 0, or -1 with errno set, so the narrowing loses nothing.
inline int as_int(long result) { return static_cast<int>(result); }

inline int landlock_create_ruleset(const landlock::RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return as_int(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}
inline int landlock_add_rule(int ruleset, const landlock::PathBeneathAttr& attr) {
  return as_int(::syscall(SYS_landlock_add_rule, ruleset, landlock::kRulePathBeneath, &attr, 0));
}
inline int landlock_restrict_self(int ruleset) { return as_int(::syscall(SYS_landlock_restrict_self, ruleset, 0)); }

inline int open_tree(int dirfd, const char* path, unsigned flags) {
  return as_int(::syscall(SYS_open_tree, dirfd, path, flags));
}
inline int move_mount(int from, int to) {
  // The empty paths with both flags make the two descriptors themselves the source and the target,
  // so no path is looked up again.
  return as_int(::syscall(SYS_move_mount, from, "", to, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH));
}
inline int mount_setattr(int dirfd, const char* path, unsigned flags, mount_attr attr) {
  // The size tells the kernel which version of the structure it is given.
  return as_int(::syscall(SYS_mount_setattr, dirfd, path, flags, &attr, sizeof attr));
}
inline int fsopen(const char* fs) { return as_int(::syscall(SYS_fsopen, fs, FSOPEN_CLOEXEC)); }
inline int fsconfig(int fd, unsigned cmd, const char* key, const char* value) {
  return as_int(::syscall(SYS_fsconfig, fd, cmd, key, value, 0));
}
inline int fsmount(int fd, unsigned attrs) { return as_int(::syscall(SYS_fsmount, fd, FSMOUNT_CLOEXEC, attrs)); }

// Opens a planned path and checks it is still what was planned: a link swapped in since then
// must not redirect a grant or a mount.
inline std::expected<UniqueFd, std::string> open_planned(const std::string& path, bool directory) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return failure("cannot open " + path);
  }
  struct stat st {};
  std::array<char, PATH_MAX + 1> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), target.data(), PATH_MAX);
  // open still follows links in the earlier parts of the path; the name the kernel gives the
  // descriptor then differs from path and the check fails. The path must therefore be absolute and
  // fully resolved: a trailing slash, a ".." or a file deleted meanwhile ("/a/b (deleted)") also
  // counts as changed. readlink adds no terminator, so the text is cut at n.
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) != directory || n <= 0 ||
      std::string_view(target.data(), static_cast<std::size_t>(n)) != path) {
    return std::unexpected(path + " changed while the sandbox was set up");
  }
  return fd;
}

}  // namespace quorvel::platform::sandbox::sys
