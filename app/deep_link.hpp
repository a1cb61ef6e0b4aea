// Links of the "quorvel" scheme mapped onto the chat origin, and the start page made from them.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/url.hpp"

namespace quorvel::app {

inline constexpr std::string_view kOfflineScheme = "quorvel-offline";

// quorvel://chat/<path>?<query> onto the chat origin when the path is one of the chat's own
// pages; any other link of the scheme gives the origin's root page; other schemes give none.
[[nodiscard]] std::optional<base::Url> map_deep_link(const base::Url& link, std::string_view chat_origin);

// True when a "%" in the segment is not followed by two hexadecimal digits, or escapes a control
// character, "%", ".", "/" or "\".
[[nodiscard]] bool check_percent_escapes(std::string_view segment);

// quorvel-offline://localhost/retry, followed by the target's path (unless it is "/") and query.
[[nodiscard]] std::expected<base::Url, base::UrlError> build_offline_url(const std::optional<base::Url>& target);

}  // namespace quorvel::app
