/*
 * Supplies the planner with facts about the file system and then locks the calling process into
 * the plan made from them. linux_system bundles the probes: path inspection, folder listing, the
 * .git search, the ELF interpreter and the runtime folders. confine runs the steps in a fixed
 * order: namespaces, keyring, Landlock ruleset, mounts, capabilities, Landlock domain, seccomp
 * filter. Each step relies on powers that a later one takes away, so reordering them can make a
 * step fail or weaken its effect. Errors travel up as text, and the first one ends the sequence
 * without undoing earlier steps.
 */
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
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sandbox/landlock_abi.hpp"
#include "platform/sandbox/mounts.hpp"
#include "platform/sandbox/seccomp.hpp"
#include "platform/sandbox/syscalls.hpp"

namespace quorvel::platform::sandbox {
namespace {

namespace ll = landlock;

using sys::failure;
using sys::UniqueFd;

// ---- what the planner learns --------------------------------------------------------------

PathFacts::Type type_of(const struct stat& st) {
  // The mode comes from stat on a resolved path, so a link does not show up here; FIFOs and
  // sockets fall through to File.
  if (S_ISDIR(st.st_mode)) {
    return PathFacts::Type::Directory;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return PathFacts::Type::Device;
  }
  return PathFacts::Type::File;
}

// realpath allocates the result with malloc, hence the unique_ptr that releases it with free.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// Expects an absolute path, since the fallback cuts it at its slashes. An existing path is
// reported with links resolved, so two spellings of one file give the same canonical path.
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
  // Each turn moves the last component from prefix to rest. For /a/b/c where only /a exists and
  // links to /x, rest grows from /c to /b/c, prefix becomes /a, and the result is /x/b/c.
  while (prefix.size() > 1) {
    const std::size_t slash = prefix.rfind('/');
    rest = prefix.substr(slash) + rest;
    prefix = slash == 0 ? std::string("/") : prefix.substr(0, slash);
    if (auto resolved = real_path(prefix)) {
      // When the prefix resolves to the root, rest already starts with a slash; joining the two
      // would give "//name".
      std::string canonical = *resolved == "/" ? rest : *resolved + rest;
      return {PathFacts::Type::Missing, std::move(canonical)};
    }
  }
  return {PathFacts::Type::Missing, path};
}

// Matches .git in any mix of cases, because a case-insensitive file system opens .GIT as the same
// folder. Setting bit 0x20 turns G (0x47) into g (0x67); the x in "xgit" only pads the index so
// that it lines up with name.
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

// Devices and FIFOs count as File. So would DT_UNKNOWN, which is why list_dir replaces it first.
DirEntry::Kind kind_of(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return DirEntry::Kind::Directory;
    case DT_LNK:
      return DirEntry::Kind::Link;
    case DT_SOCK:
      return DirEntry::Kind::Socket;
    default:
      return DirEntry::Kind::File;
  }
}

// A folder that cannot be opened gives an empty list, the same answer as an empty folder.
// O_NOFOLLOW makes a link in the last component count as unopenable.
std::vector<DirEntry> list_dir(const std::string& dir) {
  std::vector<DirEntry> entries;
  base::UniqueDir stream =
      base::dir_stream(UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!stream) {
    return entries;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type; the type is then looked up without following links,
    // so that a link stays a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISSOCK(st.st_mode) ? DT_SOCK : DT_REG;
    }
    entries.push_back({std::string(name), kind_of(type)});
  }
  return entries;
}

// Both limits turn into errors rather than a cut-off result, so a caller does not mistake a
// partial list for a full one.
constexpr std::size_t kGitWalkEntries = 250'000;
constexpr std::size_t kGitWalkDepth = 64;

// Walks the tree with an explicit stack instead of recursion, and links are not entered. A match
// is recorded whether it is a file or a folder, and its contents are not searched.
std::expected<std::vector<std::string>, std::string> find_git(const std::string& root) {
  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::size_t>> pending{{root, 0}};
  std::size_t seen = 0;
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    // A folder that cannot be listed may still hide a .git the program can reach by name, or
    // one made after it opens the folder up with chmod.
    base::UniqueDir stream =
        base::dir_stream(UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!stream) {
      return failure("cannot look for .git entries in " + dir);
    }
    const int fd = ::dirfd(stream.get());
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      // The count runs over the whole walk, not per folder, and leaves out "." and "..".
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
        // The root has depth 0, so folders down to depth 64 are entered and one at depth 65 ends
        // the search with an error.
        if (depth + 1 > kGitWalkDepth) {
          return std::unexpected("folders below " + root + " nest too deep to find every .git entry");
        }
        pending.emplace_back(std::move(child), depth + 1);
      }
    }
  }
  return found;
}

// Finds the dynamic loader the kernel would start for a 64-bit ELF program, with links resolved.
// An empty string covers a script, a static binary, an unreadable file and a loader path that does
// not resolve alike.
std::string elf_interpreter(const std::string& program) {
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return {};
  }
  Elf64_Ehdr header{};
  // Requiring the exact program header size lets the loop step by sizeof ph, and the cap of 256
  // bounds the reads a file can ask for.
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
    // The segment holds a C string with its terminator, which is cut off here along with whatever
    // follows it.
    text.resize(std::strlen(text.c_str()));
    return real_path(text).value_or(std::string());
  }
  return {};
}

// ---- namespaces and keyring --------------------------------------------------------------

std::expected<void, std::string> write_file(const char* path, std::string_view text) {
  // The text goes out in one write because the kernel takes an id map in a single write; a short
  // write therefore counts as failure.
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return failure(std::string("cannot write ") + path);
  }
  return {};
}

// System V IPC and POSIX message queues are shared by every process of a namespace, so the
// program always gets an IPC namespace of its own.
std::expected<void, std::string> enter_namespaces(bool new_network) {
  // Read before unshare: in the new user namespace the ids show as the overflow id until the maps
  // are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | (new_network ? CLONE_NEWNET : 0);
  // The kernel refuses CLONE_NEWUSER to a process with several threads. The user namespace also
  // brings the capabilities that the other namespaces and the later mounts need, without root.
  if (::unshare(flags) != 0) {
    return failure(new_network ? "cannot make a user, mount, IPC and network namespace"
                               : "cannot make a user, mount and IPC namespace");
  }
  // The same ids inside as outside: files keep their owners and nothing maps to a new id.
  if (auto ok = write_file("/proc/self/setgroups", "deny"); !ok) {
    return ok;
  }
  // An unprivileged process may write gid_map only once setgroups is denied, so that write comes
  // first. For uid 1000 the line reads "1000 1000 1": the id inside, the id outside and a range of
  // one.
  if (auto ok = write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
      !ok) {
    return ok;
  }
  if (auto ok = write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
      !ok) {
    return ok;
  }
  // The copied mount tree can still be tied to the one it came from; making it private recursively
  // stops mount changes from passing between them.
  mount_attr attr{};
  attr.propagation = MS_PRIVATE;
  if (sys::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, attr) != 0) {
    return failure("cannot make the mounts private");
  }
  return {};
}

// The session keyring is inherited, and with it possession of every key the person's session
// holds; the program starts a new, empty one. (The user keyrings already belong to the new user
// namespace.)
std::expected<void, std::string> join_own_session_keyring() {
  constexpr long kJoinSessionKeyring = 1;  // KEYCTL_JOIN_SESSION_KEYRING
  // ENOSYS is let through, the answer of a kernel built without keyrings.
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
    // The range covers both 32-bit words; EINVAL is the answer for a number the running kernel
    // does not know.
    for (unsigned long cap = 0; cap <= 63; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        return failure("cannot drop the capability bounding set");
      }
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return failure("cannot clear the ambient capabilities");
  }
  // The zeroed data empties the effective, permitted and inheritable sets at once. This has to
  // follow the block above, since the security bits and the bounding set can be changed only with
  // CAP_SETPCAP.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (::syscall(SYS_capset, &header, data.data()) != 0) {
    return failure("cannot drop the capabilities");
  }
  return {};
}

// Adds one half of the plan's rules: confine has this run once before the mounts and once after,
// and in_own_view decides which pass a rule belongs to. The descriptor merely names the file to
// the kernel and can close after each turn.
std::expected<void, std::string> add_rules(const UniqueFd& ruleset, const Plan& plan, bool in_own_view) {
  for (const LandlockRule& rule : plan.rules) {
    if (rule.in_own_view != in_own_view) {
      continue;
    }
    auto fd = sys::open_planned(rule.path, rule.directory);
    if (!fd) {
      if (rule.may_vanish) {
        continue;  // gone or replaced since it was listed: it stays unreadable
      }
      return std::unexpected(fd.error());
    }
    const ll::PathBeneathAttr attr{.allowed_access = rule.access, .parent_fd = fd->get()};
    if (sys::landlock_add_rule(ruleset.get(), attr) != 0 && !rule.may_vanish) {
      return failure("cannot add the Landlock rule for " + rule.path);
    }
  }
  return {};
}

// The rules reach the files as they are before any mount: a bind keeps the inode, so a grant
// holds wherever the file is seen, and nothing hidden by a mask can be granted by mistake.
std::expected<UniqueFd, std::string> make_ruleset(const Plan& plan) {
  // Rights named as handled are denied unless a rule grants them; a zero network field leaves TCP
  // to the network namespace. A kernel that knows a shorter struct accepts this size as long as
  // the extra bytes are zero, so a nonzero scoped needs ABI 6.
  ll::RulesetAttr attr{.handled_access_fs = plan.handled_fs, .handled_access_net = 0, .scoped = plan.scoped};
  UniqueFd ruleset(sys::landlock_create_ruleset(&attr, sizeof attr, 0));
  if (!ruleset) {
    return failure("cannot make the Landlock ruleset");
  }
  if (auto ok = add_rules(ruleset, plan, false); !ok) {
    return std::unexpected(ok.error());
  }
  return ruleset;
}

// no_new_privs comes first because the kernel demands it, or CAP_SYS_ADMIN, before a process may
// enter a Landlock domain or install a seccomp filter, and the capabilities are gone by now.
std::expected<void, std::string> restrict_self(const UniqueFd& ruleset) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failure("cannot set no_new_privs");
  }
  if (sys::landlock_restrict_self(ruleset.get()) != 0) {
    return failure("cannot enter the Landlock domain");
  }
  return {};
}

// Reads the sets back from the kernel instead of relying on the drop having worked. The ambient
// set needs no check, as it cannot hold what permitted and inheritable lack. confine calls this
// after the filter is installed, so the filter must let capget through.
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

// The account's runtime folder, and the one the environment names when that is another.
std::vector<std::string> runtime_folders() {
  std::vector<std::string> folders = {"/run/user/" + std::to_string(::getuid())};
  // A relative value is ignored. Normalising turns /run/a/../b/ into /run/b/, and the trailing
  // slash is then removed; a bare "/" is left out, since it would make the whole file system a
  // runtime folder.
  if (const char* named = std::getenv("XDG_RUNTIME_DIR"); named != nullptr && named[0] == '/') {
    const std::string path = std::filesystem::path(named).lexically_normal().string();
    if (path != folders.front() && path != "/") {
      folders.push_back(path.ends_with('/') ? path.substr(0, path.size() - 1) : path);
    }
  }
  return folders;
}

}  // namespace

int landlock_abi_version() {
  // With a null attribute, size 0 and this flag, the call returns the version number and makes no
  // ruleset.
  const int abi = sys::landlock_create_ruleset(nullptr, 0, ll::kCreateRulesetVersion);
  return abi < 0 ? 0 : abi;
}

// A name with a slash is returned unchanged and unchecked, so a missing file shows up when it is
// executed. Otherwise the PATH folders are tried in order, and an empty result means that none
// matched.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH element means the working folder: "/a::/b" tries /a/NAME, ./NAME and /b/NAME.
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
  // The three functions run when the planner calls them, while the interpreter and the runtime
  // folders are worked out here, before confinement changes what the process sees.
  return System{.inspect = inspect_path,
                .list = list_dir,
                .find_git_entries = find_git,
                .interpreter = program.empty() ? std::string() : elf_interpreter(program),
                .runtime_folders = runtime_folders()};
}

std::expected<void, std::string> confine(const Plan& plan) {
  const int abi = landlock_abi_version();
  if (abi == 0) {
    return std::unexpected("Landlock is not available on this kernel");
  }
  // An older ABI is refused outright, because enforcing a part of the profile would leave the rest
  // open unnoticed.
  if (abi < plan.min_abi) {
    return std::unexpected("this kernel's Landlock ABI " + std::to_string(abi) +
                           " cannot enforce the profile; ABI " + std::to_string(plan.min_abi) + " is needed");
  }
  // Kept as text from before the mounts: the process still holds the old folder itself, and going
  // back by path is what leads through the new mounts.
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
  auto ruleset = make_ruleset(plan);
  if (!ruleset) {
    return std::unexpected(ruleset.error());
  }
  // Has to come before the capabilities are dropped and the Landlock domain is entered: mounting
  // needs CAP_SYS_ADMIN, and a process restricted in its file access by Landlock may not change
  // mounts.
  if (auto ok = apply_mounts(plan); !ok) {
    return ok;
  }
  // These paths are opened only now, so they lead to what the new mounts show there.
  if (auto ok = add_rules(*ruleset, plan, true); !ok) {
    return ok;
  }
  // The working folder is looked up again, so a mask over it takes effect.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
    return failure("cannot enter the working folder " + cwd + " in the sandbox");
  }
  if (auto ok = drop_capabilities(); !ok) {
    return ok;
  }
  if (auto ok = restrict_self(*ruleset); !ok) {
    return ok;
  }
  // The network flag is used a second time because a network namespace does not cut off Unix
  // sockets that are reached by a path. Installed after the other steps, the filter has no say
  // over the system calls they make.
  if (auto ok = install_filter({.deny_local_sockets = plan.deny_network, .deny_exec_memfd = plan.restrict_exec});
      !ok) {
    return ok;
  }
  return check_no_capabilities();
}

}  // namespace quorvel::platform::sandbox
