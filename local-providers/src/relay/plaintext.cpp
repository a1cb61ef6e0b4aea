#include "relay/plaintext.hpp"

#include "tool_call.hpp"

namespace quorvel::relay {

std::optional<Plaintext> read_plaintext(std::string_view text) {
  auto tree = base::parse_json(text);
  if (!tree) return std::nullopt;
  // Each reader may take strings out of the tree it reads, so the earlier ones get copies.
  if (auto turn = base::read_json_node<TurnRequest>(*tree)) return Plaintext(std::move(*turn));
  base::JsonNode copy = *tree;
  if (auto browser = cdp::read_browser_call(copy)) return Plaintext(std::move(*browser));
  if (auto agent = workspace::read_agent_call(*tree)) return Plaintext(std::move(*agent));
  return std::nullopt;
}

bool turn_within_limits(const TurnRequest& turn) noexcept {
  if (turn.messages.empty() || turn.messages.size() > kMaxTurnMessages) return false;
  if (turn.max_output_bytes < 1 || turn.max_output_bytes > kMaxTurnOutputBytes) return false;
  std::uint64_t content = 0;
  for (const auto& message : turn.messages) {
    content += message.content.size();
    if (content > kMaxTurnContentBytes) return false;
  }
  return true;
}

}  // namespace quorvel::relay

namespace quorvel::base {

namespace {
constexpr std::string_view kRoleNames[] = {"system", "user", "assistant"};
}

JsonStatus JsonCodec<relay::ChatRole>::read(JsonNode& node, relay::ChatRole& out) {
  const auto index = providers::read_tool_index(node, kRoleNames);
  if (!index) return std::unexpected(JsonError{"not a chat role", ""});
  out = static_cast<relay::ChatRole>(*index);
  return {};
}

void JsonCodec<relay::ChatRole>::write(std::string& out, relay::ChatRole role) {
  append_json_string(out, kRoleNames[static_cast<std::size_t>(role)]);
}

}  // namespace quorvel::base
