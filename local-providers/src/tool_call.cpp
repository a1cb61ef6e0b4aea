/*
 * Takes a tool call apart and resolves its tool to an index, returning nothing for input that does
 * not fit. The pointers from split_tool_call lead into the caller's node, so that node must
 * outlive them and keep its structure. read_tool_index can then match the tool part against a list
 * of names.
 */
#include "tool_call.hpp"

namespace quorvel::providers {

std::optional<ToolCallParts> split_tool_call(base::JsonNode& node) noexcept {
  if (auto* elements = node.get<base::JsonNode::Array>()) {
    if (elements->size() != 2) return std::nullopt;
    return ToolCallParts{&(*elements)[0], &(*elements)[1]};
  }
  auto* members = node.get<base::JsonNode::Object>();
  if (members == nullptr) return std::nullopt;
  ToolCallParts parts{nullptr, nullptr};
  for (auto& [key, value] : *members) {
    base::JsonNode** slot = key == "tool" ? &parts.tool : key == "input" ? &parts.input : nullptr;
    if (slot == nullptr || *slot != nullptr) return std::nullopt;  // unknown or repeated key
    *slot = &value;
  }
  if (parts.tool == nullptr || parts.input == nullptr) return std::nullopt;
  return parts;
}

std::optional<std::size_t> read_tool_index(const base::JsonNode& tool,
                                           std::span<const std::string_view> names) noexcept {
  if (const auto* name = tool.get<std::string>()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) return i;
    }
    return std::nullopt;
  }
  // With three names, 2 is the last index accepted and 3 gives nothing, so a result can index
  // `names` directly.
  if (const auto* index = tool.get<std::uint64_t>(); index != nullptr && *index < names.size()) {
    return static_cast<std::size_t>(*index);
  }
  return std::nullopt;
}

}  // namespace quorvel::providers
