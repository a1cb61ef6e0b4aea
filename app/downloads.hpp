// Downloads of window "main": only from the chat service, into the person's Downloads folder,
// under a cleaned name that stays in the folder, names no device, passes for no program and
// takes no existing file's place.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/url.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::app {

inline constexpr unsigned kDownloadNameTries = 1000;

// An https URL on the chat host, or a blob: URL made by a page of the chat host.
[[nodiscard]] bool is_allowed_download_url(const base::Url& url);

// The cleaned name of the proposed destination's last component in `folder`, the first of
// "name", "name (1)", ... "name (999)" that is free. The path returned has been created empty
// (exclusively, so two downloads never share it); the window shell writes the download into it.
[[nodiscard]] std::optional<std::filesystem::path> sanitize_download_name(const std::filesystem::path& folder,
                                                                         const std::filesystem::path& destination);

// "stem" (n = 0) or "stem (n)", with ".extension", in `folder`, reserved by creating it; none
// when something of that name exists (a dangling link included) or it cannot be created.
[[nodiscard]] std::optional<std::filesystem::path> pick_free_download_path(
    std::string_view stem, const std::filesystem::path& folder, std::optional<std::string_view> extension,
    unsigned n);

// The download handler of window "main": a requested download starts (true) only outside
// update-required mode, from the chat service, into the Downloads folder under a free cleaned
// name, which replaces the proposed destination.
[[nodiscard]] bool handle_download(platform::shell::Shell& app, const std::atomic<bool>& update_required,
                                   platform::shell::DownloadEvent& event);

}  // namespace quorvel::app
