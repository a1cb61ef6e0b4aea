// Links of the "quorvel" scheme mapped onto the chat origin, and the start page made from them.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "platform/shell/shell.hpp"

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

// The listener of the links the system delivers while the application runs: `payload` is the
// JSON array of their texts. The first link that maps is opened in window "main" (through the
// offline page while it shows), then the window comes to the front; in update-required mode it
// only comes to the front. A payload that is not an array of URLs does nothing at all.
void handle_deep_link_event(platform::shell::Shell& app, std::string_view chat_origin,
                            const std::atomic<bool>& update_required, std::string_view payload);

}  // namespace quorvel::app
