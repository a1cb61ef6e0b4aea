#include "base/json.hpp"

#include <cstring>

#include <cmath>
#include <new>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvel::base {
namespace {

// Builds a JsonNode tree from nlohmann's SAX events, counting nesting as it goes.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(JsonNode{nullptr}); }
  bool boolean(bool value) { return put(JsonNode{value}); }
  // The lexer hands out non-negative integers as unsigned, so a signed zero was written "-0":
  // a number, not an integer.
  bool number_integer(number_integer_t value) {
    return value == 0 ? put(JsonNode{-0.0}) : put(JsonNode{std::int64_t{value}});
  }
  bool number_unsigned(number_unsigned_t value) { return put(JsonNode{std::uint64_t{value}}); }
  bool number_float(number_float_t value, const string_t&) { return put(JsonNode{double{value}}); }
  bool string(string_t& value) { return put(JsonNode{std::move(value)}); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JsonNode{JsonNode::Object{}}); }
  bool key(string_t& value) {
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode{JsonNode::Array{}}); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view what = error.what();
    // Drop nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 3: " lead.
    if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    // `position` counts the bytes read, the offending one included; report its offset.
    error_ = JsonError{std::string(what), "byte " + std::to_string(position == 0 ? 0 : position - 1)};
    return false;
  }

  [[nodiscard]] std::optional<JsonError>& error() { return error_; }
  [[nodiscard]] JsonNode& root() { return root_; }

 private:
  // Places a finished value into the open container, or makes it the root.
  JsonNode* place(JsonNode&& node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    JsonNode& parent = *stack_.back();
    if (auto* members = parent.get<JsonNode::Object>()) {
      members->push_back(JsonMember{std::move(pending_key_), std::move(node)});
      pending_key_.clear();
      return &members->back().value;
    }
    if (auto* elements = parent.get<JsonNode::Array>()) {
      elements->push_back(std::move(node));
      return &elements->back();
    }
    return nullptr;  // only containers are ever on the stack
  }

  bool put(JsonNode&& node) {
    place(std::move(node));
    return true;
  }

  bool open(JsonNode&& node) {
    if (stack_.size() >= max_depth_) {
      error_ =
          JsonError{"arrays and objects nest more than " + std::to_string(max_depth_) + " levels deep", ""};
      return false;
    }
    // Pointers stay valid: a container is only appended to while it is the innermost one.
    stack_.push_back(place(std::move(node)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::optional<JsonError> error_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hex_value(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites every unpaired surrogate escape inside a string to "\uFFFD" (same length, so error
// positions stay true). Returns nothing when there is none. Malformed JSON is left for the
// parser to report.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    const int unit = escape_unit(text, i);
    if (unit < 0) {
      ++i;  // a short escape such as \" or \\: skip the escaped character
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(escape_unit(text, i + 6))) {
      i += 11;
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\uFFFD");
    }
    i += 5;
  }
  return out;
}

}  // namespace

std::string display(const JsonError& error) {
  return error.where.empty() ? error.message : error.message + " at " + error.where;
}

const JsonNode* JsonNode::find(std::string_view key) const noexcept {
  const auto* members = get<Object>();
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

JsonNode* JsonNode::find(std::string_view key) noexcept {
  return const_cast<JsonNode*>(std::as_const(*this).find(key));
}

std::string_view json_kind_name(const JsonNode& node) noexcept {
  constexpr std::string_view kNames[] = {"null",     "a boolean", "an integer", "an integer",
                                         "a number", "a text",    "an array",   "an object"};
  return kNames[node.value.index()];
}

std::expected<JsonNode, JsonError> parse_json(std::string_view text, const JsonReadOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError{"a byte order mark is not JSON", "byte 0"});
  // nlohmann's lexer takes a NUL byte for the end of input; no JSON text holds a raw one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonError{"a NUL byte is not JSON", "byte " + std::to_string(nul)});
  }
  std::optional<std::string> rewritten;
  if (options.lone_surrogates_to_replacement) {
    rewritten = replace_lone_surrogate_escapes(text);
    if (rewritten) text = *rewritten;
  }
  TreeBuilder builder(options.max_depth);
  try {
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                   nlohmann::json::input_format_t::json, true, false)) {
      if (builder.error()) return std::unexpected(std::move(*builder.error()));
      return std::unexpected(JsonError{"the text is not JSON", ""});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(JsonError{"the text is too large to read", ""});
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what(), ""});
  }
  return std::move(builder.root());
}

namespace {

std::uint64_t load_word(const char* at) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash, or, while the
// text's UTF-8 is unchecked, 0x80 or above. Exact for "any" (the lowest such byte is always
// flagged), which is all the caller asks.
bool word_needs_care(std::uint64_t word, bool utf8_checked) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
  const std::uint64_t high = utf8_checked ? 0 : word & kHigh;
  return (control | quote | backslash | high) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // The escape of each byte: 0 copies it as it is, 'u' writes \u00XX, others write \ and the letter.
  static constexpr auto kEscapes = [] {
    std::array<char, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
  }();
  static constexpr char kHex[] = "0123456789abcdef";

  std::string repaired;
  bool checked = false;  // whether the rest of `text` is known to be valid UTF-8
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes at a time past runs that need nothing (long answer texts are mostly such runs).
    while (i + 8 <= text.size() && !word_needs_care(load_word(text.data() + i), checked)) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && !checked) {
      // Checked once, at the first byte that is not ASCII, so ASCII texts take one pass.
      checked = true;
      if (!is_valid_utf8(text.substr(i))) {
        out.append(text, plain, i - plain);
        repaired = decode_utf8_lossy(text.substr(i));
        text = repaired;
        i = 0;
        plain = 0;
      }
      continue;
    }
    const char escape = kEscapes[c];
    ++i;
    if (escape == 0) continue;
    out.append(text, plain, i - 1 - plain);
    plain = i;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

void JsonCodec<JsonNode>::write(std::string& out, const JsonNode& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, JsonNode::Object>) {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            append_json_string(out, v[i].key);
            out += ':';
            write(out, v[i].value);
          }
          out += '}';
        } else {
          detail::write_value(out, v);
        }
      },
      value.value);
}

namespace detail {

JsonError json_type_error(std::string_view expected, const JsonNode& found) {
  std::string message = "expected ";
  message += expected;
  message += ", found ";
  message += json_kind_name(found);
  return JsonError{std::move(message), ""};
}

JsonError json_error_here(std::string message) { return JsonError{std::move(message), ""}; }

// Each writes its part first and appends the path so far: gcc 12 at -O3 takes an insert at the
// front (also the one inside "x" + string) for an overlapping copy (-Werror=restrict, a false
// positive of its string inlining).
namespace {
JsonError with_prefix(JsonError error, std::string where) {
  where += error.where;
  error.where = std::move(where);
  return error;
}
}  // namespace

JsonError json_error_in_key(JsonError error, std::string_view key) {
  std::string where = ".";
  where += key;
  return with_prefix(std::move(error), std::move(where));
}

JsonError json_error_in_index(JsonError error, std::size_t index) {
  std::string where = "[";
  where += std::to_string(index);
  where += ']';
  return with_prefix(std::move(error), std::move(where));
}

JsonError json_error_at_root(JsonError error) { return with_prefix(std::move(error), "$"); }

// The shortest digits that read back the same value, laid out the way the system's other JSON
// writers lay them out: plain decimals while the point falls within 16 digits of the start
// (always with a fraction part, "600.0"), "0.000012" down to five leading zeros, otherwise an
// exponent without "+" or padding ("1e21", "2.5e-8").
void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the "." after the first digit
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  // The value is 0.DIGITS times ten to the power of `point`.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

}  // namespace detail

}  // namespace quorvel::base
