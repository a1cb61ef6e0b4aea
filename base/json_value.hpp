// Generic JSON values (nlohmann), read with the strict rules of base/json.hpp and written by the
// same compact writer. `JsonValue` keeps object keys in ascending byte order, which is the order
// the system writes every object it builds as a map; records keep their declared order instead
// (base/json.hpp). Including this header also lets a record hold a JsonValue field.
#pragma once

#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::base {

using JsonValue = nlohmann::json;
using OrderedJsonValue = nlohmann::ordered_json;

// What a generic value does with a key repeated in one object. Records always refuse repeats;
// generic values keep the last one by default, as maps do and as the peers' own parsers do.
enum class DuplicateKeys : std::uint8_t { KeepLast, Reject };

[[nodiscard]] std::expected<JsonValue, JsonError> parse_json_value(
    std::string_view text, const JsonReadOptions& options = {},
    DuplicateKeys duplicates = DuplicateKeys::KeepLast);

[[nodiscard]] std::expected<JsonValue, JsonError> to_json_value(
    JsonNode node, DuplicateKeys duplicates = DuplicateKeys::KeepLast);
[[nodiscard]] JsonNode to_json_node(const JsonValue& value);

// Compact text: no white space, keys in the value's own order, invalid UTF-8 repaired with U+FFFD.
[[nodiscard]] std::string write_json_value(const JsonValue& value);
[[nodiscard]] std::string write_json_value(const OrderedJsonValue& value);

// The value at a path of object keys (as a JSON pointer "/a/b" names it), or nullptr when a step
// is missing or not an object.
[[nodiscard]] const JsonValue* json_find(const JsonValue& value, std::initializer_list<std::string_view> path);
// The text at that path, or nullptr when there is none or the value there is not a text.
[[nodiscard]] const std::string* json_find_text(const JsonValue& value, std::initializer_list<std::string_view> path);

// Reads a record (or any type with a JsonCodec) from a generic value.
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_json_value(const JsonValue& value) {
  return read_json_node<T>(to_json_node(value));
}

template <>
struct JsonCodec<JsonValue> {
  static JsonStatus read(JsonNode& node, JsonValue& out);
  static void write(std::string& out, const JsonValue& value);
};

}  // namespace quorvel::base
