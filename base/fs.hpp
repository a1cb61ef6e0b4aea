// File-system helpers every layer shares: the per-user private temporary base, uniquely
// named folders, and removal of a tree that never follows links.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::base::fs {

using std::filesystem::path;

template <class T>
using FsResult = std::expected<T, std::error_code>;

// The variables the temporary base is chosen from, so tests need not change the process's own.
struct TempEnvironment {
  std::optional<std::string> tmpdir;
  std::optional<std::string> xdg_runtime_dir;
  std::string shared_tmp = "/tmp";  // the system's shared temporary folder

  [[nodiscard]] static TempEnvironment from_process();
};

// Succeeds when `dir` is a directory (not a link) owned by this process's effective user
// with permission bits exactly 0700.
[[nodiscard]] FsResult<void> check_private_dir(const path& dir);

// Where the per-user private base for temporary roots (turn, terminal and agent scratch roots,
// browser profiles) lies. /tmp is shared between users, so a root there could be planted by
// someone else. The first usable of: TMPDIR when it is private; XDG_RUNTIME_DIR when it is
// private; a folder "quorvel-UID" inside TMPDIR when TMPDIR is a folder and that one is missing
// or private; "quorvel-UID" in the shared temporary folder. Makes nothing and never fails, so
// start-up can place the roots; the base is made and checked at its first use.
[[nodiscard]] path temp_base_path(const TempEnvironment& env);
[[nodiscard]] path temp_base_path();

// Makes `dir` mode 0700 when it is missing; an existing one is taken only as it is, when it passes
// `check_private_dir`.
[[nodiscard]] FsResult<void> make_private_dir(const path& dir);

// The base of `temp_base_path`, through `make_private_dir`.
[[nodiscard]] FsResult<path> private_temp_base(const TempEnvironment& env);
[[nodiscard]] FsResult<path> private_temp_base();

// Whether `dir` is one of the places `temp_base_path` may choose, whichever it chose: a root in
// one of them is the application's and needs its base private.
[[nodiscard]] bool is_temp_base_candidate(const path& dir, const TempEnvironment& env);
[[nodiscard]] bool is_temp_base_candidate(const path& dir);

// The whole content of a regular file. Opened without blocking (a FIFO in the file's place
// cannot hold the open up) and checked to be a regular file once opened, so nothing swapped in
// between a look and the open is read; anything else gives `invalid_argument`.
[[nodiscard]] FsResult<std::string> read_regular_file(const path& file);

// The canonical form of `p`, every link followed, as realpath gives it: the kernel walks the path
// once and names what it reached, where realpath looks up every prefix of the path again.
[[nodiscard]] FsResult<path> canonical_path(const path& p);

// Makes a new folder `prefix` + six random characters from A-Z, a-z and 0-9 inside `parent`,
// exclusively (it did not exist before), with mode 0777 subject to the umask. A taken name
// costs another try; after 65,536 taken names the error is `file_exists`.
[[nodiscard]] FsResult<path> make_unique_dir(const path& parent, std::string_view prefix);

// Removes `target` and everything below it. Links are removed, never followed, at every
// level, `target` itself included. Keeps going past entries it cannot remove and reports
// the first failure; a missing `target` gives `no_such_file_or_directory`.
[[nodiscard]] FsResult<void> remove_tree(const path& target);

}  // namespace quorvel::base::fs
