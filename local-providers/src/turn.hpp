// The values a chat turn passes between the relay and the provider engine: the conversation it
// runs on and the events the engine reports back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvel::providers {

enum class ChatRole : std::uint8_t { System, User, Assistant };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  static constexpr auto json_record() {
    return base::json_record(base::field("role", &ChatMessage::role), base::field("content", &ChatMessage::content));
  }
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// What one turn may carry: 1 to 400 messages, at most 2 MiB of content in all.
inline constexpr std::size_t kMaxTurnMessages = 400;
inline constexpr std::uint64_t kMaxTurnContentBytes = 2'097'152;

// The bytes of every message's content together.
[[nodiscard]] std::uint64_t turn_content_bytes(const std::vector<ChatMessage>& messages) noexcept;

// What the engine feeds a turn's sink: deltas, then exactly one of the other three.
namespace turn_event {
struct Delta {
  std::string text;
};
struct Done {
  std::string stop;
};
struct Error {
  base::EngineError error;
};
struct Cancelled {};
}  // namespace turn_event

using TurnEvent = std::variant<turn_event::Delta, turn_event::Done, turn_event::Error, turn_event::Cancelled>;

// The receiver of one turn's events: called from any thread, it must not wait.
using TurnSink = std::function<void(const TurnEvent&)>;

}  // namespace quorvel::providers

// "system", "user", "assistant", or the number 0 to 2.
template <>
struct quorvel::base::JsonCodec<quorvel::providers::ChatRole> {
  static JsonStatus read(JsonNode& node, providers::ChatRole& out);
  static void write(std::string& out, providers::ChatRole role);
};
