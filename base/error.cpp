/*
 * Builds EngineError values, prints them, and works out the kind of a provider's failure from its
 * text and HTTP status. The message is shortened once, when engine_error_new builds the error, so
 * display and debug print whatever is stored without a length check. Both printers take the kind
 * from error_kind_name; the wire names are a second table that has to be extended alongside it.
 * Classification searches lower-cased text for fixed phrases, and the order of its tests decides
 * mixed cases.
 */
#include "base/error.hpp"

#include <array>
#include <cstdio>

#include "base/text.hpp"

namespace quorvel::base {
namespace {

// Entries are matched as substrings of lower-cased text, so they must be lower case themselves. A
// size larger than the list would add empty views, and an empty view is found in every text.
constexpr std::array<std::string_view, 13> kUsagePhrases = {
    "usage limit",         "usage_limit",  "usagelimitexceeded",   "rate limit",
    "rate_limit",          "quota",        "limit reached",        "hit your limit",
    "resource_exhausted",  "too many requests", "insufficient credits", "insufficient_quota",
    "out of credits",
};

constexpr std::array<std::string_view, 10> kSignInPhrases = {
    "not logged in", "log in",          "login required",  "please run", "unauthorized",
    "authentication", "invalid api key", "invalid_api_key", "sign in",    "auth required",
};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::UsageLimit: return "UsageLimit";
    case ErrorKind::AuthRequired: return "AuthRequired";
    case ErrorKind::Unavailable: return "Unavailable";
    case ErrorKind::ToolDenied: return "ToolDenied";
    case ErrorKind::Sandbox: return "Sandbox";
    case ErrorKind::Protocol: return "Protocol";
    case ErrorKind::InvalidRequest: return "InvalidRequest";
  }
  // Reached only by a value outside the enumerators, which a cast can produce. With no default
  // label, compilers can warn when a new kind lacks a case.
  return "InvalidRequest";
}

std::string_view error_kind_wire_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::UsageLimit: return "usage_limit";
    case ErrorKind::AuthRequired: return "auth_required";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::ToolDenied: return "tool_denied";
    case ErrorKind::Sandbox: return "sandbox";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::InvalidRequest: return "invalid_request";
  }
  return "invalid_request";
}

EngineError engine_error_new(ErrorKind kind, std::string_view message) {
  return EngineError{kind, cut_at_char_boundary(std::string(message), kErrorMessageLimit)};
}

std::string display(const EngineError& error) {
  std::string out(error_kind_name(error.kind));
  out += ": ";
  out += error.message;
  return out;
}

std::string debug(const EngineError& error) {
  std::string out = "EngineError { kind: ";
  out += error_kind_name(error.kind);
  out += ", message: \"";
  for (const char ch : error.message) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test, so
    // UTF-8 text would be escaped byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::array<char, 12> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(c));
          out += buf.data();
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\" }";
  return out;
}

ErrorKind classify_provider_error(std::string_view text, std::optional<std::uint16_t> status) {
  const std::string lower = to_lower_unicode(text);
  if (status) {
    if (*status == 402 || *status == 429) return ErrorKind::UsageLimit;
    // Stands before the 401/403 test so that a 401 whose text speaks of a rate limit still counts
    // as UsageLimit.
    if (contains_any(lower, kUsagePhrases)) return ErrorKind::UsageLimit;
    if (*status == 401 || *status == 403) return ErrorKind::AuthRequired;
  } else if (contains_any(lower, kUsagePhrases)) {
    return ErrorKind::UsageLimit;
  }
  // Comes before the 5xx test: a 503 saying "not logged in" gives AuthRequired, while "bad
  // gateway" gives Unavailable.
  if (contains_any(lower, kSignInPhrases)) return ErrorKind::AuthRequired;
  if (status && *status >= 500) return ErrorKind::Unavailable;
  return ErrorKind::Protocol;
}

}  // namespace quorvel::base
