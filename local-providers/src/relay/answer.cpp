/*
 * Turns the events of a provider's turn into JSON answers, seals them and hands them to a frame
 * sender, while a table keeps the requests still running. Text deltas are counted and queued; any
 * other event finishes the request. Writing, sealing and queueing happen under the request's lock,
 * and finish touches the table after that lock is released. Registration takes the locks the other
 * way round, table first and then request, so calling into the table while holding a request's
 * lock could deadlock.
 */
#include "relay/answer.hpp"

#include <limits>

namespace quorvel::relay {

RelayAnswer error_answer(std::string_view code, std::string_view message) {
  return answer::Error{std::string(code), std::string(message)};
}

RelayAnswer answer_from_error(const base::EngineError& error) {
  return error_answer(base::error_kind_wire_name(error.kind), error.message);
}

RelayAnswer answer_from_event(const providers::TurnEvent& event) {
  struct Visitor {
    RelayAnswer operator()(const providers::turn_event::Delta& e) const { return answer::Delta{e.text}; }
    RelayAnswer operator()(const providers::turn_event::Done& e) const { return answer::Done{e.stop}; }
    RelayAnswer operator()(const providers::turn_event::Error& e) const { return answer_from_error(e.error); }
    // A cancelled turn has no answer kind of its own: it leaves as an error with a fixed code and
    // message.
    RelayAnswer operator()(const providers::turn_event::Cancelled&) const {
      return error_answer(kCancelledCode, kCancelledMessage);
    }
  };
  return std::visit(Visitor{}, event);
}

std::string write_relay_answer(const RelayAnswer& value) {
  std::string out;
  append_relay_answer(out, value);
  return out;
}

// Appends without clearing what is already there. Each visitor branch leaves its object open, and
// the shared last line closes it.
void append_relay_answer(std::string& out, const RelayAnswer& value) {
  struct Visitor {
    std::string& out;
    void operator()(const answer::Delta& a) const {
      out += R"({"kind":"delta","text":)";
      base::append_json_string(out, a.text);
    }
    void operator()(const answer::Done& a) const {
      out += R"({"kind":"done","stop":)";
      base::append_json_string(out, a.stop);
    }
    void operator()(const answer::Browser& a) const {
      out += R"({"kind":"browser","result":)";
      // The result is already JSON, so it goes in as a value and not as a quoted string.
      out += base::write_json(a.result);
    }
    void operator()(const answer::Workspace& a) const {
      out += R"({"kind":"workspace","result":)";
      out += workspace::write_workspace_reply(a.reply);
    }
    void operator()(const answer::Error& a) const {
      out += R"({"kind":"error","code":)";
      base::append_json_string(out, a.code);
      out += R"(,"message":)";
      base::append_json_string(out, a.message);
    }
  };
  // The fixed text around a delta takes 26 bytes including quotes and braces, so 32 leaves 6 for
  // escapes. Text with more escapes just makes the string grow again.
  if (const auto* delta = std::get_if<answer::Delta>(&value)) out.reserve(out.size() + delta->text.size() + 32);
  std::visit(Visitor{out}, value);
  out += '}';
}

// ---- InFlightTable ----

std::optional<InFlightEntry> InFlightTable::register_in_flight(const std::string& id, InFlightEntry entry) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves the entry unmoved when the id is already present, which is why it can still
  // be moved into place below.
  auto [it, inserted] = entries_.try_emplace(id, std::move(entry));
  if (inserted) return std::nullopt;
  std::optional<InFlightEntry> replaced(std::move(it->second));
  it->second = std::move(entry);
  return replaced;
}

bool InFlightTable::register_unless_finished(const RelayRequest& request, InFlightEntry entry) {
  std::optional<InFlightEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    // The check must happen under the table lock. A finish that marked the request earlier is seen
    // here; one that comes later has to wait for this lock and then finds the entry to remove.
    // Checking before locking could leave an entry behind for good.
    if (request.is_finished()) return false;
    auto [it, inserted] = entries_.try_emplace(request.id(), std::move(entry));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  // A replaced entry's handles are released here, outside the lock.
  return true;
}

// Hands the entry to whichever caller comes first. A second call for the same id gets nothing, so
// the result also tells who must clean up.
std::optional<InFlightEntry> InFlightTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<InFlightEntry> removed(std::move(it->second));
  entries_.erase(it);
  return removed;
}

// Takes all entries out under a single lock, so a later remove for one of these ids finds nothing.
std::vector<InFlightEntry> InFlightTable::drain() {
  std::lock_guard lock(mutex_);
  std::vector<InFlightEntry> out;
  out.reserve(entries_.size());
  for (auto& [id, entry] : entries_) out.push_back(std::move(entry));
  entries_.clear();
  return out;
}

std::size_t InFlightTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- RelayRequest ----

RelayRequest::RelayRequest(std::string id, FrameSender sender, std::shared_ptr<InFlightTable> in_flight,
                           AnswerSealer sealer)
    : id_(std::move(id)), sender_(std::move(sender)), in_flight_(std::move(in_flight)), sealer_(std::move(sealer)) {}

void RelayRequest::seal_and_queue_answer(const RelayAnswer& value) {
  // Everything except a delta is final, browser and workspace replies included.
  seal_and_queue_written(!std::holds_alternative<answer::Delta>(value),
                         [&value](std::string& out) { append_relay_answer(out, value); });
}

// Writes straight from the view and saves a copy into an answer. The JSON must stay the same as in
// the delta branch of append_relay_answer.
void RelayRequest::seal_and_queue_delta(std::string_view text) {
  seal_and_queue_written(false, [text](std::string& out) {
    out.reserve(text.size() + 32);
    out += R"({"kind":"delta","text":)";
    base::append_json_string(out, text);
    out += '}';
  });
}

template <class Write>
void RelayRequest::seal_and_queue_written(bool final, Write&& write) {
  std::lock_guard lock(mutex_);
  // Answers that arrive after the final one are dropped without an error.
  if (finished_) return;
  // A final answer finishes the request before anything can fail.
  if (final) finished_ = true;
  // The buffer is a member, so its storage can be reused from one answer to the next.
  json_.clear();
  write(json_);
  auto sealed = sealer_.seal(json_);
  // If sealing fails, nothing is queued and the request accepts no more answers. Its table entry
  // stays until finish is called.
  if (!sealed) {
    finished_ = true;
    return;
  }
  // Numbering and queueing under one lock keep the frames in sequence order. A closed queue
  // drops the frame; the sequence stays advanced.
  (void)sender_(AnswerFrame{id_, sealed->seq, std::move(sealed->ct)});
}

// The removal runs even if the request was already finished and this answer was dropped. Without a
// table the result is empty.
std::optional<InFlightEntry> RelayRequest::finish(const RelayAnswer& final_answer) {
  seal_and_queue_answer(final_answer);
  return in_flight_ ? in_flight_->remove(id_) : std::nullopt;
}

bool RelayRequest::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::uint64_t RelayRequest::add_output_bytes(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The count stops at the maximum instead of wrapping to a small number that would pass the limit
  // again. With 5 left and 10 to add, 5 are added.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - output_bytes_;
  output_bytes_ += bytes < room ? bytes : room;
  return output_bytes_;
}

void RelayRequest::set_next_seq_for_test(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  sealer_.set_next_seq_for_test(seq);
}

// ---- The turn sink ----

void forward_turn_event(const RelayTurnSink& sink, const providers::TurnEvent& event) {
  if (const auto* delta = std::get_if<providers::turn_event::Delta>(&event)) {
    // The delta is counted before it is sent, and reaching the limit exactly is allowed. With a
    // limit of 10 and 8 already counted, 2 more bytes pass, while 3 give 11 and end the request
    // without sending that text.
    if (sink.request->add_output_bytes(delta->text.size()) > sink.max_output_bytes) {
      auto removed = sink.request->finish(error_answer("invalid_request", kAnswerTooLongMessage));
      if (removed) {
        // The turn is cancelled just by the call that took its entry out. Further deltas also
        // exceed the limit, but they find no entry and do nothing more.
        if (const auto* turn = std::get_if<in_flight::Turn>(&*removed)) {
          if (sink.cancel_turn) sink.cancel_turn(turn->turn_id);
        }
      }
      return;
    }
    sink.request->seal_and_queue_delta(delta->text);
    return;
  }
  // The removed entry (if any) is released; the engine has already taken the turn out.
  (void)sink.request->finish(answer_from_event(event));
}

}  // namespace quorvel::relay
