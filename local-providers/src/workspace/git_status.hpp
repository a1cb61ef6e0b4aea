// An opened folder's git changes: the status read through the git runner and kept for a moment,
// one-letter marks for listed paths, and one file's diff for the file panel. Secret files may be
// listed as changed, but their changes are never shown.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace.hpp"
#include "workspace/git.hpp"

namespace quorvel::workspace {

inline constexpr std::size_t kGitStatusCap = 4'194'304;
inline constexpr std::size_t kMaxGitChanges = 1'000;
inline constexpr std::size_t kGitDiffCap = 262'144;

inline constexpr std::string_view kSecretChanges = "the changes of a secret file are not shown";
inline constexpr std::string_view kOneFileOnly = "only one file's changes are shown";
inline constexpr std::string_view kNoDiff = "git could not show this file's changes";

struct GitChange {
  std::string path;  // relative to the root, "/" at the end for an untracked folder
  std::string mark;  // "M", "A", "D", "R" or "?"
  bool sensitive = false;
  friend bool operator==(const GitChange&, const GitChange&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("path", &GitChange::path), base::field("mark", &GitChange::mark),
                             base::field("sensitive", &GitChange::sensitive));
  }
};

using GitChanges = std::shared_ptr<const std::vector<GitChange>>;

struct FileChanges {
  std::string path;
  std::string diff;  // invalid UTF-8 replaced
  bool truncated = false;
  static constexpr auto json_record() {
    return base::json_record(base::field("path", &FileChanges::path), base::field("diff", &FileChanges::diff),
                             base::field("truncated", &FileChanges::truncated));
  }
};

struct FolderChanges {
  bool git = false;
  std::vector<GitChange> changes;
  std::optional<FileChanges> file;
  static constexpr auto json_record() {
    return base::json_record(base::field("git", &FolderChanges::git), base::field("changes", &FolderChanges::changes),
                             base::field("file", &FolderChanges::file));
  }
};

// `git status --porcelain=v1 -z` output: at most 1,000 entries in git's order.
[[nodiscard]] std::vector<GitChange> parse_git_status(std::string_view output);

// The folder's change list, taken again once the last one is 2 whole seconds old; nothing when
// the folder has no usable repository. Concurrent callers for one folder wait for one run.
[[nodiscard]] GitChanges git_status(const OpenFolder& folder, const GitSetup& setup = system_git_setup());

// The mark of a listed path: its own entry's, "?" inside an untracked folder, "M" for a folder
// holding a change.
[[nodiscard]] std::optional<std::string> git_mark_for_path(const std::vector<GitChange>& changes,
                                                           std::string_view path, bool is_folder);

// Whether a diff's output covers the one file `path` and nothing else.
[[nodiscard]] bool diff_covers_only(std::string_view output, std::string_view path);

// The change list, and with a path that file's diff. Blocking.
[[nodiscard]] base::Result<FolderChanges> diff_folder_blocking(const OpenFolder& folder,
                                                               const std::optional<std::string>& path,
                                                               const GitSetup& setup = system_git_setup());

}  // namespace quorvel::workspace
