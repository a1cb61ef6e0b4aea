// The one error value of the system's own components.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

enum class ErrorKind : std::uint8_t {
  UsageLimit = 0,
  AuthRequired = 1,
  Unavailable = 2,
  ToolDenied = 3,
  Sandbox = 4,
  Protocol = 5,
  InvalidRequest = 6,
};

// The CamelCase name ("UsageLimit"), as the display and debug forms write it.
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind) noexcept;
// The snake_case name ("usage_limit") other layers write into JSON.
[[nodiscard]] std::string_view error_kind_wire_name(ErrorKind kind) noexcept;

inline constexpr std::size_t kErrorMessageLimit = 400;

// What a part that this build does not hold yet answers (kind Unavailable).
inline constexpr std::string_view kNotInThisBuild = "this feature is not available in this build";

struct EngineError {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Builds an error with the message cut to 400 bytes at a character boundary.
[[nodiscard]] EngineError engine_error_new(ErrorKind kind, std::string_view message);

// "Kind: message".
[[nodiscard]] std::string display(const EngineError& error);
// EngineError { kind: Kind, message: "escaped message" }
[[nodiscard]] std::string debug(const EngineError& error);

// The kind of a provider's failure text, with the HTTP status when there is one.
[[nodiscard]] ErrorKind classify_provider_error(std::string_view text, std::optional<std::uint16_t> status);

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for `return std::unexpected(engine_error_new(kind, message))`.
[[nodiscard]] inline std::unexpected<EngineError> fail(ErrorKind kind, std::string_view message) {
  return std::unexpected(engine_error_new(kind, message));
}

}  // namespace quorvel::base
