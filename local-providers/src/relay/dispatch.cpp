/*
 * Takes the text of one server frame and carries it out. A request is decrypted, passed through
 * the replay guard and then started as a model turn, a browser call or an agent call; a cancel
 * looks its id up among the running work and stops it. Frames that cannot be read or opened, and
 * ids the guard refuses, are dropped without an answer. Once a request object exists, failures are
 * answered through it. Requests and cancels meet in the shared in-flight table, which a cancel
 * leaves before it acts.
 */
#include "relay/dispatch.hpp"

#include <utility>
#include <variant>

#include "relay/frames.hpp"
#include "relay/sealing.hpp"

namespace quorvel::relay {
namespace {

constexpr std::string_view kInvalidRequestCode = "invalid_request";
constexpr std::string_view kToolDeniedCode = "tool_denied";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Floor division, so a clock before 1970 keeps a remainder in [0, d).
constexpr std::int64_t floor_div(std::int64_t n, std::int64_t d) noexcept {
  // Integer division cuts towards zero, so -1 / 1000000 gives 0 with a remainder; the signs
  // differ, and the result is lowered to -1.
  const std::int64_t q = n / d;
  return (n % d != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}

void answer_malformed(RelayRequest& request) {
  (void)finish_relay_request(request, error_answer(kInvalidRequestCode, kMalformedRequestMessage));
}

void start_turn(const FrameContext& context, const std::shared_ptr<RelayRequest>& request, TurnRequest turn) {
  if (!turn_within_limits(turn)) {
    answer_malformed(*request);
    return;
  }
  // The event callback copies this sink and with it the shared request, which therefore outlives
  // this function for as long as the callback is kept.
  const RelayTurnSink sink{request, context.turns.cancel_local_turn, turn.max_output_bytes};
  auto started = context.turns.start_turn(std::move(turn.provider), std::move(turn.model), std::move(turn.messages),
                                          [sink](const providers::TurnEvent& event) { forward_turn_event(sink, event); });
  if (!started) {
    (void)finish_relay_request(*request, answer_from_error(started.error()));
    return;
  }
  // A turn that has already ended (its final answer sealed) is never registered; stopping it
  // then is harmless, since the engine ignores a turn id it no longer has.
  if (!context.in_flight->register_unless_finished(*request, in_flight::Turn{*started})) {
    context.turns.cancel_local_turn(*started);
  }
}

template <class Call>
void start_tool_task(const FrameContext& context, const std::shared_ptr<RelayRequest>& request,
                     const ToolTaskStarter<Call>& start, Call call, std::string_view denied) {
  // An empty starter means this kind of call is not offered here. The caller picks the message
  // that says so.
  if (!start) {
    (void)finish_relay_request(*request, error_answer(kToolDeniedCode, denied));
    return;
  }
  // The starter returns the function that aborts the task. It is stored with the request, so a
  // later cancel can both stop the task and answer for it.
  std::function<void()> abort = start(request, std::move(call));
  // A task that finished before this point runs on untracked; it has answered already.
  (void)context.in_flight->register_unless_finished(*request, in_flight::Task{std::move(abort), request});
}

void handle_request(const FrameContext& context, const RequestFrame& frame) {
  auto opened = open_request(*context.keys, frame.id, frame.enc, frame.ct);
  // The sealer for the answer comes from the opened request, so without it there is nothing to
  // reply with.
  if (!opened) return;
  // Asked only after the frame has opened, so a frame that fails to decrypt takes no place among
  // the remembered ids.
  if (!context.seen->admit(frame.id, context.clock)) return;
  auto request = std::make_shared<RelayRequest>(frame.id, context.sender, context.in_flight, std::move(opened->sealer));
  // The plaintext stays in its self-wiping buffer; the reader copies what it keeps.
  auto plaintext = read_plaintext(opened->plaintext.text());
  if (!plaintext) {
    answer_malformed(*request);
    return;
  }
  if (auto* turn = std::get_if<TurnRequest>(&*plaintext)) {
    start_turn(context, request, std::move(*turn));
  } else if (auto* browser = std::get_if<cdp::BrowserCall>(&*plaintext)) {
    start_tool_task(context, request, context.run_browser_call, std::move(*browser), kNoLocalBrowserMessage);
  } else {
    // The last kind left in the variant. A further kind would need its own branch above, as
    // std::get throws on any other.
    start_tool_task(context, request, context.handle_agent_call, std::get<workspace::AgentCall>(std::move(*plaintext)),
                    kNoFolderAgentMessage);
  }
}

void handle_cancel(const FrameContext& context, const std::string& id) {
  std::optional<in_flight::Task> task;
  std::optional<std::string> turn_id;
  // The callback only picks out what to stop. Aborting, answering and cancelling follow after it
  // returns, so they do not run inside the table's lock. An unknown id sets neither value and
  // nothing happens.
  context.in_flight->locked([&](auto& entries) {
    const auto it = entries.find(id);
    if (it == entries.end()) return;
    if (auto* entry = std::get_if<in_flight::Task>(&it->second)) {
      // Moved out and erased in one step, so a second cancel for the same id finds nothing.
      task.emplace(std::move(*entry));
      entries.erase(it);
    } else {
      // A turn keeps its entry: its cancellation event answers and removes it.
      turn_id = std::get<in_flight::Turn>(it->second).turn_id;
    }
  });
  if (task) {
    if (task->abort) task->abort();
    (void)finish_relay_request(*task->request, error_answer(kCancelledCode, kCancelledMessage));
  } else if (turn_id) {
    context.turns.cancel_local_turn(*turn_id);
  }
}

}  // namespace

// ---- The replay guard ----

std::optional<RealtimePoint> remember_request_id(SeenRequestMap& map, std::string_view id, RealtimePoint now) {
  auto [it, inserted] = map.try_emplace(std::string(id), now);
  if (inserted) return std::nullopt;
  // Returns the earlier time and stores the new one in its place.
  return std::exchange(it->second, now);
}

void prune_seen_requests(SeenRequestMap& map, RealtimePoint now) {
  // An entry exactly as old as the lifetime is still kept.
  std::erase_if(map, [now](const auto& entry) { return now - entry.second > kSeenRequestLifetime; });
}

std::optional<std::uint64_t> uuid_v7_millis(std::string_view id) noexcept {
  if (id.size() != 36) return std::nullopt;
  std::uint64_t millis = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    const int digit = hex_value(id[i]);
    if (digit < 0) return std::nullopt;
    // The places before index 13, less the hyphen at 8, hold twelve hex digits, the 48-bit time.
    // "018bcfe5-6800-7..." gives 1700000000000.
    if (i < 13) millis = millis << 4 | static_cast<std::uint64_t>(digit);
  }
  if (id[14] != '7') return std::nullopt;
  return millis;
}

bool within_request_window(std::uint64_t millis, RealtimePoint now) noexcept {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  constexpr std::int64_t kWindowMillis = std::chrono::milliseconds(kRequestTimeWindow).count();
  constexpr std::int64_t kWindowNanos = nanoseconds(kRequestTimeWindow).count();
  // Milliseconds and a remainder: 48 bits of milliseconds in nanoseconds would overflow.
  const std::int64_t now_nanos = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Rounded down so the remainder is never negative: one nanosecond before 1970 is millisecond -1
  // with remainder 999999.
  const std::int64_t now_millis = floor_div(now_nanos, kNanosPerMilli);
  const std::int64_t remainder = now_nanos - now_millis * kNanosPerMilli;
  const std::int64_t apart_millis = static_cast<std::int64_t>(millis) - now_millis;
  // Turns away distant times before the multiplication below, which they could overflow. The spare
  // millisecond leaves the exact decision at the edge to the last line.
  if (apart_millis > kWindowMillis + 1 || apart_millis < -kWindowMillis - 1) return false;
  const std::int64_t apart = apart_millis * kNanosPerMilli - remainder;
  // Both edges count as inside. An id exactly one window old passes with remainder 0 and fails
  // with remainder 1.
  return apart <= kWindowNanos && apart >= -kWindowNanos;
}

bool admit_request_id(SeenRequestMap& map, std::string_view id, RealtimePoint now) {
  // Pruning comes first so that expired ids free their places before the map's size is checked.
  prune_seen_requests(map, now);
  const auto millis = uuid_v7_millis(id);
  if (!millis || !within_request_window(*millis, now)) return false;
  // A full map refuses new ids instead of forgetting old ones, which could then be replayed.
  if (map.size() >= kMaxSeenRequests) return false;
  // A replay refreshes the time, so an id replayed again and again stays remembered.
  return !remember_request_id(map, id, now).has_value();
}

bool SeenRequests::admit(std::string_view id, const RealtimeClock& clock) {
  // Held over the pruning, the checks and the insertion, so two threads cannot both admit the same
  // id.
  std::lock_guard lock(mutex_);
  return admit_request_id(map_, id, clock());
}

std::size_t SeenRequests::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

// ---- The frame handler ----

void handle_server_frame(const FrameContext& context, std::string_view text) {
  auto frame = read_server_frame(text);
  if (!frame) return;
  if (const auto* request = std::get_if<RequestFrame>(&*frame)) {
    handle_request(context, *request);
  } else {
    handle_cancel(context, std::get<CancelFrame>(*frame).id);
  }
}

}  // namespace quorvel::relay
