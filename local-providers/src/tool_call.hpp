// The shape shared by the assistant's relayed tool calls (browser and folder tools): a tool,
// named or given by its index, and the input record of that tool.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"

namespace quorvel::providers {

struct ToolCallParts {
  base::JsonNode* tool;
  base::JsonNode* input;
};

// An object with exactly the keys "tool" and "input" (either order, each once), or an array of
// exactly those two values. Nothing for any other shape.
[[nodiscard]] std::optional<ToolCallParts> split_tool_call(base::JsonNode& node) noexcept;

// The index of a tool given by its exact name, or as a non-negative integer below the count.
[[nodiscard]] std::optional<std::size_t> read_tool_index(const base::JsonNode& tool,
                                                         std::span<const std::string_view> names) noexcept;

// Reads alternative `index` of `Variant` from `node` with that alternative's codec.
template <class Variant, std::size_t I = 0>
[[nodiscard]] std::optional<Variant> read_variant_alternative(std::size_t index, base::JsonNode& node) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::nullopt;
  } else {
    if (index != I) return read_variant_alternative<Variant, I + 1>(index, node);
    using T = std::variant_alternative_t<I, Variant>;
    T value{};
    if (!base::JsonCodec<T>::read(node, value)) return std::nullopt;
    return Variant(std::in_place_index<I>, std::move(value));
  }
}

}  // namespace quorvel::providers
