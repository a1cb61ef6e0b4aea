// The rules every path inside an opened folder passes: relative paths that stay in the folder
// (also through links), away from the repository's ".git" data and from device-like names, and the
// secrets filter on names and on file contents. All pure except `resolve_folder_path`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "workspace.hpp"

namespace quorvel::workspace {

inline constexpr std::string_view kPathNotAllowed = "this path is not allowed";
inline constexpr std::string_view kNoSuchPath = "no such file or folder";
inline constexpr std::string_view kPathLeadsOut = "this path leads out of the folder";
inline constexpr std::string_view kRepositoryFiles = "the repository's own files are not shown";
inline constexpr std::string_view kPathCannotBeShown = "this path cannot be shown";
inline constexpr std::string_view kSecretRefused = "this file holds a secret, which the assistant never reads or writes";
inline constexpr std::size_t kMaxRelativePath = 4'096;

// The secrets filter's refusal of an assistant's read or write (ToolDenied).
[[nodiscard]] base::EngineError secret_refusal();

// The components of a relative path ("" is the folder itself, no components). Refused with
// "this path is not allowed" when longer than 4,096 bytes, holding a control character, a
// backslash or a colon, or when a component is empty, "." or "..", ".git"-like or device-like.
[[nodiscard]] base::Result<std::vector<std::string>> split_relative_path(std::string_view text);

// The canonical path (every link followed) that the relative path names inside the folder.
[[nodiscard]] base::Result<std::filesystem::path> resolve_folder_path(const OpenFolder& folder,
                                                                      std::string_view relative);

// Fails when `path` does not lie in `root` (component by component, as bytes), or when a part of
// it below the root is ".git"-like or device-like.
[[nodiscard]] base::Result<void> check_inside_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

// `path` below `root` as "a/b" ("" for the root itself); none when it is not below the root or
// a part is not UTF-8.
[[nodiscard]] std::optional<std::string> relative_path_text(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

// ".git" in any ASCII case once trailing blanks and full stops are removed.
[[nodiscard]] bool is_git_dir_name(std::string_view name);
// A name that other file systems take for a device or a short alias: CON, aux.txt, COM1.log,
// FILE~12.TXT, or any name ending in a blank or a full stop.
[[nodiscard]] bool is_reserved_device_name(std::string_view name);
// The last "~" is followed by one or more digits and nothing else.
[[nodiscard]] bool has_short_name_suffix(std::string_view name);
// Begins with "COM" or "LPT" in any ASCII case.
[[nodiscard]] bool has_com_or_lpt_prefix(std::string_view name);
// A name (already decoded, U+FFFD marking bytes that were not UTF-8) that listings and searches
// may show.
[[nodiscard]] bool is_listable_name(std::string_view name);

// Names of files that hold credentials: .env and its variants, key files, key stores, Terraform
// state, and any name containing "secret", "credential" or "private_key" (any letter case).
[[nodiscard]] bool is_secret_name(std::string_view name);
// True when any "/"-separated part of the path is a secret name.
[[nodiscard]] bool path_has_secret_component(std::string_view path);
// True when the bytes hold a PEM or PGP private-key armour line.
[[nodiscard]] bool holds_private_key(std::string_view bytes);

}  // namespace quorvel::workspace
