// Turn start and the engine's turn table: the entry for one relayed chat turn, which checks it,
// registers it under a fresh id and runs it as a task of its own that races its run against
// its cancel signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "engine/handles.hpp"
#include "engine/run.hpp"
#include "turn.hpp"

namespace quorvel::base::async {
class Notify;
}

namespace quorvel::providers {

// The registered turns: turn id -> the turn's cancel signal (a one-permit notifier, so a cancel
// raised before the turn waits is kept for its first wait). The lock is held only for a lookup,
// an insertion or a removal.
class TurnTable {
 public:
  static constexpr std::size_t kLimit = 4;

  // Refuses past the limit with "too many local turns are running" (UsageLimit); otherwise takes
  // the counter's next number, so refused turns take none, and registers "turn-<n>".
  [[nodiscard]] base::Result<std::string> register_turn(std::atomic<std::uint64_t>& counter,
                                                        std::shared_ptr<base::async::Notify> cancel);
  void remove(const std::string& turn_id);
  // Raises the turn's cancel signal; an id that is not registered does nothing.
  void cancel(std::string_view turn_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<base::async::Notify>> turns_;
};

// The relay's cancel of one turn: raises its cancel signal, so the turn ends with Cancelled
// unless its run has already ended. An unknown or ended turn id does nothing.
void cancel_local_turn(TurnTable& table, std::string_view turn_id);

// The model the person saved as default for this provider id, if any.
[[nodiscard]] std::optional<std::string> saved_default_model(const EngineHandles& engine,
                                                             std::string_view provider_id);

// Checks the turn (provider, model id, 1 to 400 messages, at most 2 MiB of content, the last
// message the person's), resolves the model "default" to the saved default, registers the turn
// and starts its task; returns the turn id without waiting for the turn. The sink then gets
// zero or more deltas and exactly one Done, Error or Cancelled, the last after the turn has
// left the table. A refused turn reports only the error: its sink is released uncalled.
// Call it on a thread of the async run time (the relay's task).
[[nodiscard]] base::Result<std::string> start_turn(const EngineHandles& engine, std::string_view provider_id,
                                                   std::string_view model, std::vector<ChatMessage> messages,
                                                   TurnSink sink);

// start_turn with another run in place of run_turn_on_provider (tests script the run).
[[nodiscard]] base::Result<std::string> start_turn_with_run(TurnRun run, const EngineHandles& engine,
                                                            std::string_view provider_id,
                                                            std::string_view model,
                                                            std::vector<ChatMessage> messages, TurnSink sink);

}  // namespace quorvel::providers
