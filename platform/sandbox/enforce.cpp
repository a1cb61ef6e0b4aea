#include "platform/sandbox/enforce.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sandbox/landlock_abi.hpp"
#include "platform/sandbox/seccomp.hpp"

namespace quorvel::platform::sandbox {
namespace {

namespace ll = landlock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
};

std::string errno_text(int error) { return std::strerror(error); }

std::unexpected<std::string> failure(std::string what, int error = errno) {
  return std::unexpected(std::move(what) + ": " + errno_text(error));
}

int syscall_int(long result) { return static_cast<int>(result); }

// ---- what the planner learns --------------------------------------------------------------

PathFacts::Type type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    return PathFacts::Type::Directory;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return PathFacts::Type::Device;
  }
  return PathFacts::Type::File;
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

PathFacts inspect_path(const std::string& path) {
  if (auto resolved = real_path(path)) {
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0) {
      return {type_of(st), std::move(*resolved)};
    }
  }
  // Missing (or out of reach): resolve the longest prefix that exists and keep the rest.
  std::string prefix = path;
  std::string rest;
  while (prefix.size() > 1) {
    const std::size_t slash = prefix.rfind('/');
    rest = prefix.substr(slash) + rest;
    prefix = slash == 0 ? std::string("/") : prefix.substr(0, slash);
    if (auto resolved = real_path(prefix)) {
      std::string canonical = *resolved == "/" ? rest : *resolved + rest;
      return {PathFacts::Type::Missing, std::move(canonical)};
    }
  }
  return {PathFacts::Type::Missing, path};
}

bool is_git_name(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') {
    return false;
  }
  for (std::size_t i = 1; i < 4; ++i) {
    const char c = static_cast<char>(name[i] | 0x20);
    if (c != "xgit"[i]) {
      return false;
    }
  }
  return true;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr std::size_t kGitWalkEntries = 250'000;
constexpr std::size_t kGitWalkDepth = 64;

std::expected<std::vector<std::string>, std::string> find_git(const std::string& root) {
  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::size_t>> pending{{root, 0}};
  std::size_t seen = 0;
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that cannot be listed may still hide a .git the program can reach by name, or
    // one made after it opens the folder up with chmod.
    if (fd < 0) {
      return failure("cannot look for .git entries in " + dir);
    }
    std::unique_ptr<DIR, CloseDir> stream(::fdopendir(fd));
    if (!stream) {
      ::close(fd);
      return failure("cannot look for .git entries in " + dir);
    }
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      if (++seen > kGitWalkEntries) {
        return std::unexpected("too many entries below " + root + " to find every .git entry");
      }
      std::string child = (dir == "/" ? std::string() : dir) + "/" + std::string(name);
      if (is_git_name(name)) {
        found.push_back(std::move(child));
        continue;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          type = DT_DIR;
        }
      }
      if (type == DT_DIR) {
        if (depth + 1 > kGitWalkDepth) {
          return std::unexpected("folders below " + root + " nest too deep to find every .git entry");
        }
        pending.emplace_back(std::move(child), depth + 1);
      }
    }
  }
  return found;
}

std::string elf_interpreter(const std::string& program) {
  Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return {};
  }
  Elf64_Ehdr header{};
  if (::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256) {
    return {};
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const auto offset = static_cast<off_t>(header.e_phoff + i * sizeof ph);
    if (::pread(fd.get(), &ph, sizeof ph, offset) != static_cast<ssize_t>(sizeof ph)) {
      return {};
    }
    if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > PATH_MAX) {
      continue;
    }
    std::string text(ph.p_filesz, '\0');
    if (::pread(fd.get(), text.data(), text.size(), static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(text.size())) {
      return {};
    }
    text.resize(std::strlen(text.c_str()));
    return real_path(text).value_or(std::string());
  }
  return {};
}

// ---- system calls without glibc wrappers ---------------------------------------------------

int landlock_create_ruleset(const ll::RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return syscall_int(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}
int landlock_add_rule(int ruleset, const ll::PathBeneathAttr& attr) {
  return syscall_int(::syscall(SYS_landlock_add_rule, ruleset, ll::kRulePathBeneath, &attr, 0));
}
int landlock_restrict_self(int ruleset) {
  return syscall_int(::syscall(SYS_landlock_restrict_self, ruleset, 0));
}
int open_tree(int dirfd, const char* path, unsigned flags) {
  return syscall_int(::syscall(SYS_open_tree, dirfd, path, flags));
}
int move_mount(int from, int to) {
  return syscall_int(
      ::syscall(SYS_move_mount, from, "", to, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH));
}
int mount_setattr(int dirfd, const char* path, unsigned flags, mount_attr attr) {
  return syscall_int(::syscall(SYS_mount_setattr, dirfd, path, flags, &attr, sizeof attr));
}
int fsopen(const char* fs) { return syscall_int(::syscall(SYS_fsopen, fs, FSOPEN_CLOEXEC)); }
int fsconfig(int fd, unsigned cmd, const char* key, const char* value) {
  return syscall_int(::syscall(SYS_fsconfig, fd, cmd, key, value, 0));
}
int fsmount(int fd, unsigned attrs) {
  return syscall_int(::syscall(SYS_fsmount, fd, FSMOUNT_CLOEXEC, attrs));
}

// ---- namespaces and mounts ----------------------------------------------------------------

std::expected<void, std::string> write_file(const char* path, std::string_view text) {
  Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return failure(std::string("cannot write ") + path);
  }
  return {};
}

// System V IPC and POSIX message queues are shared by every process of a namespace, so the
// program always gets an IPC namespace of its own.
std::expected<void, std::string> enter_namespaces(bool new_network) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | (new_network ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) {
    return failure(new_network ? "cannot make a user, mount, IPC and network namespace"
                               : "cannot make a user, mount and IPC namespace");
  }
  // The same ids inside as outside: files keep their owners and nothing maps to a new id.
  if (auto ok = write_file("/proc/self/setgroups", "deny"); !ok) {
    return ok;
  }
  if (auto ok = write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
      !ok) {
    return ok;
  }
  if (auto ok = write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
      !ok) {
    return ok;
  }
  mount_attr attr{};
  attr.propagation = MS_PRIVATE;
  if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, attr) != 0) {
    return failure("cannot make the mounts private");
  }
  return {};
}

// Opens a planned path and checks it is still what was planned: a link swapped in since then
// must not redirect a grant or a mount.
std::expected<Fd, std::string> open_path(const std::string& path, bool directory) {
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return failure("cannot open " + path);
  }
  struct stat st {};
  std::array<char, PATH_MAX + 1> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), target.data(), PATH_MAX);
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) != directory || n <= 0 ||
      std::string_view(target.data(), static_cast<std::size_t>(n)) != path) {
    return std::unexpected(path + " changed while the sandbox was set up");
  }
  return fd;
}

std::expected<void, std::string> make_skeleton(int root, const std::vector<SkeletonEntry>& entries,
                                               const std::string& where) {
  for (const SkeletonEntry& entry : entries) {
    for (std::size_t slash = entry.relative.find('/'); slash != std::string::npos;
         slash = entry.relative.find('/', slash + 1)) {
      const std::string parent = entry.relative.substr(0, slash);
      if (::mkdirat(root, parent.c_str(), 0755) != 0 && errno != EEXIST) {
        return failure("cannot prepare the mask of " + where);
      }
    }
    const char* name = entry.relative.c_str();
    if (entry.directory) {
      if (::mkdirat(root, name, 0755) != 0 && errno != EEXIST) {
        return failure("cannot prepare the mask of " + where);
      }
    } else {
      Fd file(::openat(root, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0444));
      if (!file.valid()) {
        return failure("cannot prepare the mask of " + where);
      }
    }
  }
  return {};
}

constexpr unsigned kMaskAttrs = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;

std::expected<void, std::string> mask(const MountStep& step) {
  auto target = open_path(step.path, step.directory);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (!step.directory) {
    // A device node on a nodev mount: any open of the hidden file fails.
    Fd tree(open_tree(AT_FDCWD, "/dev/null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    mount_attr attr{};
    attr.attr_set = kMaskAttrs;
    if (!tree.valid() || mount_setattr(tree.get(), "", AT_EMPTY_PATH, attr) != 0 ||
        move_mount(tree.get(), target->get()) != 0) {
      return failure("cannot hide " + step.path);
    }
    return {};
  }
  Fd fs(fsopen("tmpfs"));
  if (!fs.valid() || fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0755") != 0 ||
      fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "1m") != 0 ||
      fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr) != 0) {
    return failure("cannot make an empty folder to hide " + step.path);
  }
  Fd root(fsmount(fs.get(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
  if (!root.valid()) {
    return failure("cannot make an empty folder to hide " + step.path);
  }
  if (auto ok = make_skeleton(root.get(), step.skeleton, step.path); !ok) {
    return ok;
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(root.get(), "", AT_EMPTY_PATH, attr) != 0 || move_mount(root.get(), target->get()) != 0) {
    return failure("cannot hide " + step.path);
  }
  return {};
}

std::expected<void, std::string> bind(const MountStep& step, int source) {
  auto target = open_path(step.path, step.directory);
  if (!target) {
    return std::unexpected(target.error());
  }
  unsigned flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH;
  if (step.directory) {
    flags |= AT_RECURSIVE;
  }
  Fd tree(open_tree(source, "", flags));
  if (!tree.valid()) {
    return failure("cannot bind " + step.path);
  }
  mount_attr attr{};
  attr.attr_set = (step.read_only ? MOUNT_ATTR_RDONLY : 0U) | (step.no_exec ? MOUNT_ATTR_NOEXEC : 0U);
  if (attr.attr_set != 0 && mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, attr) != 0) {
    return failure("cannot restrict " + step.path);
  }
  if (move_mount(tree.get(), target->get()) != 0) {
    return failure("cannot bind " + step.path);
  }
  return {};
}

// The session keyring is inherited, and with it possession of every key the person's session
// holds; the program starts a new, empty one. (The user keyrings already belong to the new user
// namespace.)
std::expected<void, std::string> join_own_session_keyring() {
  constexpr long kJoinSessionKeyring = 1;  // KEYCTL_JOIN_SESSION_KEYRING
  if (::syscall(SYS_keyctl, kJoinSessionKeyring, nullptr) < 0 && errno != ENOSYS) {
    return failure("cannot make a session keyring of its own");
  }
  return {};
}

// ---- capabilities, Landlock ------------------------------------------------------------------

bool has_effective_cap(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) {
    return false;
  }
  const auto index = static_cast<std::size_t>(cap / 32);
  return (data[index].effective & (1U << (cap % 32))) != 0;
}

std::expected<void, std::string> drop_capabilities() {
  // Root keeps no power through exec: no capabilities regained, none kept, none raised.
  if (has_effective_cap(CAP_SETPCAP)) {
    constexpr unsigned long kBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                    SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                    SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, kBits, 0, 0, 0) != 0) {
      return failure("cannot lock the security bits");
    }
    for (unsigned long cap = 0; cap <= 63; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        return failure("cannot drop the capability bounding set");
      }
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return failure("cannot clear the ambient capabilities");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (::syscall(SYS_capset, &header, data.data()) != 0) {
    return failure("cannot drop the capabilities");
  }
  return {};
}

std::expected<void, std::string> restrict_self(const Plan& plan, const std::vector<Fd>& rule_fds) {
  ll::RulesetAttr attr{.handled_access_fs = plan.handled_fs, .handled_access_net = 0, .scoped = plan.scoped};
  Fd ruleset(landlock_create_ruleset(&attr, sizeof attr, 0));
  if (!ruleset.valid()) {
    return failure("cannot make the Landlock ruleset");
  }
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    const ll::PathBeneathAttr rule{.allowed_access = plan.rules[i].access, .parent_fd = rule_fds[i].get()};
    if (landlock_add_rule(ruleset.get(), rule) != 0) {
      return failure("cannot add the Landlock rule for " + plan.rules[i].path);
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failure("cannot set no_new_privs");
  }
  if (landlock_restrict_self(ruleset.get()) != 0) {
    return failure("cannot enter the Landlock domain");
  }
  return {};
}

std::expected<void, std::string> check_no_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) {
    return failure("cannot read the capabilities");
  }
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      return std::unexpected("capabilities remain after dropping them");
    }
  }
  return {};
}

}  // namespace

int landlock_abi_version() {
  const int abi = landlock_create_ruleset(nullptr, 0, ll::kCreateRulesetVersion);
  return abi < 0 ? 0 : abi;
}

std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    dirs.remove_prefix(colon + 1);
  }
}

System linux_system(const std::string& program) {
  return System{.inspect = inspect_path,
                .find_git_entries = find_git,
                .interpreter = program.empty() ? std::string() : elf_interpreter(program)};
}

std::expected<void, std::string> confine(const Plan& plan) {
  const int abi = landlock_abi_version();
  if (abi == 0) {
    return std::unexpected("Landlock is not available on this kernel");
  }
  if (abi < plan.min_abi) {
    return std::unexpected("this kernel's Landlock ABI " + std::to_string(abi) +
                           " cannot enforce the profile; ABI " + std::to_string(plan.min_abi) + " is needed");
  }
  std::string cwd;
  if (std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free); here) {
    cwd = here.get();
  } else {
    return failure("cannot read the working folder");
  }
  if (auto ok = enter_namespaces(plan.deny_network); !ok) {
    return ok;
  }
  if (auto ok = join_own_session_keyring(); !ok) {
    return ok;
  }
  // Opened before any mount, so the binds and rules reach the real files.
  std::vector<Fd> rule_fds;
  for (const LandlockRule& rule : plan.rules) {
    auto fd = open_path(rule.path, rule.directory);
    if (!fd) {
      return std::unexpected(fd.error());
    }
    rule_fds.push_back(std::move(*fd));
  }
  std::vector<Fd> bind_fds;
  for (const MountStep& step : plan.mounts) {
    Fd fd;
    if (step.kind == MountStep::Kind::Bind) {
      auto opened = open_path(step.path, step.directory);
      if (!opened) {
        return std::unexpected(opened.error());
      }
      fd = std::move(*opened);
    }
    bind_fds.push_back(std::move(fd));
  }
  for (std::size_t i = 0; i < plan.mounts.size(); ++i) {
    const MountStep& step = plan.mounts[i];
    auto ok = step.kind == MountStep::Kind::Mask ? mask(step) : bind(step, bind_fds[i].get());
    if (!ok) {
      return ok;
    }
  }
  // The working folder is looked up again, so a mask over it takes effect.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
    return failure("cannot enter the working folder " + cwd + " in the sandbox");
  }
  if (auto ok = drop_capabilities(); !ok) {
    return ok;
  }
  if (auto ok = restrict_self(plan, rule_fds); !ok) {
    return ok;
  }
  if (auto ok = install_filter({.deny_local_sockets = plan.deny_network, .deny_exec_memfd = plan.restrict_exec});
      !ok) {
    return ok;
  }
  return check_no_capabilities();
}

}  // namespace quorvel::platform::sandbox
