/*
 * Moves JSON between three forms: text, the JsonNode tree and nlohmann values. Reading runs
 * parse_json first and then to_json_value, which empties the tree as it builds the value and
 * applies the duplicate-key policy. Going back, to_json_node copies a value into a fresh tree,
 * while both write_json_value overloads and the codec append text straight from the value through
 * write_generic. The conversions call themselves once per nesting level, and a failure gains its
 * index or key at each level on its way out.
 */
#include "base/json_value.hpp"

#include <utility>

namespace quorvel::base {
namespace {

// A template because JsonValue and OrderedJsonValue are distinct types with the same interface.
// Every level appends to the one string, so nested values need no temporary texts.
template <class Json>
void write_generic(std::string& out, const Json& value) {
  switch (value.type()) {
    // Discarded and binary values have no JSON form, so they are written as null, the same choice
    // to_json_node makes.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      detail::write_value(out, value.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      detail::write_value(out, value.template get<std::int64_t>());
      return;
    // Kept apart from the signed case because 18446744073709551615 fits only in the unsigned type.
    case nlohmann::json::value_t::number_unsigned:
      detail::write_value(out, value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      detail::write_value(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      // The comma goes before every element but the first, so an empty array gives "[]" and two
      // elements give "[1,2]".
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_generic(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write_generic(out, element);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// The result points into `value`, so it lasts only as long as that value stays alive and
// unchanged. An empty path returns the value itself, and a JSON null at the end of the path is a
// found value, not nullptr.
const JsonValue* json_find(const JsonValue& value, std::initializer_list<std::string_view> path) {
  const JsonValue* at = &value;
  for (std::string_view key : path) {
    // Steps are object keys only: with {"a":[5]}, the path {"a","0"} ends here with nullptr
    // because an array is not indexed.
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

const std::string* json_find_text(const JsonValue& value, std::initializer_list<std::string_view> path) {
  const JsonValue* found = json_find(value, path);
  // An empty text still yields a non-null pointer, so callers can tell it from a missing one.
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Takes the tree by value and moves texts and children out of it. The policy is passed down
// explicitly, since relying on the default argument would drop Reject below the top level.
std::expected<JsonValue, JsonError> to_json_value(JsonNode node, DuplicateKeys duplicates) {
  return std::visit(
      [duplicates](auto&& v) -> std::expected<JsonValue, JsonError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, JsonNode::Array>) {
          JsonValue array = JsonValue::array();
          for (std::size_t i = 0; i < v.size(); ++i) {
            auto element = to_json_value(std::move(v[i]), duplicates);
            // The index is added while the recursion unwinds, so the innermost step is attached
            // first and the outer ones follow.
            if (!element) return std::unexpected(detail::json_error_in_index(std::move(element).error(), i));
            array.push_back(std::move(*element));
          }
          return array;
        } else if constexpr (std::is_same_v<V, JsonNode::Object>) {
          JsonValue object = JsonValue::object();
          for (auto& [key, member] : v) {
            auto element = to_json_value(std::move(member), duplicates);
            if (!element) return std::unexpected(detail::json_error_in_key(std::move(element).error(), key));
            // Assigning over an existing key makes the last one win: {"a":1,"a":2} ends with 2 and
            // `inserted` false. The key is copied, not moved, because the error below still needs
            // it.
            auto [it, inserted] =
                object.get_ref<JsonValue::object_t&>().insert_or_assign(key, std::move(*element));
            // The earlier value is already overwritten here, which does not matter because the
            // whole object is dropped with the error.
            if (!inserted && duplicates == DuplicateKeys::Reject) {
              return std::unexpected(
                  detail::json_error_in_key(detail::json_error_here("the key is given twice"), key));
            }
          }
          return object;
        } else {
          // Scalars keep their exact type, so an unsigned integer in the tree stays unsigned in
          // the value.
          return JsonValue(std::move(v));
        }
      },
      std::move(node.value));
}

std::expected<JsonValue, JsonError> parse_json_value(std::string_view text, const JsonReadOptions& options,
                                                     DuplicateKeys duplicates) {
  auto node = parse_json(text, options);
  if (!node) return std::unexpected(std::move(node).error());
  auto value = to_json_value(std::move(*node), duplicates);
  // Only conversion errors are completed with the root here; parse errors are returned as they
  // came. With KeepLast the conversion raises no error of its own, so this branch serves Reject.
  if (!value) return std::unexpected(detail::json_error_at_root(std::move(value).error()));
  return value;
}

JsonNode to_json_node(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return JsonNode{value.get<bool>()};
    case JsonValue::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // Keep the tree's rule: non-negative integers are unsigned.
      if (i >= 0) return JsonNode{static_cast<std::uint64_t>(i)};
      // Only negative numbers get here: a signed 5 has already left as unsigned 5, while -5 stays
      // signed.
      return JsonNode{i};
    }
    case JsonValue::value_t::number_unsigned:
      return JsonNode{value.get<std::uint64_t>()};
    case JsonValue::value_t::number_float:
      return JsonNode{value.get<double>()};
    case JsonValue::value_t::string:
      return JsonNode{value.get<std::string>()};
    case JsonValue::value_t::array: {
      JsonNode::Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(to_json_node(element));
      return JsonNode{std::move(elements)};
    }
    case JsonValue::value_t::object: {
      JsonNode::Object members;
      members.reserve(value.size());
      for (const auto& [key, element] : value.items()) members.emplace_back(key, to_json_node(element));
      return JsonNode{std::move(members)};
    }
    // All three leave the switch and become a null node.
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary:
      break;
  }
  return JsonNode{nullptr};
}

std::string write_json_value(const JsonValue& value) {
  std::string out;
  write_generic(out, value);
  return out;
}

std::string write_json_value(const OrderedJsonValue& value) {
  std::string out;
  write_generic(out, value);
  return out;
}

// `out` is assigned only on success, but `node` is emptied either way. The default policy applies,
// so a repeated key inside such a field keeps its last value.
JsonStatus JsonCodec<JsonValue>::read(JsonNode& node, JsonValue& out) {
  auto value = to_json_value(std::move(node));
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

void JsonCodec<JsonValue>::write(std::string& out, const JsonValue& value) { write_generic(out, value); }

}  // namespace quorvel::base
