/*
 * Picks and prepares the private temporary base, and reads files, resolves paths, makes unique
 * folders and removes trees with direct Linux calls. Checks are mostly made on an open descriptor,
 * so the object examined stays the same even if its name is given to something else meanwhile.
 * Choosing a base and making it are separate steps: temp_base_path only names a place, and
 * private_temp_base passes it through make_private_dir before handing it out. Failures travel as
 * error codes taken from errno, which has to be read before another call can change it.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fd.hpp"

namespace quorvel::base::fs {
namespace {

// Call it directly after the failing call. In a return statement it runs before the local
// descriptors are closed, so their close cannot replace errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

FsResult<void> check_private_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  // Only the nine permission bits are compared: 0700 passes, while 0750 and even the stricter 0500
  // are refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

FsResult<UniqueFd> open_dir_nofollow(int at, const char* name) {
  // O_NOFOLLOW covers only the last component of the name; links earlier in a longer path are
  // still followed.
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

// A usable candidate is set, absolute and private; anything else falls through to the next.
bool usable_base(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/' && check_private_dir(*value).has_value();
}

// Each thread keeps its own generator, so drawing names needs no lock.
std::mt19937_64& name_generator(bool reseed) {
  thread_local std::mt19937_64 generator;
  thread_local bool seeded = false;
  if (!seeded || reseed) {
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t seed = 0;
    if (crypto::random_bytes(bytes)) {
      for (auto b : bytes) seed = (seed << 8) | b;
    } else {
      seed = std::random_device{}();
    }
    generator.seed(seed);
    seeded = true;
  }
  return generator;
}

// Works relative to an open directory, so renaming a folder higher up does not redirect the
// removal. Each level keeps its descriptor open while its children are removed, so a deep tree
// uses one descriptor per level.
std::error_code remove_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dirfd, name, 0) == 0 ? std::error_code{} : last_error();
  }
  // If the folder was swapped for a link after the look above, this open fails instead of entering
  // the link's target.
  auto sub = open_dir_nofollow(dirfd, name);
  if (!sub) return sub.error();
  std::error_code first;
  // Names are collected before anything is unlinked: removing entries while a directory
  // stream is open may make it skip others.
  std::vector<std::string> names;
  {
    // The stream takes over its descriptor and closes it, so it gets a duplicate; the original is
    // still needed to remove the children.
    int listing = ::dup(sub->get());
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      first = last_error();
      if (listing >= 0) ::close(listing);
    } else {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared again before each call because storing a name may change it.
      errno = 0;
      while (const dirent* entry = ::readdir(dir)) {
        std::string_view entry_name(entry->d_name);
        if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
        errno = 0;
      }
      if (errno != 0) first = last_error();
      ::closedir(dir);
    }
  }
  for (const auto& child : names) {
    auto error = remove_at(sub->get(), child.c_str());
    if (error && !first) first = error;
  }
  // Tried even when a child failed. The earlier error is kept, so a "not empty" failure here does
  // not hide its cause.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && !first) first = last_error();
  return first;
}

}  // namespace

TempEnvironment TempEnvironment::from_process() {
  return {.tmpdir = env_value("TMPDIR"), .xdg_runtime_dir = env_value("XDG_RUNTIME_DIR")};
}

FsResult<void> check_private_dir(const path& dir) {
  auto fd = open_dir_nofollow(AT_FDCWD, dir.c_str());
  if (!fd) return std::unexpected(fd.error());
  return check_private_fd(fd->get());
}

path temp_base_path(const TempEnvironment& env) {
  if (usable_base(env.tmpdir)) return path(*env.tmpdir);
  if (usable_base(env.xdg_runtime_dir)) return path(*env.xdg_runtime_dir);
  const std::string own = "quorvel-" + std::to_string(::geteuid());
  if (env.tmpdir && env.tmpdir->starts_with('/')) {
    std::error_code ec;
    // For user 1000 and TMPDIR=/scratch this is /scratch/quorvel-1000. The status is taken without
    // following links, so a dangling link counts as present and then fails the private check.
    const path inside = path(*env.tmpdir) / own;
    // A TMPDIR that is missing, or holds someone else's folder of this name, is skipped.
    if (std::filesystem::is_directory(*env.tmpdir, ec) &&
        (!std::filesystem::exists(std::filesystem::symlink_status(inside, ec)) || check_private_dir(inside))) {
      return inside;
    }
  }
  // The last resort is returned unchecked; make_private_dir refuses it later if it belongs to
  // someone else.
  return path(env.shared_tmp) / own;
}

path temp_base_path() { return temp_base_path(TempEnvironment::from_process()); }

FsResult<void> make_private_dir(const path& dir) {
  // mkdir itself reports whether the folder is new, which leaves no gap between a look and the
  // creation. It makes only the last component, so a missing parent is an error.
  bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return std::unexpected(last_error());
  auto fd = open_dir_nofollow(AT_FDCWD, dir.c_str());
  if (!fd) return std::unexpected(fd.error());
  // A folder made just now may have lost bits to the umask; one found is taken only as it is,
  // since someone else may have put things in it while it was open to them.
  if (made && ::fchmod(fd->get(), 0700) != 0) return std::unexpected(last_error());
  // Runs for new folders too, since the name could have been replaced between mkdir and the open.
  return check_private_fd(fd->get());
}

FsResult<path> private_temp_base(const TempEnvironment& env) {
  path base = temp_base_path(env);
  if (auto ok = make_private_dir(base); !ok) return std::unexpected(ok.error());
  return base;
}

FsResult<path> private_temp_base() { return private_temp_base(TempEnvironment::from_process()); }

bool is_temp_base_candidate(const path& dir, const TempEnvironment& env) {
  const std::string own = "quorvel-" + std::to_string(::geteuid());
  // The comparison is on text alone, without touching the disk: /tmp/./quorvel-1000 matches
  // /tmp/quorvel-1000, but a link leading there does not.
  const path clean = dir.lexically_normal();
  const auto same = [&](const path& candidate) { return clean == candidate.lexically_normal(); };
  for (const auto& value : {env.tmpdir, env.xdg_runtime_dir}) {
    if (value && value->starts_with('/') && same(*value)) return true;
  }
  if (env.tmpdir && env.tmpdir->starts_with('/') && same(path(*env.tmpdir) / own)) return true;
  return same(path(env.shared_tmp) / own);
}

bool is_temp_base_candidate(const path& dir) { return is_temp_base_candidate(dir, TempEnvironment::from_process()); }

FsResult<std::string> read_regular_file(const path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string text;
  char buffer[16 * 1024];
  // Reads until end of file instead of relying on st_size, so a file that grows, or reports size 0
  // as many under /proc do, is still read whole.
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

FsResult<path> canonical_path(const path& p) {
  // A plain absolute path that reaches something without passing a link is its own canonical form.
  const std::string& text = p.native();
  // The fast path returns the input unchanged, so its spelling must already be canonical: /a//b,
  // /a/../b and /a/b/ are turned away, while the lone "/" is let through by the size test.
  const bool plain = text.starts_with('/') && text.find("/./") == std::string::npos &&
                     text.find("/../") == std::string::npos && !text.ends_with("/.") && !text.ends_with("/..") &&
                     text.find("//") == std::string::npos && (text.size() == 1 || !text.ends_with('/'));
  if (plain) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return p;
    }
    // These codes mean that a link was met or that openat2 cannot be used here, so the slower way
    // is tried. Others, such as a missing file, are final.
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }
  const UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) break;
    // readlink cuts long results silently, so a completely filled buffer may hold only part of the
    // path. A 256-byte result is therefore read again with 512 bytes.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      // Gone meanwhile ("... (deleted)"), or no /proc: the library's walk decides.
      if (target.starts_with('/') && !target.ends_with(" (deleted)")) return path(std::move(target));
      break;
    }
    target.resize(target.size() * 2);
  }
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return path(resolved.get());
}

FsResult<path> make_unique_dir(const path& parent, std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr int kTries = 65'536;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // The fourth try draws a fresh seed. Processes that share generator state, as after a fork,
    // would otherwise keep proposing the same names.
    auto& generator = name_generator(attempt == 3);
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(generator)]);
    path candidate = parent / name;
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    // Only a taken name is worth another try; a missing or unwritable parent would fail the same
    // way each time.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

FsResult<void> remove_tree(const path& target) {
  // A trailing slash leaves the filename empty, so /a/b/ is first reduced to /a/b.
  path trimmed = target.has_filename() ? target : target.parent_path();
  path parent = trimmed.parent_path();
  path name = trimmed.filename();
  // Refuses "/" as well, whose filename is empty, along with names that do not denote an entry of
  // the parent.
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A bare name has an empty parent and is looked up in the current directory. Links in the
  // parent's path are followed here; the no-follow rule starts at the target.
  UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(last_error());
  if (auto error = remove_at(parent_fd.get(), name.c_str())) return std::unexpected(error);
  return {};
}

}  // namespace quorvel::base::fs
