// Looking into an opened folder: one folder's listing, the assistant's read of a file (with its
// hash) and the person's preview. Every path passes the path rules first; all of it is blocking
// file-system work for the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "workspace.hpp"
#include "workspace/agent/call.hpp"

namespace quorvel::workspace {

inline constexpr std::size_t kListingLimit = 500;
inline constexpr std::size_t kBinaryProbe = 8'192;
inline constexpr std::size_t kTextLimit = 262'144;
inline constexpr std::size_t kHashLimit = 1'048'576;
inline constexpr std::size_t kAssistantReadLimit = kHashLimit + 1;
inline constexpr std::size_t kPreviewReadLimit = kTextLimit + 1;

inline constexpr std::string_view kNotAFolder = "this is not a folder";
inline constexpr std::string_view kFolderUnreadable = "this folder cannot be read";
inline constexpr std::string_view kNotAFile = "this is not a file";
inline constexpr std::string_view kFileUnreadable = "this file cannot be read";
inline constexpr std::string_view kFileChanged = "this file changed while it was read";
inline constexpr std::string_view kHardLinked = "this file has other hard links and is not shown";

// The person's view of a file. A secret's content is never shown, only that it is there.
struct FilePreview {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string kind;  // "text", "binary" or "sensitive"
  std::optional<std::string> content;
  bool truncated = false;
  static constexpr auto json_record() {
    using T = FilePreview;
    return base::json_record(base::field("path", &T::path), base::field("size_bytes", &T::size_bytes),
                             base::field("kind", &T::kind), base::field("content", &T::content),
                             base::field("truncated", &T::truncated));
  }
};

struct OpenedFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

// The entries of one folder (at most 500, the first listable ones in reading order), folders first,
// each group by lower-cased name. Links are shown as what they point to when that lies inside.
[[nodiscard]] base::Result<FolderListing> list_folder(const OpenFolder& folder, std::string_view relative);

// The assistant's read: the first 256 KiB as text (cut after a line feed when longer), the hash
// of files up to 1 MiB. Secret names and private keys are refused.
[[nodiscard]] base::Result<FileRead> read_file_blocking(const OpenFolder& folder, std::string_view relative);

// The person's preview: like the assistant's read, without the hash, and a secret is reported as
// kind "sensitive" instead of refused.
[[nodiscard]] base::Result<FilePreview> read_folder_file(const OpenFolder& folder, std::string_view relative);

// Opens the regular file at `resolved` read-only, without following a final link and without
// blocking, and checks that `relative` still names that very file and that it has no other hard
// link.
[[nodiscard]] base::Result<OpenedFile> open_file_checked(const OpenFolder& folder, std::string_view relative,
                                                         const std::filesystem::path& resolved);

// Fails when `resolved` no longer names the file that `opened` describes, or that file has other
// hard links.
[[nodiscard]] base::Result<void> verify_same_file(const struct stat& opened, const std::filesystem::path& resolved);

// Up to `limit` bytes from the descriptor's position to its end; interrupted reads are retried.
[[nodiscard]] std::expected<std::string, std::error_code> read_limited(int fd, std::size_t limit);
// The same, appended to `bytes` until it holds `limit` bytes, so a caller can look at a file's
// beginning before it reads on, and keep one buffer for many files.
[[nodiscard]] std::expected<void, std::error_code> read_limited_into(int fd, std::size_t limit, std::string& bytes);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel::workspace
