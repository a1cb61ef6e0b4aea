#include "engine/turns.hpp"

#include <utility>
#include <variant>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "engine/added.hpp"

namespace quorvel::providers {
namespace {

namespace async = base::async;
using boost::asio::awaitable;

constexpr std::string_view kDefaultModel = "default";

// The end of one accepted turn, shared by its task and the sink its run is given.
struct TurnEnd {
  std::shared_ptr<TurnTable> table;
  std::string id;
  std::mutex mutex;
  bool open = true;  // under mutex
  TurnSink sink;     // under mutex; moved out for the final event
};

// Ends a turn exactly once: it leaves the table, then the relay's sink gets the final event,
// and nothing reaches that sink afterwards, not even from a run that kept its sink. It is a
// parameter of the turn's task, so a task that unwinds without an outcome (the run time
// stopping), or never starts, still ends its turn, as Cancelled.
class TurnFinish {
 public:
  TurnFinish(std::shared_ptr<TurnTable> table, std::string id, TurnSink sink)
      : end_(std::make_shared<TurnEnd>(std::move(table), std::move(id))) {
    end_->sink = std::move(sink);
    run_sink_ = TurnSink([end = end_](const TurnEvent& event) {
      // The run's events are its deltas; the final one is the task's to give.
      if (!std::holds_alternative<turn_event::Delta>(event)) return;
      std::lock_guard lock(end->mutex);
      if (end->open && end->sink) end->sink(event);
    });
  }
  TurnFinish(TurnFinish&&) noexcept = default;
  TurnFinish& operator=(TurnFinish&&) = delete;
  ~TurnFinish() { finish(turn_event::Cancelled{}); }

  [[nodiscard]] const TurnSink& run_sink() const noexcept { return run_sink_; }

  void finish(const TurnEvent& final_event) {
    if (!end_) return;
    TurnSink sink;
    {
      std::lock_guard lock(end_->mutex);
      if (!end_->open) return;
      end_->open = false;
      sink = std::move(end_->sink);
    }
    end_->table->remove(end_->id);
    if (sink) sink(final_event);
  }

 private:
  std::shared_ptr<TurnEnd> end_;
  TurnSink run_sink_;
};

awaitable<void> run_turn_task(TurnRun run, EngineHandles engine, ProviderEntry entry,
                              std::vector<ChatMessage> messages, std::optional<std::string> model,
                              std::shared_ptr<async::Notify> cancel, TurnFinish finish) {
  TurnEvent final_event = turn_event::Cancelled{};
  {
    // The loser has unwound when the race returns: a cancelled run has already killed what it
    // started and removed its scratch folder.
    auto won =
        co_await async::race(run(engine, entry, messages, model, finish.run_sink()), cancel->notified());
    if (auto* outcome = std::get_if<0>(&won)) {
      if (*outcome) {
        final_event = turn_event::Done{std::move(**outcome)};
      } else {
        final_event = turn_event::Error{std::move(*outcome).error()};
      }
    }
  }
  finish.finish(final_event);
}

}  // namespace

base::Result<std::string> TurnTable::register_turn(std::atomic<std::uint64_t>& counter,
                                                   std::shared_ptr<async::Notify> cancel) {
  std::lock_guard lock(mutex_);
  if (turns_.size() >= kLimit)
    return base::fail(base::ErrorKind::UsageLimit, "too many local turns are running");
  std::string id = "turn-" + std::to_string(counter.fetch_add(1));
  turns_.emplace(id, std::move(cancel));
  return id;
}

void TurnTable::remove(const std::string& turn_id) {
  std::lock_guard lock(mutex_);
  turns_.erase(turn_id);
}

void TurnTable::cancel(std::string_view turn_id) const {
  std::shared_ptr<async::Notify> signal;
  {
    std::lock_guard lock(mutex_);
    const auto it = turns_.find(std::string(turn_id));
    if (it == turns_.end()) return;
    signal = it->second;
  }
  signal->notify_one();
}

std::size_t TurnTable::size() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

void cancel_local_turn(TurnTable& table, std::string_view turn_id) { table.cancel(turn_id); }

std::optional<std::string> saved_default_model(const EngineHandles& engine, std::string_view provider_id) {
  std::lock_guard lock(engine.preferences->mutex);
  const auto& models = engine.preferences->value.default_models;
  if (const auto it = models.find(std::string(provider_id)); it != models.end()) return it->second;
  return std::nullopt;
}

base::Result<std::string> start_turn(const EngineHandles& engine, std::string_view provider_id,
                                     std::string_view model, std::vector<ChatMessage> messages,
                                     TurnSink sink) {
  return start_turn_with_run(run_turn_on_provider, engine, provider_id, model, std::move(messages),
                             std::move(sink));
}

base::Result<std::string> start_turn_with_run(TurnRun run, const EngineHandles& engine,
                                              std::string_view provider_id, std::string_view model,
                                              std::vector<ChatMessage> messages, TurnSink sink) {
  using base::ErrorKind;
  QV_TRY(ProviderEntry entry, find_provider(*engine.host, provider_id));
  QV_TRY_VOID(check_model_id(model));
  if (messages.empty() || messages.size() > kMaxTurnMessages) {
    return base::fail(ErrorKind::InvalidRequest,
                      "a turn takes 1 to " + std::to_string(kMaxTurnMessages) + " messages");
  }
  if (turn_content_bytes(messages) > kMaxTurnContentBytes) {
    return base::fail(ErrorKind::InvalidRequest, "the messages exceed the turn size limit");
  }
  if (messages.back().role != ChatRole::User) {
    return base::fail(ErrorKind::InvalidRequest, "the last message must be the person's");
  }
  // No model lets the driver choose, or refuse where it needs one.
  std::optional<std::string> resolved =
      model == kDefaultModel ? saved_default_model(engine, entry.id) : std::optional<std::string>(model);

  auto cancel = std::make_shared<async::Notify>();
  QV_TRY(std::string id, engine.turns->register_turn(*engine.turn_counter, cancel));
  TurnFinish finish(engine.turns, id, std::move(sink));
  (void)async::spawn(run_turn_task(std::move(run), engine, std::move(entry), std::move(messages),
                                   std::move(resolved), std::move(cancel), std::move(finish)));
  return id;
}

}  // namespace quorvel::providers
