// Strict reader, record reader and writers: nothing read may crash, and whatever is accepted
// must write back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"

namespace {

using namespace quorvel::base;

struct Grant {
  std::string path;
  bool write = false;
  static constexpr auto json_record() {
    return quorvel::base::json_record(field("path", &Grant::path), field("write", &Grant::write));
  }
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Sample {
  std::string name;
  std::vector<Grant> grants;
  std::optional<std::string> raw;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  double scale = 1.0;
  std::map<std::string, std::string> tags;
  bool flag = true;
  static constexpr auto json_record() {
    return quorvel::base::json_record(
        field("name", &Sample::name), field("grants", &Sample::grants), optional_field("raw", &Sample::raw),
        optional_field("count", &Sample::count), optional_field("offset", &Sample::offset),
        optional_field("scale", &Sample::scale), optional_field("tags", &Sample::tags),
        optional_field("flag", &Sample::flag));
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip_tree(const JsonNode& node) {
  const auto again = parse_json(write_json(node));
  check(again.has_value() && *again == node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const bool lenient : {false, true}) {
    auto node = parse_json(text, {.lone_surrogates_to_replacement = lenient});
    if (!node) continue;
    round_trip_tree(*node);

    if (auto value = to_json_value(*node, DuplicateKeys::KeepLast)) {
      const auto again = parse_json_value(write_json_value(*value));
      check(again.has_value() && *again == *value);
    }

    if (auto sample = read_json_node<Sample>(std::move(*node))) {
      const auto again = read_json<Sample>(write_json(*sample));
      check(again.has_value() && *again == *sample);
    }
  }
  return 0;
}
