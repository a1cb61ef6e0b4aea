// What an opened relayed request asks for: a chat turn, a browser-tool call or a folder-tool call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cdp/call.hpp"
#include "turn.hpp"
#include "workspace/agent/call.hpp"

namespace quorvel::relay {

using providers::ChatMessage;
using providers::ChatRole;

struct TurnRequest {
  std::string provider;
  std::string model;
  std::vector<ChatMessage> messages;
  std::uint64_t max_output_bytes = 0;
  static constexpr auto json_record() {
    return base::json_record(base::field("provider", &TurnRequest::provider), base::field("model", &TurnRequest::model),
                             base::field("messages", &TurnRequest::messages),
                             base::field("max_output_bytes", &TurnRequest::max_output_bytes));
  }
};

using Plaintext = std::variant<TurnRequest, cdp::BrowserCall, workspace::AgentCall>;

// The one answer to every plaintext that does not read and every turn outside the limits.
inline constexpr std::string_view kMalformedRequestMessage = "the request is malformed, too large or carries tools";

using providers::kMaxTurnContentBytes;
using providers::kMaxTurnMessages;
inline constexpr std::uint64_t kMaxTurnOutputBytes = 1'048'576;

// Parses once, then tries a turn, a browser call and a folder-tool call in this order. The
// readers' own failures stay here: callers answer every failure with kMalformedRequestMessage.
[[nodiscard]] std::optional<Plaintext> read_plaintext(std::string_view text);

// 1 to 400 messages, at most 2 MiB of content in all, and 1 to 1 MiB of answer.
[[nodiscard]] bool turn_within_limits(const TurnRequest& turn) noexcept;

}  // namespace quorvel::relay
