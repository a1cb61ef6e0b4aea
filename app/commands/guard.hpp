// Who may call the page commands, and how a failed command answers the page.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::app::commands {

inline constexpr std::string_view kUpdateRequired = "app update required";
inline constexpr std::string_view kForeignPage = "this page may not use the desktop app";

// The calling web view as the shell reports it; an empty URL means it could not be read.
struct Caller {
  std::string webview_label;
  std::string url;
};

// True exactly for an https URL on one of `hosts` (a domain, compared after the parser lower-cased
// it) with no user name, no password and no port other than the default one.
[[nodiscard]] bool is_https_url_on_hosts(std::string_view url, std::span<const std::string> hosts);

// Update-required mode first, then the web view "main" showing a page of the chat host.
[[nodiscard]] std::optional<base::EngineError> check_command_caller(const Caller& caller,
                                                                   const std::atomic<bool>& update_required,
                                                                   std::span<const std::string> chat_hosts);

// {"kind":...,"message":...}; a kind outside the known ones is sent as "invalid_request".
[[nodiscard]] std::string engine_error_to_json(const base::EngineError& error);

// An error with a fixed message, kept whole.
[[nodiscard]] base::EngineError engine_error_from_literal(base::ErrorKind kind, std::string_view text);

}  // namespace quorvel::app::commands
