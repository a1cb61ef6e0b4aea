/*
 * Copies files and folders to a temporary place that other users of the machine can enter and
 * read. SharedTempDir owns such a folder and removes it at the end, and staged_for_others keeps
 * one for the whole process with a single copy per source. Permissions are set explicitly after
 * creation, because the umask and mkdtemp would otherwise leave them too narrow.
 */
#include "base/test_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "base/fd.hpp"

namespace quorvel::base::test {
namespace {

namespace stdfs = std::filesystem;

// `error` is built from errno by the callers, so nothing that may change errno should run between
// the failing call and that construction.
[[noreturn]] void give_up(const std::string& what, const std::error_code& error) {
  std::fprintf(stderr, "test staging: %s: %s\n", what.c_str(), error.message().c_str());
  std::abort();
}

// The configured temporary folder may be private to one user, in which case /tmp is used.
stdfs::path shared_parent() {
  std::error_code ec;
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (!ec && others_can_enter(tmp)) return tmp;
  return "/tmp";
}

// Written through descriptors closed on exec, so a child forked meanwhile by another thread
// holds no writer of a program that is about to run ("text file busy").
void copy_file_for_others(const stdfs::path& source, const stdfs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) give_up("cannot read " + source.string(), {errno, std::generic_category()});
  // The owner's execute bit decides for everyone: a 0700 source becomes 0755 and a 0600 source
  // becomes 0644.
  const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!in || !out) give_up("cannot copy " + source.string(), {errno, std::generic_category()});
  char buffer[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(in.get(), buffer, sizeof buffer)) > 0) {
    // write may accept fewer bytes than asked, so the rest is sent again from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t wrote = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (wrote < 0) give_up("cannot write " + target.string(), {errno, std::generic_category()});
      done += wrote;
    }
  }
  if (n < 0) give_up("cannot read " + source.string(), {errno, std::generic_category()});
  // The mode given to open is cut by the umask (0755 under 077 becomes 0700), so it is set again
  // here.
  if (::fchmod(out.get(), mode) != 0) give_up("cannot open " + target.string(), {errno, std::generic_category()});
}

// symlink_status does not follow links, so a link is copied as a link and a link to a folder is
// not descended into.
void copy_entry_for_others(const stdfs::path& source, const stdfs::path& target) {
  const auto status = stdfs::symlink_status(source);
  if (stdfs::is_symlink(status)) {
    stdfs::copy_symlink(source, target);
  } else if (stdfs::is_directory(status)) {
    stdfs::create_directory(target);
    stdfs::permissions(target, stdfs::perms(0755));
    for (const auto& entry : stdfs::directory_iterator(source)) {
      copy_entry_for_others(entry.path(), target / entry.path().filename());
    }
  } else {
    copy_file_for_others(source, target);
  }
}

stdfs::path copy_for_others(const stdfs::path& source, const stdfs::path& folder) {
  // A path with a trailing slash has no filename: "/a/b/" takes "b" from its parent path.
  const stdfs::path name = source.has_filename() ? source.filename() : source.parent_path().filename();
  const stdfs::path target = folder / name;
  std::error_code ignored;
  // An earlier copy has to go first, since O_EXCL refuses an existing file. Two sources with the
  // same name in one folder therefore replace each other.
  stdfs::remove_all(target, ignored);
  copy_entry_for_others(source, target);
  return target;
}

}  // namespace

bool others_can_enter(const stdfs::path& dir) {
  std::error_code ec;
  // Links are resolved first so the walk checks the real folders, from "/" downwards; one without
  // the execute bit for others blocks everything below it.
  const stdfs::path resolved = stdfs::canonical(dir, ec);
  if (ec) return false;
  stdfs::path walked;
  for (const auto& part : resolved) {
    walked /= part;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

SharedTempDir::SharedTempDir(std::string_view prefix) : owner_pid_(::getpid()) {
  std::string pattern = (shared_parent() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) give_up("cannot make " + pattern, {errno, std::generic_category()});
  path_ = stdfs::canonical(pattern);
  // mkdtemp creates the folder as 0700, which would shut other users out.
  stdfs::permissions(path_, stdfs::perms(0755));
}

SharedTempDir::~SharedTempDir() {
  // A forked child inherits this object, and its exit must not delete the folder its parent still
  // uses.
  if (::getpid() != owner_pid_) return;
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
}

stdfs::path SharedTempDir::stage(const stdfs::path& source) const { return copy_for_others(source, path_); }

// The lock is held during the copy, so threads asking for the same source wait and share one
// result. Later changes to the source are not picked up.
const std::string& staged_for_others(const stdfs::path& source) {
  static std::mutex mutex;
  static SharedTempDir shared("qv-staged-");
  // Node-based, so a returned reference stays valid while others are added.
  static std::map<stdfs::path, std::string> copies;
  std::lock_guard lock(mutex);
  // Different spellings such as "x/../y" and "y" share one entry; links are not resolved.
  const stdfs::path key = stdfs::absolute(source).lexically_normal();
  if (auto found = copies.find(key); found != copies.end()) return found->second;
  // One sub-folder per source keeps each copy's own name, even when two sources share it.
  const stdfs::path slot = shared.path() / std::to_string(copies.size());
  stdfs::create_directory(slot);
  stdfs::permissions(slot, stdfs::perms(0755));
  return copies.emplace(key, copy_for_others(source, slot).string()).first->second;
}

}  // namespace quorvel::base::test
