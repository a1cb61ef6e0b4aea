// The assistant's file changes: a whole-file write or one unique text replacement, prepared and
// checked before the person is asked, then checked again and committed. Every step below the
// folder's root is opened relative to its parent's descriptor without following a link, a new
// file is made exclusively and a replacement is written beside its target and renamed over it.
// All of it is blocking file-system work for the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "workspace.hpp"
#include "workspace/agent/call.hpp"
#include "workspace/prompts.hpp"

namespace quorvel::workspace {

inline constexpr std::size_t kWriteLimit = 524'288;
inline constexpr std::size_t kChangeLimit = 1'048'576;  // an existing file, and an edit's result

inline constexpr std::string_view kNameAFile = "name a file, not the folder itself";
inline constexpr std::string_view kWriteTooLong = "the content exceeds the write limit";
inline constexpr std::string_view kCreateWithBase = "this file does not exist; leave base_sha256 out to create it";
inline constexpr std::string_view kReplaceWithoutBase =
    "this file exists: read it and pass its sha256 as base_sha256 to replace it";
inline constexpr std::string_view kChangedSinceRead = "this file changed since the assistant read it; read it again";
inline constexpr std::string_view kTooLargeToChange = "this file is too large for the assistant to change";
inline constexpr std::string_view kNoSuchFile = "no such file";
inline constexpr std::string_view kBinaryEdit = "this file is binary; the assistant edits only text";
inline constexpr std::string_view kNotUtf8 = "this file is not UTF-8 text";
inline constexpr std::string_view kOldTextMissing = "old_text is not in the file";
inline constexpr std::string_view kOldTextRepeated = "old_text appears more than once; include more of the text around it";
inline constexpr std::string_view kFolderNotOpened = "the folder cannot be opened";
inline constexpr std::string_view kLinkOnPath =
    "a link, or a file in place of a folder, is on this path; the assistant changes files only through real folders";
inline constexpr std::string_view kParentNotOpened = "a folder on this path cannot be opened";
inline constexpr std::string_view kParentNotCreated = "a folder on this path cannot be created";
inline constexpr std::string_view kOtherHardLinks = "this file has other hard links; the assistant never changes it";
inline constexpr std::string_view kNotWritten = "the file could not be written";
inline constexpr std::string_view kAccessTurnedOff = "the person turned off the assistant's access to this folder";

// The refusal of a call whose grant was turned off (ToolDenied).
[[nodiscard]] base::EngineError access_turned_off();

// A checked change, from its preparation to its commit or refusal.
struct PreparedChange {
  std::string path;  // as the assistant gave it
  std::vector<std::string> parents;
  std::string name;
  std::string content;  // the whole new content
  bool create = false;  // the file did not exist when prepared
  std::optional<std::string> base_sha256;  // lower case; none when creating
  struct EditTexts {
    std::string old_text;
    std::string new_text;
  };
  std::optional<EditTexts> edit;  // what the dialog shows of an edit
};

// What the person is asked to confirm for the change.
[[nodiscard]] ApprovalChange approval_change(const PreparedChange& change);

struct WritePath {
  std::vector<std::string> parents;
  std::string name;
};
// The path rules, then the secrets filter on names, then a file name required.
[[nodiscard]] base::Result<WritePath> check_write_path(std::string_view path);

// The descriptor of the last parent folder, or none when a parent does not exist and may not be
// made. Made folders take mode 0755 less the creation mask.
[[nodiscard]] base::Result<std::optional<base::UniqueFd>> open_folder_chain(const std::filesystem::path& root,
                                                                           const std::vector<std::string>& parents,
                                                                           bool may_create);

struct CurrentFile {
  std::string bytes;  // at most kChangeLimit + 1
  mode_t mode = 0;    // the permission bits
};
// The regular file `name` in the folder, or none when there is no such name.
[[nodiscard]] base::Result<std::optional<CurrentFile>> open_file_in_folder(int folder_fd, std::string_view name);

// The file's content and mode, or none when it (or a parent folder) does not exist. Too large
// files and private keys are refused.
[[nodiscard]] base::Result<std::optional<CurrentFile>> open_existing_for_change(const std::filesystem::path& root,
                                                                               const std::vector<std::string>& parents,
                                                                               std::string_view name);

// The hash given, letters folded to lower case, must be that of `current`.
[[nodiscard]] base::Result<void> check_base_sha256(std::string_view current, std::string_view base_sha256);

[[nodiscard]] base::Result<PreparedChange> prepare_write_blocking(const OpenFolder& folder, const WriteInput& input);
[[nodiscard]] base::Result<PreparedChange> prepare_edit_blocking(const OpenFolder& folder, const EditInput& input);

// After the person confirmed: the grant is still on, the file is as prepared, then the write.
[[nodiscard]] base::Result<FileWritten> commit_change_blocking(const PreparedChange& change, const OpenFolder& folder,
                                                               const base::async::WatchSender<bool>& revoked);

// Creates `name` exclusively (mode 0644 less the creation mask), or replaces it through a
// temporary file in the same folder given `mode`, flushed and renamed over it. On failure nothing
// of the attempt is left.
[[nodiscard]] base::Result<void> write_file_atomically(int folder_fd, std::string_view name, std::string_view content,
                                                       mode_t mode, bool replace);

// The system calls relative to a folder descriptor; a name holding a NUL byte fails with EINVAL
// and no call. The error is the system's error number.
[[nodiscard]] std::expected<base::UniqueFd, int> openat_path(int folder_fd, std::string_view name, int flags,
                                                             mode_t mode = 0);
[[nodiscard]] std::expected<void, int> unlinkat_path(int folder_fd, std::string_view name, int flags = 0);
[[nodiscard]] std::expected<void, int> renameat_path(int folder_fd, std::string_view from, std::string_view to);

}  // namespace quorvel::workspace
