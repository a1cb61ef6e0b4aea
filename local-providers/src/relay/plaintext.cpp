#include "relay/plaintext.hpp"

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
  return providers::turn_content_bytes(turn.messages) <= kMaxTurnContentBytes;
}

}  // namespace quorvel::relay
