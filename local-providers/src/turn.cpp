#include "turn.hpp"

#include "tool_call.hpp"

namespace quorvel::base {
namespace {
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
