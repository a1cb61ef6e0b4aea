// The values a chat turn passes between the relay and the provider engine: the conversation it
// runs on and the events the engine reports back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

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

}  // namespace quorvel::providers

// "system", "user", "assistant", or the number 0 to 2.
template <>
struct quorvel::base::JsonCodec<quorvel::providers::ChatRole> {
  static JsonStatus read(JsonNode& node, providers::ChatRole& out);
  static void write(std::string& out, providers::ChatRole role);
};
