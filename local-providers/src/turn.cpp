/*
 * Sums the content sizes of a turn's messages, and converts chat roles to and from JSON through
 * one shared name table.
 */
#include "turn.hpp"

#include "tool_call.hpp"

namespace quorvel::providers {

std::uint64_t turn_content_bytes(const std::vector<ChatMessage>& messages) noexcept {
  std::uint64_t total = 0;
  for (const auto& message : messages) total += message.content.size();
  return total;
}

}  // namespace quorvel::providers

namespace quorvel::base {
namespace {
// The order must match ChatRole: read casts the found index to the enum and write indexes with the
// enum, so "assistant" at index 2 stands for Assistant.
constexpr std::string_view kRoleNames[] = {"system", "user", "assistant"};
}

JsonStatus JsonCodec<providers::ChatRole>::read(JsonNode& node, providers::ChatRole& out) {
  const auto index = providers::read_tool_index(node, kRoleNames);
  if (!index) return std::unexpected(JsonError{"not a chat role", ""});
  out = static_cast<providers::ChatRole>(*index);
  return {};
}

void JsonCodec<providers::ChatRole>::write(std::string& out, providers::ChatRole role) {
  append_json_string(out, kRoleNames[static_cast<std::size_t>(role)]);
}

}  // namespace quorvel::base
