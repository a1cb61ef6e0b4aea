// What the relay does with each text message of the chat server: a sealed request is opened,
// checked against replays and stale ids, read and handed to the engine or a tool task; a cancel
// stops the request it names. Failures that only a forged, damaged, replayed or stale frame can
// cause are dropped without a word; a genuine request that fails gets one error answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cdp/call.hpp"
#include "relay/answer.hpp"
#include "relay/crypto.hpp"
#include "relay/plaintext.hpp"
#include "turn.hpp"
#include "workspace/agent/call.hpp"

namespace quorvel::relay {

using RealtimePoint = std::chrono::system_clock::time_point;

// ---- The replay guard ----

inline constexpr std::size_t kMaxSeenRequests = 65'536;
// A remembered id is forgotten once it is older than this.
inline constexpr std::chrono::seconds kSeenRequestLifetime{600};
// How far a request id's embedded time may lie from the clock, either way.
inline constexpr std::chrono::seconds kRequestTimeWindow{300};

// Request id -> when it was last received.
using SeenRequestMap = std::unordered_map<std::string, RealtimePoint>;

// Stores `now` for the id and returns the time stored before, if any.
std::optional<RealtimePoint> remember_request_id(SeenRequestMap& map, std::string_view id, RealtimePoint now);
// Forgets every id stored more than 600 s before `now` (exactly 600 s stays, a future time stays).
void prune_seen_requests(SeenRequestMap& map, RealtimePoint now);

// The milliseconds since 1970 embedded in a version-7 UUID text (8-4-4-4-12 hexadecimal digits of
// either case, the third group starting with 7; the variant is not checked); nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> uuid_v7_millis(std::string_view id) noexcept;
// Whether `millis` lies at most 300 s from `now`, to the nanosecond.
[[nodiscard]] bool within_request_window(std::uint64_t millis, RealtimePoint now) noexcept;

// One pass of the guard over the map: prune, check the id, its time and the room left, then
// remember it. False means drop the request; an id refused for its form, its time or a full map
// is not stored, a replayed one has its time refreshed.
[[nodiscard]] bool admit_request_id(SeenRequestMap& map, std::string_view id, RealtimePoint now);

// The relay's replay guard, shared by all its connections and outliving them.
class SeenRequests {
 public:
  // The clock is read once, under the guard's lock.
  [[nodiscard]] bool admit(std::string_view id, const RealtimeClock& clock);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  SeenRequestMap map_;
};

// ---- The frame handler ----

using providers::TurnSink;

// The engine's turn start and stop as the relay drives them. `start_turn` never waits for the
// turn; after a success the sink gets the turn's deltas and then exactly one final event.
// `cancel_local_turn` is called with no relay lock held; an unknown turn id is ignored.
struct TurnControl {
  std::function<base::Result<std::string>(std::string provider, std::string model,
                                          std::vector<providers::ChatMessage> messages, TurnSink sink)>
      start_turn;
  std::function<void(const std::string& turn_id)> cancel_local_turn;
};

// Starts a tool call's task, which answers through the request with one final answer, and
// returns what aborts it. An empty slot means this device has no such tool.
template <class Call>
using ToolTaskStarter = std::function<std::function<void()>(std::shared_ptr<RelayRequest>, Call)>;

inline constexpr std::string_view kNoLocalBrowserMessage = "this device runs no local browser";
inline constexpr std::string_view kNoFolderAgentMessage = "this device opens no folder to the assistant";

// What one relay connection gives the handler with every message.
struct FrameContext {
  std::shared_ptr<const DeviceKeys> keys;
  FrameSender sender;  // the connection's outgoing queue
  std::shared_ptr<InFlightTable> in_flight;
  std::shared_ptr<SeenRequests> seen;
  RealtimeClock clock = system_realtime_clock();
  TurnControl turns;
  ToolTaskStarter<cdp::BrowserCall> run_browser_call;
  ToolTaskStarter<workspace::AgentCall> handle_agent_call;
};

// Handles one text message completely without waiting: opens, checks and starts work, or
// cancels, or drops the message.
void handle_server_frame(const FrameContext& context, std::string_view text);

}  // namespace quorvel::relay
