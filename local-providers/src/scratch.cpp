/*
 * Makes private scratch folders, decides whether they may be deleted, and deletes them.
 * create_scratch_dir returns a ScratchDir armed for removal. Its release first runs
 * remove_scratch_tree, which walks the tree and disarms the object when the tree must stay; only a
 * folder still armed is then deleted. The armed flag thus carries the verdict from the check to
 * the deletion, and moving a ScratchDir hands that duty to the new owner.
 */
#include "scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace quorvel::providers {
namespace {

namespace stdfs = std::filesystem;
using base::ErrorKind;
using base::UniqueFd;

constexpr std::string_view kNamePrefix = "quorvel-turn-";
constexpr std::size_t kMaxEntries = 10'000;
constexpr int kMaxDepth = 64;

// Opens a folder below the scratch root without passing through any link on the way.
UniqueFd open_below(int root, const std::string& relative) {
  // openat2 refuses an empty path, so the root itself is duplicated; the caller can close the copy
  // and keep its own.
  if (relative.empty()) return UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW covers the last part of the path only; these flags refuse links in the parts before
  // it and any way out of root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  return UniqueFd(static_cast<int>(fd));
}

// ".git" in any letter case, followed by any number of dots and blanks.
bool looks_like_git(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // ".GIT. ." loses its last dot, the blank and the other dot, and the ".GIT" left compares equal.
  return base::to_lower_ascii(name) == ".git";
}

// The walk of the removal check: true when the tree may be removed.
bool tree_may_go(int root) {
  struct Pending {
    std::string relative;
    int depth;
  };
  // Folders wait on this list instead of in recursive calls, each opened anew from root by its
  // relative path, so one folder is open at a time besides root.
  std::vector<Pending> stack{{"", 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    UniqueFd fd = open_below(root, folder.relative);
    if (!fd) return false;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return false;
    // The stream owns the descriptor from here and closedir closes it; without the release it
    // would be closed twice.
    int dir_fd = fd.release();
    bool ok = true;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        ok = errno == 0;
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      // The 10,000th entry still passes and the next one refuses the tree. A link is examined
      // itself, so a link to a folder is counted but not entered.
      if (++seen > kMaxEntries || looks_like_git(name) ||
          ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        // The root has depth 0. A folder at depth 64 is still read and may hold files, but a
        // folder inside it refuses the tree.
        if (folder.depth >= kMaxDepth) {
          ok = false;
          break;
        }
        std::string child = folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
        stack.push_back({std::move(child), folder.depth + 1});
      }
    }
    ::closedir(dir);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Disarms the source, so that its destructor leaves the folder to the new owner.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : canonical_(std::move(other.canonical_)),
      made_(std::move(other.made_)),
      armed_(std::exchange(other.armed_, false)) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is released first, since its paths are overwritten next.
    release();
    canonical_ = std::move(other.canonical_);
    made_ = std::move(other.made_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ScratchDir::~ScratchDir() { release(); }

void ScratchDir::release() noexcept {
  (void)remove_scratch_tree(*this);
  // Still armed means the check above found no reason to keep the tree.
  if (armed_) (void)base::fs::remove_tree(made_);
  armed_ = false;
}

// The local object takes the folder over, and its destructor releases it before the call returns.
void drop_scratch_dir(ScratchDir&& scratch) { ScratchDir dropped(std::move(scratch)); }

base::Result<ScratchDir> create_scratch_dir(const stdfs::path& parent) {
  std::error_code error;
  // The application's roots lie in the private temporary base, which is made and checked at its
  // first use: start-up only placed them there.
  const stdfs::path base = parent.parent_path();
  // Comes before create_directories, which would otherwise make the base with default permissions.
  if (base::fs::is_temp_base_candidate(base) && !base::fs::make_private_dir(base)) {
    return base::fail(ErrorKind::Sandbox, "the scratch root cannot be created");
  }
  stdfs::create_directories(parent, error);
  if (error || !stdfs::is_directory(parent, error)) {
    return base::fail(ErrorKind::Sandbox, "the scratch root cannot be created");
  }
  stdfs::path root = parent;
  // An absolute root keeps the later removal independent of the working directory.
  if (!root.is_absolute()) {
    root = stdfs::current_path(error) / parent;
    if (error) return base::fail(ErrorKind::Sandbox, "the scratch directory cannot be created");
  }
  auto made = base::fs::make_unique_dir(root, kNamePrefix);
  if (!made) return base::fail(ErrorKind::Sandbox, "the scratch directory cannot be created");

  // No ScratchDir owns the folder yet, so each failure from here on has to remove it itself.
  auto give_up = [&](std::string_view message) {
    (void)base::fs::remove_tree(*made);
    return base::fail(ErrorKind::Sandbox, message);
  };
  if (::chmod(made->c_str(), 0700) != 0) return give_up("the scratch directory cannot be made private");
  struct stat st {};
  if (::stat(made->c_str(), &st) != 0) return give_up("the scratch directory vanished");
  // Reads the mode back, which catches a file system that accepts chmod without applying it.
  if ((st.st_mode & 0777) != 0700) return give_up("the scratch directory is not private");
  stdfs::path canonical = stdfs::canonical(*made, error);
  if (error) return give_up("the scratch directory vanished");
  return ScratchDir(std::move(canonical), std::move(*made));
}

std::optional<stdfs::path> remove_scratch_tree(ScratchDir& scratch) {
  if (!scratch.armed_) return std::nullopt;
  auto keep = [&] {
    scratch.armed_ = false;
    return std::optional(scratch.canonical_);
  };
  struct stat st {};
  // lstat, so that a link put in the folder's place is seen as a link and kept.
  if (::lstat(scratch.canonical_.c_str(), &st) != 0) {
    // The folder is gone already; the object stays armed.
    if (errno == ENOENT) return std::nullopt;
    return keep();
  }
  if (!S_ISDIR(st.st_mode)) return keep();
  UniqueFd root(::open(scratch.canonical_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root || !tree_may_go(root.get())) return keep();
  return std::nullopt;
}

base::Result<std::string> quote_sandbox_path(std::string_view path) {
  if (!base::is_valid_utf8(path)) return base::fail(ErrorKind::Sandbox, "a sandbox path is not UTF-8");
  auto refuse = [] { return base::fail(ErrorKind::Sandbox, "a sandbox path cannot be expressed safely"); };
  if (path.empty() || path.front() != '/') return refuse();
  if (base::has_control_character(path) || path.find_first_of("\"\\") != std::string_view::npos) return refuse();
  return "\"" + std::string(path) + "\"";
}

}  // namespace quorvel::providers
