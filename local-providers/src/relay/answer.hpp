// Answers to relayed requests: the answer forms, the per-request answer state that numbers and
// seals them in one sequence, the connection's table of requests in flight, and the sink that
// turns a relayed chat turn's events into answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cdp/call.hpp"
#include "relay/frames.hpp"
#include "relay/sealing.hpp"
#include "turn.hpp"
#include "workspace/agent/call.hpp"

namespace quorvel::relay {

// ---- Answers ----

namespace answer {
struct Delta {
  std::string text;
};
struct Done {
  std::string stop;
};
struct Browser {
  cdp::BrowserResult result;
};
struct Workspace {
  workspace::WorkspaceReply reply;
};
struct Error {
  std::string code;  // an ErrorKind's wire name, or "cancelled"
  std::string message;
};
}  // namespace answer

using RelayAnswer = std::variant<answer::Delta, answer::Done, answer::Browser, answer::Workspace, answer::Error>;

inline constexpr std::string_view kCancelledCode = "cancelled";
inline constexpr std::string_view kCancelledMessage = "the request was cancelled";
inline constexpr std::string_view kAnswerTooLongMessage = "the answer passed its size limit";

[[nodiscard]] RelayAnswer error_answer(std::string_view code, std::string_view message);
// Delta -> delta, Done -> done, Error -> error with its kind's code, Cancelled -> "cancelled".
[[nodiscard]] RelayAnswer answer_from_event(const providers::TurnEvent& event);
// An engine error as an answer (what a tool task sends when it fails).
[[nodiscard]] RelayAnswer answer_from_error(const base::EngineError& error);

// Compact JSON, keys in the order kind, then the form's own.
[[nodiscard]] std::string write_relay_answer(const RelayAnswer& answer);
void append_relay_answer(std::string& out, const RelayAnswer& answer);

// ---- Requests in flight ----

class RelayRequest;

// The outgoing queue of one relay connection, as its senders see it: never waits; false once
// the connection has ended (the frame is then dropped).
using FrameSender = std::function<bool(OutgoingFrame)>;

namespace in_flight {
// A relayed chat turn, stopped through the engine's turn table.
struct Turn {
  std::string turn_id;
};
// A tool task, stopped by aborting it.
struct Task {
  std::function<void()> abort;
  std::shared_ptr<RelayRequest> request;
};
}  // namespace in_flight

using InFlightEntry = std::variant<in_flight::Turn, in_flight::Task>;

// The requests in flight on one connection. Lock order: this table before a RelayRequest.
class InFlightTable {
 public:
  // Stores the entry and hands back the one it replaced.
  std::optional<InFlightEntry> register_in_flight(const std::string& id, InFlightEntry entry);
  // Registers only while `request` is unfinished, deciding under the table's lock, so a request
  // that finished before registration never leaves a stale entry. False: not registered.
  bool register_unless_finished(const RelayRequest& request, InFlightEntry entry);
  std::optional<InFlightEntry> remove(const std::string& id);
  // Empties the table (the connection ended); the caller stops the entries outside the lock.
  [[nodiscard]] std::vector<InFlightEntry> drain();
  [[nodiscard]] std::size_t size() const;

  // Runs `f` on the map under the table's lock (cancel frames need a look and a removal in one
  // step). `f` must not wait or take the engine's turn table.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(entries_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, InFlightEntry> entries_;
};

// One opened request's answer state, shared by the frame handler, the task or turn sink that
// answers it and its in-flight entry. Its mutex makes numbering, sealing, queueing, counting
// and finishing one step per answer.
class RelayRequest {
 public:
  RelayRequest(std::string id, FrameSender sender, std::shared_ptr<InFlightTable> in_flight,
               AnswerSealer sealer);
  RelayRequest(const RelayRequest&) = delete;
  RelayRequest& operator=(const RelayRequest&) = delete;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }

  // Seals and queues one answer; a final answer finishes the request first. Answers after the
  // finish, a failed sealing and a closed queue are dropped silently.
  void seal_and_queue_answer(const RelayAnswer& answer);
  // The same for a delta, written straight from the turn's text.
  void seal_and_queue_delta(std::string_view text);
  // Seals the final answer, then removes the request from its in-flight table, returning the
  // entry that was there.
  std::optional<InFlightEntry> finish(const RelayAnswer& final_answer);
  [[nodiscard]] bool is_finished() const;
  // Adds a delta's bytes to the answer's running total (saturating) and returns the total.
  std::uint64_t add_output_bytes(std::uint64_t bytes);

  // For tests that start a request near the end of its sequence.
  void set_next_seq_for_test(std::uint64_t seq);

 private:
  const std::string id_;
  FrameSender sender_;
  std::shared_ptr<InFlightTable> in_flight_;
  template <class Write>
  void seal_and_queue_written(bool final, Write&& write);

  mutable std::mutex mutex_;
  AnswerSealer sealer_;
  std::string json_;  // each answer's JSON, written into the same buffer
  std::uint64_t output_bytes_ = 0;
  bool finished_ = false;
};

inline void seal_and_queue_answer(RelayRequest& request, const RelayAnswer& answer) {
  request.seal_and_queue_answer(answer);
}
inline std::optional<InFlightEntry> finish_relay_request(RelayRequest& request, const RelayAnswer& final_answer) {
  return request.finish(final_answer);
}
[[nodiscard]] inline bool is_request_finished(const RelayRequest& request) { return request.is_finished(); }

// ---- The sink of a relayed turn ----

// What the relay hands the engine's start_turn for one turn; `cancel_turn` reaches the engine's
// turn table (cancel_local_turn) and is called with no relay lock held.
struct RelayTurnSink {
  std::shared_ptr<RelayRequest> request;
  std::function<void(const std::string& turn_id)> cancel_turn;
  std::uint64_t max_output_bytes = 0;
};

// Counts each delta against max_output_bytes before it is sent: the delta that would pass the
// limit is dropped, the request finishes with "the answer passed its size limit" and its turn
// is stopped. Every other event becomes its answer.
void forward_turn_event(const RelayTurnSink& sink, const providers::TurnEvent& event);

}  // namespace quorvel::relay
