/*
 * Drives turn starts with scripted runs in place of a provider, so each test decides the deltas,
 * the outcome and how long a run lasts. A start is made from a coroutine on the run time and
 * returns an id while the turn goes on as its own task; a recorder behind the sink collects the
 * events. The tests then compare three views: the recorded events, the size of the turn table and
 * the script's counters. A turn leaves the table before its final event is sent, so the table can
 * be checked directly once that event has been seen.
 */
#include "engine/turns.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/sync.hpp"
#include "base/async/test_support.hpp"
#include "base/async/time.hpp"
#include "host.hpp"
#include "relay/answer_test_support.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace async = base::async;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using providers::testing::describe;
using providers::testing::eventually;
using Recorder = providers::testing::TurnRecorder;

// What a scripted run saw and did.
struct Script {
  std::vector<std::string> deltas;
  // Becomes the turn's final event: a text gives Done with that text, an error gives Error.
  base::Result<std::string> outcome = std::string("end_turn");
  bool waits = false;  // waits for `release` after its deltas
  // Each notify_one lets one waiting run go on, and one raised before any run waits is kept for
  // the first that does.
  async::Notify release;
  std::atomic<int> started{0};
  // Counts runs whose frame is gone, whether they returned or were dropped at a wait; compared
  // with `started`, it shows that no run is left hanging.
  std::atomic<int> unwound{0};
  // Runs of several turns may share one script and add their models from different task threads.
  std::mutex mutex;
  std::vector<std::optional<std::string>> models;  // under mutex
};

// The coroutine reads `script` from the lambda object, not from its own frame, so the returned
// TurnRun must outlive the run. The turn's task does this by holding the run as its own parameter.
TurnRun scripted(std::shared_ptr<Script> script) {
  return [script](const EngineHandles&, const ProviderEntry&, const std::vector<ChatMessage>&,
                  const std::optional<std::string>& model,
                  const TurnSink& sink) -> awaitable<base::Result<std::string>> {
    // Comes before the first wait, so a run that is cancelled there is counted as well.
    async::test_support::Tracker tracker{&script->unwound};
    script->started.fetch_add(1);
    {
      std::lock_guard lock(script->mutex);
      script->models.push_back(model);
    }
    for (const auto& text : script->deltas) sink(turn_event::Delta{text});
    if (script->waits) co_await script->release.notified();
    co_return script->outcome;
  };
}

std::vector<ChatMessage> person_says(std::string text) {
  return {ChatMessage{ChatRole::User, std::move(text)}};
}

// Puts the start on a thread of the run time, where start_turn_with_run has to be called. Provider
// and model are taken as strings by value, so they live in the coroutine's frame however late it
// first runs.
awaitable<base::Result<std::string>> start_from_task(TurnRun run, const EngineHandles& engine,
                                                     std::string provider, std::string model,
                                                     std::vector<ChatMessage> messages, TurnSink sink) {
  co_return start_turn_with_run(std::move(run), engine, provider, model, std::move(messages),
                                std::move(sink));
}

class Turns : public ::testing::Test {
 protected:
  Turns() {
    engine_.host = std::make_shared<ProviderHost>();
    build_provider_catalogue(*engine_.host, {});
    engine_.turns = std::make_shared<TurnTable>();
    // Starts at 1, so the first accepted turn of each test is "turn-1".
    engine_.turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    engine_.preferences = std::make_shared<SharedPreferences>();
  }

  // Returns once the turn is accepted or refused, not when it ends. value() unwraps the run time's
  // own result and leaves the start's, so a refusal comes back as an error.
  base::Result<std::string> start(TurnRun run, std::string_view provider, std::string_view model,
                                  std::vector<ChatMessage> messages, TurnSink sink) {
    return runtime_
        .block_on(start_from_task(std::move(run), engine_, std::string(provider), std::string(model),
                                  std::move(messages), std::move(sink)))
        .value();
  }
  base::Result<std::string> start(const std::shared_ptr<Script>& script,
                                  const std::shared_ptr<Recorder>& recorder,
                                  std::string_view model = "sonnet") {
    return start(scripted(script), "claude", model, person_says("hi"), Recorder::sink(recorder));
  }

  // Two threads let turns overlap. engine_ is destroyed before the run time, which a running task
  // does not notice because it keeps its own copy of the handles.
  async::Runtime runtime_{{.task_threads = 2}};
  EngineHandles engine_;
};

// The first case breaks three rules at once and must report the provider; the third breaks two and
// must report the model. That fixes the order of the checks, which the single-fault cases alone
// would not.
TEST_F(Turns, ChecksRunInOrderAndARefusedTurnLeavesNoTrace) {
  using R = ChatRole;
  // Two halves fill the limit exactly, so the extra "a" in the case below is one byte too many.
  const std::string half(kMaxTurnContentBytes / 2, 'a');
  struct Case {
    std::string_view provider, model;
    std::vector<ChatMessage> messages;
    std::string_view message;
  };
  const Case cases[] = {
      {"nope", "bad model!", {}, "unknown provider"},
      {"Claude", "sonnet", person_says("hi"), "unknown provider"},
      {"claude", "bad model!", {}, "the model id is not a plain model name"},
      {"claude", "", person_says("hi"), "the model id is not a plain model name"},
      {"claude", "sonnet", {}, "a turn takes 1 to 400 messages"},
      {"claude", "sonnet", std::vector<ChatMessage>(401, {R::User, "x"}), "a turn takes 1 to 400 messages"},
      {"claude",
       "sonnet",
       {{R::User, half}, {R::User, half + "a"}},
       "the messages exceed the turn size limit"},
      {"claude",
       "sonnet",
       {{R::User, "hi"}, {R::System, "be brief"}},
       "the last message must be the person's"},
      {"claude",
       "sonnet",
       {{R::User, "hi"}, {R::Assistant, "hello"}},
       "the last message must be the person's"},
  };
  auto script = std::make_shared<Script>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto recorder = std::make_shared<Recorder>();
    // After the reset the sink holds the only reference to the recorder, so an expired pointer
    // later proves that the refused start let go of its sink.
    std::weak_ptr<Recorder> held = recorder;
    auto sink = Recorder::sink(recorder);
    recorder.reset();
    const auto started = start(scripted(script), c.provider, c.model, c.messages, std::move(sink));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), base::engine_error_new(base::ErrorKind::InvalidRequest, c.message));
    EXPECT_TRUE(held.expired());  // released without a call
  }
  EXPECT_EQ(script->started.load(), 0);
  EXPECT_EQ(engine_.turns->size(), 0u);
  // The checks come before the registration, so refusals leave the counter at its first value.
  EXPECT_EQ(engine_.turn_counter->load(), 1u);
}

TEST_F(Turns, AcceptsEachLimitsEdgeAndResolvesTheDefaultModel) {
  using R = ChatRole;
  {
    std::lock_guard lock(engine_.preferences->mutex);
    // Only claude has a saved default. For codex the word "default" therefore becomes no model at
    // all, and the driver decides.
    engine_.preferences->value.default_models = {{"claude", "opus"}};
  }
  const std::string half(kMaxTurnContentBytes / 2, 'a');
  struct Case {
    std::string_view provider, model;
    std::vector<ChatMessage> messages;
    std::optional<std::string> run_model;
  };
  // 400 messages and exactly the full content size are still accepted, and an assistant message
  // may come first as long as the last is the person's. "Default" with a capital is not the
  // special word and reaches the run as it stands.
  const Case cases[] = {
      {"claude", "sonnet", person_says("hi"), "sonnet"},
      {"claude", "sonnet", std::vector<ChatMessage>(400, {R::User, "x"}), "sonnet"},
      {"claude", "sonnet", {{R::Assistant, half}, {R::User, half}}, "sonnet"},
      {"claude", "default", person_says("hi"), "opus"},
      {"codex", "default", person_says("hi"), std::nullopt},
      {"claude", "Default", person_says("hi"), "Default"},
  };
  // Follows the ids across the cases, which share one counter: the six starts give "turn-1" to
  // "turn-6".
  std::uint64_t number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.model));
    auto script = std::make_shared<Script>();
    auto recorder = std::make_shared<Recorder>();
    const auto id = start(scripted(script), c.provider, c.model, c.messages, Recorder::sink(recorder));
    ASSERT_TRUE(id) << base::display(id.error());
    EXPECT_EQ(*id, "turn-" + std::to_string(number++));
    ASSERT_TRUE(recorder->wait_final());
    EXPECT_EQ(describe(recorder->snapshot()), std::vector<std::string>{"done end_turn"});
    std::lock_guard lock(script->mutex);
    // One entry also means that the run was called once for the turn.
    EXPECT_EQ(script->models, std::vector<std::optional<std::string>>{c.run_model});
  }
}

TEST_F(Turns, AFifthTurnIsRefusedUntilOneHasLeftTheTable) {
  auto script = std::make_shared<Script>();
  // All the turns share this script and its one notifier, so they stay in the table until a
  // release or a cancel.
  script->waits = true;
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 1; i <= 4; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    EXPECT_EQ(start(script, recorders.back()), "turn-" + std::to_string(i));
  }
  auto refused = std::make_shared<Recorder>();
  const auto fifth = start(script, refused);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(),
            base::engine_error_new(base::ErrorKind::UsageLimit, "too many local turns are running"));

  ASSERT_TRUE(eventually([&] { return script->started.load() == 4; }));
  script->release.notify_one();  // one of the four ends
  // Which of the four is let go is not fixed, so the test goes by the count and not by an id.
  ASSERT_TRUE(eventually([&] { return engine_.turns->size() == 3; }));
  recorders.push_back(std::make_shared<Recorder>());
  EXPECT_EQ(start(script, recorders.back()), "turn-5");  // the refused start took no number

  // One of these ids has already ended and its cancel does nothing, so the test need not know
  // which.
  for (int i = 1; i <= 5; ++i) cancel_local_turn(*engine_.turns, "turn-" + std::to_string(i));
  int done = 0, cancelled = 0;
  for (auto& recorder : recorders) {
    ASSERT_TRUE(recorder->wait_final());
    const auto events = describe(recorder->snapshot());
    // The script has no deltas, so the final event is the only one a turn may have.
    ASSERT_EQ(events.size(), 1u);
    done += events[0] == "done end_turn" ? 1 : 0;
    cancelled += events[0] == "cancelled" ? 1 : 0;
  }
  // Five turns were accepted: the one released ends as done, and the four cancelled while waiting
  // end as cancelled.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(cancelled, 4);
  EXPECT_TRUE(refused->snapshot().empty());
  EXPECT_EQ(engine_.turns->size(), 0u);
}

// A cancel raised right after the start, before the turn's task first ran (one task thread,
// which the starting task holds until it returns).
TEST(TurnsCancel, RaisedBeforeTheTaskRunsEndsTheTurnCancelled) {
  async::Runtime runtime({.task_threads = 1});
  EngineHandles engine{.host = std::make_shared<ProviderHost>(),
                       .keys = {},
                       .turns = std::make_shared<TurnTable>(),
                       .turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1),
                       .preferences = std::make_shared<SharedPreferences>()};
  build_provider_catalogue(*engine.host, {});
  auto script = std::make_shared<Script>();
  script->waits = true;
  auto recorder = std::make_shared<Recorder>();
  auto start_and_cancel = [](TurnRun run, const EngineHandles& handles,
                             TurnSink sink) -> awaitable<base::Result<std::string>> {
    auto id =
        start_turn_with_run(std::move(run), handles, "claude", "sonnet", person_says("hi"), std::move(sink));
    // No one waits on the signal yet. It is kept, so the turn's task finds it raised at its first
    // wait.
    if (id) cancel_local_turn(*handles.turns, *id);
    co_return id;
  };
  const auto id = runtime.block_on(start_and_cancel(scripted(script), engine, Recorder::sink(recorder)));
  // The outer result is the run time's and the inner one the start's, so both need checking.
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(describe(recorder->snapshot()), std::vector<std::string>{"cancelled"});
  // Whether the run gets to begin at all is left open: none started and none unwound is as good as
  // one of each.
  EXPECT_EQ(script->unwound.load(), script->started.load());
  EXPECT_EQ(engine.turns->size(), 0u);
}

TEST_F(Turns, CancelDuringTheRunDropsTheRunBeforeTheFinalEvent) {
  auto script = std::make_shared<Script>();
  script->deltas = {"Hel", "lo"};
  script->waits = true;
  // Stays at -1 if no final event comes. A 1 means the run's frame was already gone when the event
  // was sent, a 0 that it was not.
  std::atomic<int> unwound_at_final{-1};
  auto recorder = std::make_shared<Recorder>();
  auto inner = Recorder::sink(recorder);
  // Moved into the sink below, so the weak pointer beside it tells when the last copy of the sink
  // is destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> sink_held = token;
  TurnSink sink([&, inner, token = std::move(token)](const TurnEvent& event) {
    if (!std::holds_alternative<turn_event::Delta>(event)) unwound_at_final = script->unwound.load();
    inner(event);
  });
  const auto id = start(scripted(script), "claude", "sonnet", person_says("hi"), std::move(sink));
  ASSERT_TRUE(id);
  // With both deltas seen, the cancel falls into the run's wait and the expected list of events is
  // fixed.
  ASSERT_TRUE(recorder->wait_events(2));
  cancel_local_turn(*engine_.turns, *id);
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(describe(recorder->snapshot()), (std::vector<std::string>{"delta Hel", "delta lo", "cancelled"}));
  EXPECT_EQ(unwound_at_final.load(), 1);
  EXPECT_EQ(engine_.turns->size(), 0u);
  // Polled, because the turn destroys its sink only after the call with the final event has
  // returned, while wait_final can wake during that call.
  EXPECT_TRUE(eventually([&] { return sink_held.expired(); }));  // released right after the final event
}

TEST_F(Turns, TheRunsOutcomeIsTheFinalEventAndALaterCancelDoesNothing) {
  const auto failure = base::engine_error_new(base::ErrorKind::AuthRequired, "Claude needs a sign-in");
  struct Case {
    base::Result<std::string> outcome;
    std::string final_event;
  };
  // An empty outcome text is still a success and gives Done with nothing in it.
  const Case cases[] = {
      {std::string("end_turn"), "done end_turn"},
      {std::string(""), "done "},
      {std::unexpected(failure), "error AuthRequired: Claude needs a sign-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_event);
    auto script = std::make_shared<Script>();
    // The empty delta must be passed on like the other.
    script->deltas = {"a", ""};
    script->outcome = c.outcome;
    auto recorder = std::make_shared<Recorder>();
    const auto id = start(script, recorder);
    ASSERT_TRUE(id);
    ASSERT_TRUE(recorder->wait_final());
    // The turn left the table before its final event, so this id is as unknown by now as the
    // "turn-999" that was never given out.
    cancel_local_turn(*engine_.turns, *id);
    cancel_local_turn(*engine_.turns, "turn-999");
    // Gives a wrong second event time to arrive before the list is compared.
    runtime_.block_on(async::sleep_for(20ms));
    EXPECT_EQ(describe(recorder->snapshot()), (std::vector<std::string>{"delta a", "delta ", c.final_event}));
    if (!c.outcome) {
      // Compares the whole error value, not only the text that describe() makes of it.
      EXPECT_EQ(std::get<turn_event::Error>(recorder->snapshot().back()).error, failure);
    }
  }
  EXPECT_EQ(engine_.turns->size(), 0u);
}

// A run can only give deltas, and only until the turn has ended, even through a sink it kept.
TEST_F(Turns, NothingReachesTheSinkAfterTheFinalEvent) {
  // Lives outside the run, so the sink stored in it can still be called when the turn is over.
  auto kept = std::make_shared<TurnSink>();
  TurnRun run = [kept](const EngineHandles&, const ProviderEntry&, const std::vector<ChatMessage>&,
                       const std::optional<std::string>&,
                       const TurnSink& sink) -> awaitable<base::Result<std::string>> {
    *kept = sink;
    sink(turn_event::Delta{"x"});
    // The sink handed to a run lets only deltas through, so these two vanish and the run's return
    // value alone decides the final event.
    sink(turn_event::Done{"from the run"});
    sink(turn_event::Cancelled{});
    co_return std::string("end_turn");
  };
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> held = recorder;
  ASSERT_TRUE(start(run, "claude", "sonnet", person_says("hi"), Recorder::sink(recorder)));
  ASSERT_TRUE(recorder->wait_final());
  (*kept)(turn_event::Delta{"late"});
  (*kept)(turn_event::Done{"late"});
  // "late" is dropped twice over: the delta because the turn is closed, the Done because of its
  // type.
  EXPECT_EQ(describe(recorder->snapshot()), (std::vector<std::string>{"delta x", "done end_turn"}));
  EXPECT_EQ(recorder->after_final, 0);
  // Leaves the recorder to the turn's sink alone. That sink was moved out for the final event and
  // destroyed after it, though the kept one still exists.
  recorder.reset();
  EXPECT_TRUE(eventually([&] { return held.expired(); }));  // the kept sink holds no reference
}

TEST_F(Turns, StoppingTheRunTimeEndsRunningTurnsCancelled) {
  auto script = std::make_shared<Script>();
  script->waits = true;
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  ASSERT_TRUE(start(script, first));
  ASSERT_TRUE(start(script, second));
  // Both runs have to be under way before the stop, or the count of two unwound runs below could
  // not be relied on.
  ASSERT_TRUE(eventually([&] { return script->started.load() == 2; }));
  // The tasks are dropped without an outcome, so it is the destructor of each turn's finish that
  // removes it from the table and sends Cancelled.
  runtime_.shutdown();
  for (auto* recorder : {first.get(), second.get()}) {
    ASSERT_TRUE(recorder->wait_final());
    EXPECT_EQ(describe(recorder->snapshot()), std::vector<std::string>{"cancelled"});
  }
  EXPECT_EQ(script->unwound.load(), 2);
  EXPECT_EQ(engine_.turns->size(), 0u);
}

// The relay's own sink: a delta past the answer's limit cancels the turn through the turn table
// from inside the delta, and the turn ends without a deadlock.
TEST_F(Turns, TheRelaySinkStopsATurnPastItsOutputLimit) {
  relay::test::RecordingQueue queue;
  auto in_flight = std::make_shared<relay::InFlightTable>();
  auto request = std::make_shared<relay::RelayRequest>(std::string(relay::test::kId), queue.sender(),
                                                       in_flight, relay::test::golden_sealer());
  // The limit is 5: "abc" fits with 3, and "defgh" would bring the total to 8. The cancel is then
  // raised while the turn's own lock is held for the delta, which works because cancelling takes
  // only the table's lock and raises a signal.
  relay::RelayTurnSink relay_sink{
      request, [turns = engine_.turns](const std::string& id) { cancel_local_turn(*turns, id); }, 5};
  auto go = std::make_shared<async::Notify>();
  auto unwound = std::make_shared<std::atomic<int>>(0);
  TurnRun run = [go, unwound](const EngineHandles&, const ProviderEntry&, const std::vector<ChatMessage>&,
                              const std::optional<std::string>&,
                              const TurnSink& sink) -> awaitable<base::Result<std::string>> {
    async::test_support::Tracker tracker{unwound.get()};
    // Holds the deltas back until the turn's id is registered for the request, since the relay
    // needs that id to cancel the turn.
    co_await go->notified();
    sink(turn_event::Delta{"abc"});
    sink(turn_event::Delta{"defgh"});
    // Far longer than the test waits, so only the cancel can end this run.
    co_await async::sleep_for(1h);
    co_return std::string("end_turn");
  };
  const auto id =
      start(run, "claude", "sonnet", person_says("hi"),
            TurnSink([relay_sink](const TurnEvent& event) { relay::forward_turn_event(relay_sink, event); }));
  ASSERT_TRUE(id);
  ASSERT_TRUE(in_flight->register_unless_finished(*request, relay::in_flight::Turn{*id}));
  go->notify_one();
  ASSERT_TRUE(eventually([&] { return unwound->load() == 1 && engine_.turns->size() == 0; }));
  // The delta past the limit is not sent, not even in part, and the Cancelled that ends the turn
  // adds no third message after the error.
  EXPECT_EQ(queue.texts(),
            (std::vector<std::string>{
                R"({"kind":"delta","text":"abc"})",
                R"({"kind":"error","code":"invalid_request","message":"the answer passed its size limit"})",
            }));
  EXPECT_EQ(in_flight->size(), 0u);
}

// Starts from several threads race cancels from others and the runs' own ends: every accepted
// turn gets its deltas and then exactly one final event, and the table ends empty.
TEST_F(Turns, ConcurrentStartsAndCancels) {
  TurnRun run = [](const EngineHandles&, const ProviderEntry&, const std::vector<ChatMessage>&,
                   const std::optional<std::string>&,
                   const TurnSink& sink) -> awaitable<base::Result<std::string>> {
    // The short pauses leave gaps in which a cancel can land between two deltas.
    for (int i = 0; i < 3; ++i) {
      sink(turn_event::Delta{std::to_string(i)});
      co_await async::sleep_for(50us);
    }
    co_return std::string("end_turn");
  };
  // Four threads with 40 starts each make 160 attempts. They do not wait for their turns to end,
  // so some may meet the limit of four and be refused.
  constexpr int kThreads = 4;
  constexpr int kTurns = 40;
  std::mutex mutex;
  std::vector<std::shared_ptr<Recorder>> accepted;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTurns; ++i) {
        auto recorder = std::make_shared<Recorder>();
        auto id = start(run, "claude", "sonnet", person_says("hi"), Recorder::sink(recorder));
        if (!id) {
          EXPECT_EQ(id.error().kind, base::ErrorKind::UsageLimit);
          continue;
        }
        std::thread canceller([&, id = *id, i] {
          // Odd rounds cancel at once; even ones wait first, from nothing in round 0 to 380
          // microseconds in round 38. The cancels thus fall before, during and after the run's
          // three pauses.
          if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
          cancel_local_turn(*engine_.turns, id);
        });
        canceller.join();
        std::lock_guard lock(mutex);
        accepted.push_back(std::move(recorder));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // If every start had been refused, the loop below would check nothing and still pass.
  ASSERT_FALSE(accepted.empty());
  for (auto& recorder : accepted) {
    ASSERT_TRUE(recorder->wait_final());
    const auto events = recorder->snapshot();
    // A cancel may cut the deltas short but may not leave a gap or change their order: "delta 0"
    // and then "cancelled" is fine, while "delta 1" in first place is not.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(describe(events[i]), "delta " + std::to_string(i));
    }
    const auto last = describe(events.back());
    // Both ends are allowed, because a cancel can come too late to stop its run.
    EXPECT_TRUE(last == "done end_turn" || last == "cancelled") << last;
    EXPECT_EQ(recorder->after_final, 0);
  }
  EXPECT_TRUE(eventually([&] { return engine_.turns->size() == 0; }));
}

}  // namespace
}  // namespace quorvel::providers
