// Strict JSON: a reader that accepts exactly one value, a tree that keeps every member as
// written, declarative records read from and written to compact JSON.
//
// Reading rules (the model for every record of the system):
// - the text is exactly one JSON value; only blank, tab, line feed and carriage return may
//   surround it (no byte order mark, no comments, nothing after the value);
// - arrays and objects nest at most `max_depth` levels (the outermost value is level 1);
// - strings must be valid UTF-8 after unescaping; lone surrogate escapes are an error unless
//   `lone_surrogates_to_replacement` turns each into U+FFFD;
// - integers beyond 64 bits, fractions and exponents are numbers, not integers, and so is "-0";
// - the tree keeps repeated keys; records refuse them, maps keep the last one.
//
// A record lists its fields once, in declared order, in a static `json_record()`:
//
//   struct Grant {
//     std::string path;
//     bool write = false;
//     static constexpr auto json_record() {
//       return base::json_record(base::field("path", &Grant::path), base::field("write", &Grant::write));
//     }
//   };
//   auto grant = base::read_json<Grant>(text);   // std::expected<Grant, JsonError>
//   std::string out = base::write_json(*grant);  // {"path":"/a","write":true}
//
// It is read from an object with exactly its field names (each at most once, no unknown key
// unless the record skips them) or from an array of the values in declared order, where
// trailing `optional_field`s may be left off. An absent optional field keeps the value the
// struct's default member initializer gave it. std::optional members accept null.
//
// Writing is compact (no white space), records in declared order, maps in ascending byte order
// of their keys, strings with the standard escapes and other characters as UTF-8. Invalid UTF-8
// in a string is written with U+FFFD in place of each maximal ill-formed subpart; writing never
// fails. Generic nlohmann values live in base/json_value.hpp.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::base {

// What went wrong and where: "byte 17" for syntax errors, a path such as "$.grants[1].write"
// for values of the wrong shape.
struct JsonError {
  std::string message;
  std::string where;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// "message at where".
[[nodiscard]] std::string display(const JsonError& error);

using JsonStatus = std::expected<void, JsonError>;

inline constexpr std::size_t kJsonMaxDepth = 127;

struct JsonReadOptions {
  std::size_t max_depth = kJsonMaxDepth;
  // Peers that cut UTF-16 texts may send half a surrogate pair as an escape.
  bool lone_surrogates_to_replacement = false;
};

struct JsonMember;

// A parsed value with every object member in the order written, repeated keys included.
// Non-negative integers are `std::uint64_t`, negative ones `std::int64_t`.
struct JsonNode {
  using Array = std::vector<JsonNode>;
  using Object = std::vector<JsonMember>;
  using Value =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

  Value value;

  [[nodiscard]] bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(value); }
  template <class T>
  [[nodiscard]] T* get() noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  // The value of the last member named `key` of an object; nullptr otherwise.
  [[nodiscard]] const JsonNode* find(std::string_view key) const noexcept;
  [[nodiscard]] JsonNode* find(std::string_view key) noexcept;

  // Defined below: comparing members needs the complete type.
  friend bool operator==(const JsonNode& a, const JsonNode& b);
};

struct JsonMember {
  std::string key;
  JsonNode value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline bool operator==(const JsonNode& a, const JsonNode& b) { return a.value == b.value; }

// "null", "a boolean", "an integer", "a number", "a text", "an array", "an object".
[[nodiscard]] std::string_view json_kind_name(const JsonNode& node) noexcept;

[[nodiscard]] std::expected<JsonNode, JsonError> parse_json(std::string_view text,
                                                            const JsonReadOptions& options = {});

// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Records.

template <class Owner, class Member>
struct JsonField {
  std::string_view name;
  Member Owner::*member;
  bool required = true;
  bool omit_when_absent = false;

  // When writing, an empty std::optional leaves the key out instead of writing null.
  [[nodiscard]] constexpr JsonField omitted_when_absent() const {
    JsonField copy = *this;
    copy.omit_when_absent = true;
    return copy;
  }
};

// A field that must be present (it may still be null when its type is a std::optional).
template <class Owner, class Member>
[[nodiscard]] constexpr JsonField<Owner, Member> field(std::string_view name, Member Owner::*member) {
  return {name, member, true, false};
}

// A field that may be absent; it then keeps the struct's default.
template <class Owner, class Member>
[[nodiscard]] constexpr JsonField<Owner, Member> optional_field(std::string_view name,
                                                                Member Owner::*member) {
  return {name, member, false, false};
}

template <class... Fields>
struct JsonRecordFields {
  std::tuple<Fields...> fields;
  bool skip_unknown_keys = false;

  // Keys that are not fields are read (they must be well-formed) and ignored.
  [[nodiscard]] constexpr JsonRecordFields skipping_unknown_keys() const {
    JsonRecordFields copy = *this;
    copy.skip_unknown_keys = true;
    return copy;
  }
};

template <class... Fields>
[[nodiscard]] constexpr JsonRecordFields<Fields...> json_record(Fields... fields) {
  return {std::tuple<Fields...>(fields...), false};
}

template <class T>
concept JsonRecord = requires {
  T::json_record();
};

// Reading and writing of one C++ type. Specialise it for a type of your own (an enum read from
// a text, say); the built-in ones cover std::string, bool, integers, double, std::optional,
// std::vector, std::map with text keys, records and JsonNode itself.
template <class T>
struct JsonCodec;

namespace detail {

[[nodiscard]] JsonError json_type_error(std::string_view expected, const JsonNode& found);
[[nodiscard]] JsonError json_error_here(std::string message);
// Puts ".name" or "[index]" in front of the error's place as the error travels outwards.
[[nodiscard]] JsonError json_error_in_key(JsonError error, std::string_view key);
[[nodiscard]] JsonError json_error_in_index(JsonError error, std::size_t index);
[[nodiscard]] JsonError json_error_at_root(JsonError error);
void append_json_double(std::string& out, double value);

template <class T>
JsonStatus read_value(JsonNode& node, T& out) {
  return JsonCodec<T>::read(node, out);
}

template <class T>
void write_value(std::string& out, const T& value) {
  JsonCodec<T>::write(out, value);
}

template <class Record, class F, std::size_t... I>
constexpr void for_each_field(const Record& record, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(record.fields), I), ...);
}

template <class... Fields, class F>
constexpr void for_each_field(const JsonRecordFields<Fields...>& record, F&& f) {
  for_each_field(record, std::forward<F>(f), std::index_sequence_for<Fields...>{});
}

template <class... Fields>
constexpr bool field_names_unique(const JsonRecordFields<Fields...>& record) {
  std::array<std::string_view, sizeof...(Fields)> names{};
  for_each_field(record, [&names](const auto& f, std::size_t i) { names[i] = f.name; });
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <JsonRecord T>
struct JsonCodec<T> {
  static JsonStatus read(JsonNode& node, T& out) {
    static constexpr auto record = T::json_record();
    static_assert(detail::field_names_unique(record), "two fields of the record share a name");
    constexpr std::size_t count = std::tuple_size_v<decltype(record.fields)>;

    if (auto* members = node.get<JsonNode::Object>()) {
      std::array<bool, count> seen{};
      for (auto& [key, value] : *members) {
        bool matched = false;
        JsonStatus status;
        detail::for_each_field(record, [&](const auto& f, std::size_t i) {
          if (matched || f.name != key) return;
          matched = true;
          if (seen[i]) {
            status = std::unexpected(
                detail::json_error_in_key(detail::json_error_here("the key is given twice"), key));
            return;
          }
          seen[i] = true;
          status = detail::read_value(value, out.*(f.member));
          if (!status) status = std::unexpected(detail::json_error_in_key(std::move(status).error(), key));
        });
        if (!matched && !record.skip_unknown_keys) {
          return std::unexpected(detail::json_error_in_key(detail::json_error_here("unknown key"), key));
        }
        if (!status) return status;
      }
      JsonStatus missing;
      detail::for_each_field(record, [&](const auto& f, std::size_t i) {
        if (missing && f.required && !seen[i]) {
          missing = std::unexpected(
              detail::json_error_in_key(detail::json_error_here("a required key is missing"), f.name));
        }
      });
      return missing;
    }

    if (auto* elements = node.get<JsonNode::Array>()) {
      if (elements->size() > count) {
        return std::unexpected(detail::json_error_here("the array has " + std::to_string(elements->size()) +
                                                       " elements, more than the " + std::to_string(count) +
                                                       " fields"));
      }
      JsonStatus status;
      detail::for_each_field(record, [&](const auto& f, std::size_t i) {
        if (!status) return;
        if (i < elements->size()) {
          status = detail::read_value((*elements)[i], out.*(f.member));
          if (!status) status = std::unexpected(detail::json_error_in_index(std::move(status).error(), i));
        } else if (f.required) {
          status = std::unexpected(
              detail::json_error_in_index(detail::json_error_here("a required element is missing"), i));
        }
      });
      return status;
    }

    return std::unexpected(detail::json_type_error("an object or an array", node));
  }

  static void write(std::string& out, const T& value) {
    static constexpr auto record = T::json_record();
    out += '{';
    bool first = true;
    detail::for_each_field(record, [&](const auto& f, std::size_t) {
      const auto& member = value.*(f.member);
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (detail::is_optional<M>::value) {
        if (f.omit_when_absent && !member.has_value()) return;
      }
      if (!first) out += ',';
      first = false;
      append_json_string(out, f.name);
      out += ':';
      detail::write_value(out, member);
    });
    out += '}';
  }
};

template <>
struct JsonCodec<std::string> {
  static JsonStatus read(JsonNode& node, std::string& out) {
    auto* text = node.get<std::string>();
    if (text == nullptr) return std::unexpected(detail::json_type_error("a text", node));
    out = std::move(*text);
    return {};
  }
  static void write(std::string& out, const std::string& value) { append_json_string(out, value); }
};

template <>
struct JsonCodec<bool> {
  static JsonStatus read(JsonNode& node, bool& out) {
    auto* flag = node.get<bool>();
    if (flag == nullptr) return std::unexpected(detail::json_type_error("true or false", node));
    out = *flag;
    return {};
  }
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
};

// Integers: only integer tokens, within the type's range (1.0, -0 and 1e2 are numbers).
template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) struct JsonCodec<T> {
  static JsonStatus read(JsonNode& node, T& out) {
    if (const auto* u = node.get<std::uint64_t>(); u != nullptr && std::in_range<T>(*u)) {
      out = static_cast<T>(*u);
      return {};
    }
    if (const auto* i = node.get<std::int64_t>(); i != nullptr && std::in_range<T>(*i)) {
      out = static_cast<T>(*i);
      return {};
    }
    return std::unexpected(detail::json_type_error("an integer from " +
                                                       std::to_string(std::numeric_limits<T>::min()) +
                                                       " to " + std::to_string(std::numeric_limits<T>::max()),
                                                   node));
  }
  static void write(std::string& out, T value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
};

// Any JSON number. Written in the shortest form that reads back the same: "600.0", "0.25",
// "1e21", "2.5e-8"; a value that is not finite is written as null.
template <>
struct JsonCodec<double> {
  static JsonStatus read(JsonNode& node, double& out) {
    if (const auto* d = node.get<double>()) {
      out = *d;
    } else if (const auto* u = node.get<std::uint64_t>()) {
      out = static_cast<double>(*u);
    } else if (const auto* i = node.get<std::int64_t>()) {
      out = static_cast<double>(*i);
    } else {
      return std::unexpected(detail::json_type_error("a number", node));
    }
    return {};
  }
  static void write(std::string& out, double value) { detail::append_json_double(out, value); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonStatus read(JsonNode& node, std::optional<T>& out) {
    if (node.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto status = detail::read_value(node, value); !status) return status;
    out = std::move(value);
    return {};
  }
  static void write(std::string& out, const std::optional<T>& value) {
    if (value.has_value()) {
      detail::write_value(out, *value);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonStatus read(JsonNode& node, std::vector<T>& out) {
    auto* elements = node.get<JsonNode::Array>();
    if (elements == nullptr) return std::unexpected(detail::json_type_error("an array", node));
    out.clear();
    out.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
      T value{};
      if (auto status = detail::read_value((*elements)[i], value); !status) {
        return std::unexpected(detail::json_error_in_index(std::move(status).error(), i));
      }
      out.push_back(std::move(value));
    }
    return {};
  }
  static void write(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      detail::write_value(out, value[i]);
    }
    out += ']';
  }
};

// A map from text: an object whose repeated keys replace the earlier value. std::map orders
// its keys by byte, so the map is also written in ascending byte order.
template <class T, class Compare>
struct JsonCodec<std::map<std::string, T, Compare>> {
  using Map = std::map<std::string, T, Compare>;
  static JsonStatus read(JsonNode& node, Map& out) {
    auto* members = node.get<JsonNode::Object>();
    if (members == nullptr) return std::unexpected(detail::json_type_error("an object", node));
    out.clear();
    for (auto& [key, element] : *members) {
      T value{};
      if (auto status = detail::read_value(element, value); !status) {
        return std::unexpected(detail::json_error_in_key(std::move(status).error(), key));
      }
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  }
  static void write(std::string& out, const Map& value) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      detail::write_value(out, element);
    }
    out += '}';
  }
};

// Enumerations written as one of a fixed set of texts, compared exactly on reading:
//   template <> struct base::JsonEnumTexts<Role> {
//     static constexpr std::pair<Role, std::string_view> values[] = {{Role::User, "user"}, ...};
//   };
template <class E>
struct JsonEnumTexts;

template <class E>
requires(std::is_enum_v<E>&& requires { JsonEnumTexts<E>::values; }) struct JsonCodec<E> {
  static JsonStatus read(JsonNode& node, E& out) {
    if (const auto* text = node.get<std::string>()) {
      for (const auto& [value, name] : JsonEnumTexts<E>::values) {
        if (name == *text) {
          out = value;
          return {};
        }
      }
    }
    std::string expected = "one of";
    for (const auto& [value, name] : JsonEnumTexts<E>::values) {
      expected += expected.size() == 6 ? " \"" : ", \"";
      expected += name;
      expected += '"';
    }
    return std::unexpected(detail::json_type_error(expected, node));
  }
  // A value without a text (which the table should not allow) is written as null.
  static void write(std::string& out, E value) {
    for (const auto& [candidate, name] : JsonEnumTexts<E>::values) {
      if (candidate == value) {
        append_json_string(out, name);
        return;
      }
    }
    out += "null";
  }
};

// Any value, kept as parsed (for a member read later, once its neighbours say how); written
// back with its members in their order.
template <>
struct JsonCodec<JsonNode> {
  static JsonStatus read(JsonNode& node, JsonNode& out) {
    out = std::move(node);
    return {};
  }
  static void write(std::string& out, const JsonNode& value);
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a value of type T from a parsed tree (which it may empty on the way).
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_json_node(JsonNode node) {
  T value{};
  if (auto status = detail::read_value(node, value); !status) {
    return std::unexpected(detail::json_error_at_root(std::move(status).error()));
  }
  return value;
}

// Parses `text` strictly and reads a value of type T from it.
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_json(std::string_view text,
                                                    const JsonReadOptions& options = {}) {
  auto node = parse_json(text, options);
  if (!node) return std::unexpected(std::move(node).error());
  return read_json_node<T>(std::move(*node));
}

// Compact JSON text of `value`.
template <class T>
[[nodiscard]] std::string write_json(const T& value) {
  std::string out;
  detail::write_value(out, value);
  return out;
}

}  // namespace quorvel::base
