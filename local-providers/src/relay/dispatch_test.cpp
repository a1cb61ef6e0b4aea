/*
 * Tests the replay guard on its own and then the frame handler from end to end against a scripted
 * engine. A test seals a plaintext with Device::request, passes the frame to handle and reads the
 * opened replies with answers. The queued frames, the in-flight table, the seen ids and the clock
 * live in the Device and carry over from one message to the next. A request has to be built before
 * its answers are read, because building it stores the key that opens them. Scripted turns move
 * only when a test feeds their sink, so the order of events is fixed.
 */
#include "relay/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "relay/answer_test_support.hpp"

namespace quorvel::relay {
namespace {

using namespace std::chrono_literals;
using providers::TurnEvent;
namespace ev = providers::turn_event;

constexpr std::string_view kTurn =
    R"({"provider":"local:x","model":"m","messages":[{"role":"user","content":"hi"}],"max_output_bytes":100})";

// A version-7 id whose embedded time is `at` (to the millisecond), told apart by `n`.
std::string uuid_at(RealtimePoint at, unsigned n = 0) {
  // Rounds down to the millisecond, so an id can lie up to a millisecond before `at`. One made for
  // 300 s and 1 ns after kNow would still fall inside the window, while 301 s is outside it either
  // way.
  const auto millis = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  char text[64];
  // The 48-bit time fills the first two groups, the high 32 bits and then the low 16:
  // 1688096058518 is 0x01890a5dac96 and gives 01890a5d-ac96. The 7 that opens the third group is
  // the version the guard asks for.
  std::snprintf(text, sizeof text, "%08llx-%04llx-7abc-8def-%012x", (millis >> 16) & 0xffff'ffffu, millis & 0xffffu, n & 0xffff'ffffu);
  return text;
}

// The last 456'789 ns are lost in uuid_at, so ids made for kNow carry 1'700'000'000'123 ms and sit
// slightly behind the clock.
const RealtimePoint kNow = RealtimePoint(1'700'000'000s) + 123'456'789ns;

// The engine's turns, scripted: each start is recorded, and `on_start` may feed the sink before
// start_turn returns, as a fast turn does.
struct ScriptedTurns {
  // Keeps the sink along with the arguments, so a test can feed the turn long after start_turn has
  // returned.
  struct Started {
    std::string provider, model;
    std::vector<providers::ChatMessage> messages;
    TurnSink sink;
  };
  std::vector<Started> started;
  std::vector<std::string> cancelled;
  std::optional<base::EngineError> refusal;
  std::function<void(const TurnSink&)> on_start;

  TurnControl control() {
    return {
        [this](std::string provider, std::string model, std::vector<providers::ChatMessage> messages,
               TurnSink sink) -> base::Result<std::string> {
          // A refused start records nothing, so `started` tells it apart from a turn that ran.
          if (refusal) return std::unexpected(*refusal);
          // Has to come before the push, which moves the sink away. The handler does not know the
          // turn id yet at this point.
          if (on_start) on_start(sink);
          started.push_back({std::move(provider), std::move(model), std::move(messages), std::move(sink)});
          // Counted after the push, so the first turn is turn-1.
          return "turn-" + std::to_string(started.size());
        },
        [this](const std::string& turn_id) { cancelled.push_back(turn_id); },
    };
  }
};

// One device with its connection state; requests are sealed to it by our own sender.
struct Device {
  std::shared_ptr<const DeviceKeys> keys = std::make_shared<const DeviceKeys>(*parse_device_keys(test::kKeyText));
  std::vector<AnswerFrame> frames;
  // Filled by request() and read by answers(), with the request id as the key.
  std::map<std::string, std::array<std::uint8_t, 32>> answer_keys;
  std::shared_ptr<InFlightTable> in_flight = std::make_shared<InFlightTable>();
  std::shared_ptr<SeenRequests> seen = std::make_shared<SeenRequests>();
  RealtimePoint now = kNow;
  ScriptedTurns turns;
  // Both starters stay empty unless a test sets them, which is how a device without that tool
  // looks to the handler.
  ToolTaskStarter<cdp::BrowserCall> browser;
  ToolTaskStarter<workspace::AgentCall> agent;

  // Built anew for each message, yet the shared pointers lead to the same table and seen ids, so a
  // later message meets the state left by an earlier one. The lambdas capture this Device, which
  // must stay in place as long as a sink or request can call them.
  FrameContext context() {
    return FrameContext{
        .keys = keys,
        .sender = [this](OutgoingFrame frame) {
          // Only answers are expected; a suppliers frame would make std::get throw and so fail the
          // test.
          frames.push_back(std::get<AnswerFrame>(std::move(frame)));
          return true;
        },
        .in_flight = in_flight,
        .seen = seen,
        .clock = [this] { return now; },
        .turns = turns.control(),
        .run_browser_call = browser,
        .handle_agent_call = agent,
    };
  }
  // Seals the plaintext to this device and keeps the key for the replies. Joining the JSON by hand
  // works because a UUID and base64url text hold nothing that needs escaping.
  std::string request(const std::string& id, std::string_view plaintext) {
    auto sealed = test::seal_request(*keys, id, plaintext);
    answer_keys[id] = sealed.answer_key;
    return R"({"type":"request","id":")" + id + R"(","enc":")" + sealed.enc + R"(","ct":")" + sealed.ct + "\"}";
  }
  void handle(std::string_view text) { handle_server_frame(context(), text); }
  // The answers to `id` in the order they were queued, each checked to follow the one before.
  std::vector<std::string> answers(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& frame : frames) {
      if (frame.id != id) continue;
      // out.size() is the number of answers already read for this id, so the numbering must start
      // at 0 and have no gap: the third answer carries 2.
      EXPECT_EQ(frame.seq, out.size()) << id;
      out.push_back(test::open_answer(answer_keys.at(id), id, frame));
    }
    return out;
  }
};

constexpr const char* kMalformed =
    R"({"kind":"error","code":"invalid_request","message":"the request is malformed, too large or carries tools"})";
constexpr const char* kCancelled = R"({"kind":"error","code":"cancelled","message":"the request was cancelled"})";

// The first twelve hexadecimal digits are the time: 01890a5d-ac96 is 0x01890a5dac96, or
// 1688096058518 ms.
TEST(RelayIds, VersionSevenTextsAndTheirTime) {
  EXPECT_EQ(uuid_v7_millis("017F22E2-79B0-7CC3-98C4-DC0C0C07398F"), 1645557742000u);
  EXPECT_EQ(uuid_v7_millis("01890a5d-ac96-774b-bcce-b302099a8057"), 1688096058518u);
  EXPECT_EQ(uuid_v7_millis("01890a5d-ac96-774b-0cce-b302099a8057"), 1688096058518u);  // variant not checked
  for (const char* bad : {
           "01890a5d-ac96-474b-bcce-b302099a8057",   // version 4
           "01890a5dac96774bbcceb302099a8057",       // no hyphens
           "01890a5d-ac96-774b-bcce-b302099a805",    // last group short
           "01890a5-dac96-774b-bcce-b302099a8057",   // groups of the wrong lengths
           "01890a5d-ac96-774b-bcce-b302099a805g",   // not hexadecimal
           "01890a5d-ac96-774b-bcce-b302099a8057-",  // a sixth group
           " 1890a5d-ac96-774b-bcce-b302099a8057",
           "",
       }) {
    EXPECT_FALSE(uuid_v7_millis(bad).has_value()) << bad;
  }
}

// The clock moves around a fixed embedded time, so both edges are hit exactly: 300 s passes and
// one nanosecond more fails. The largest 48-bit time is about 2.8e14 ms, or 2.8e20 ns, more than a
// signed 64-bit nanosecond count can hold (about 9.2e18), so converting it directly would
// overflow.
TEST(RelayIds, TimeWindowIsThreeHundredSecondsToTheNanosecond) {
  const RealtimePoint at = RealtimePoint(1'688'096'058'518ms);
  const std::uint64_t millis = 1'688'096'058'518;
  struct Case {
    std::chrono::nanoseconds clock_offset;
    bool accepted;
  };
  const Case cases[] = {
      {0ns, true},         {299s, true}, {-299s, true}, {300s, true}, {-300s, true}, {300s + 1ns, false},
      {-300s - 1ns, false}, {301s, false}, {-301s, false}, {-10'000h, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within_request_window(millis, at + c.clock_offset), c.accepted) << c.clock_offset.count();
  }
  // The largest embedded time, and a clock before 1970, compute without overflow.
  EXPECT_FALSE(within_request_window(0xffff'ffff'ffffu, kNow));
  // Embedded time 0 is the start of 1970, so a clock 300 s earlier lies right on the edge.
  EXPECT_TRUE(within_request_window(0, RealtimePoint(-300s)));
  EXPECT_FALSE(within_request_window(0, RealtimePoint(-300s - 1ns)));
}

TEST(RelayIds, SeenIdsArePrunedAfterSixHundredSeconds) {
  SeenRequestMap map;
  (void)remember_request_id(map, "exact", kNow - 600s);
  (void)remember_request_id(map, "older", kNow - 600s - 1ns);
  (void)remember_request_id(map, "future", kNow + 3600s);
  // Storing the same time again returns the earlier one and leaves the entry exactly 600 s old for
  // the prune that follows.
  EXPECT_EQ(remember_request_id(map, "exact", kNow - 600s), kNow - 600s);
  prune_seen_requests(map, kNow);
  EXPECT_TRUE(map.contains("exact"));
  EXPECT_FALSE(map.contains("older"));
  EXPECT_TRUE(map.contains("future"));
}

TEST(RelayIds, AdmitsFreshIdsOnceAndNothingOnceFull) {
  SeenRequestMap map;
  const std::string id = uuid_at(kNow);
  EXPECT_TRUE(admit_request_id(map, id, kNow));
  EXPECT_FALSE(admit_request_id(map, id, kNow + 10s));  // a replay, whose time is refreshed
  EXPECT_EQ(map.at(id), kNow + 10s);
  // Neither this id nor the next is stored, so refused ids take up no room and the size stays at
  // one.
  EXPECT_FALSE(admit_request_id(map, uuid_at(kNow - 301s), kNow));
  EXPECT_FALSE(admit_request_id(map, "not-an-id", kNow));
  EXPECT_EQ(map.size(), 1u);

  // Fills the map without going through the guard. The map already holds one id, so `i` ends at
  // 65'535 and the id numbered 999'999 is new: its refusal comes from the full map alone.
  for (unsigned i = 1; map.size() < kMaxSeenRequests; ++i) map.emplace(uuid_at(kNow, i), kNow);
  EXPECT_FALSE(admit_request_id(map, uuid_at(kNow, 999'999), kNow));
  EXPECT_EQ(map.size(), kMaxSeenRequests);
  // Once the old ones are pruned there is room again.
  EXPECT_TRUE(admit_request_id(map, uuid_at(kNow + 611s, 999'999), kNow + 611s));
  // The replayed id was refreshed to 10 s after kNow, so it is forgotten only past 610 s. At 611 s
  // every old entry is gone and just the new one is left.
  EXPECT_EQ(map.size(), 1u);
}

TEST(RelayDispatch, RunsATurnAndSealsItsAnswersInSequence) {
  Device device;
  const std::string id = uuid_at(kNow);
  device.handle(device.request(id, kTurn));
  ASSERT_EQ(device.turns.started.size(), 1u);
  // The reference stays valid because no second turn starts; a push could move the vector's
  // elements.
  const auto& turn = device.turns.started[0];
  EXPECT_EQ(turn.provider, "local:x");
  EXPECT_EQ(turn.model, "m");
  ASSERT_EQ(turn.messages.size(), 1u);
  EXPECT_EQ(turn.messages[0].content, "hi");
  EXPECT_EQ(device.in_flight->size(), 1u);

  turn.sink(TurnEvent{ev::Delta{"Hel"}});
  turn.sink(TurnEvent{ev::Delta{"lo"}});
  turn.sink(TurnEvent{ev::Done{"end_turn"}});
  // An event after the final one is discarded, so no fourth answer appears.
  turn.sink(TurnEvent{ev::Delta{"late"}});
  EXPECT_EQ(device.answers(id), (std::vector<std::string>{R"({"kind":"delta","text":"Hel"})",
                                                          R"({"kind":"delta","text":"lo"})",
                                                          R"({"kind":"done","stop":"end_turn"})"}));
  EXPECT_EQ(device.in_flight->size(), 0u);
  // A turn that ended by itself after its start returned is not told to stop.
  EXPECT_TRUE(device.turns.cancelled.empty());
}

TEST(RelayDispatch, DropsReplayedStaleAndDamagedRequestsSilently) {
  Device device;
  const std::string id = uuid_at(kNow);
  const std::string frame = device.request(id, kTurn);

  // One flipped bit in ct: no answer, nothing remembered, and the sound frame still runs.
  std::string flipped = frame;
  // The key, colon and opening quote take six characters, so this is the fifth character of ct.
  // The swap keeps it valid base64url, so what fails is the opening of the sealed bytes and not
  // the reading of the text.
  const auto ct_at = flipped.find(R"("ct":")") + 10;
  flipped[ct_at] = flipped[ct_at] == 'A' ? 'B' : 'A';
  device.handle(flipped);
  // The request is opened before its id is remembered. In the other order a damaged copy would
  // block the sound frame sent next.
  EXPECT_EQ(device.seen->size(), 0u);

  device.handle(frame);
  device.handle(frame);  // replayed within 600 s
  // At 299 s the id is still inside the 300 s window, so only the memory of it can stop the frame.
  device.now += 299s;
  device.handle(frame);
  EXPECT_EQ(device.turns.started.size(), 1u);

  // These ids are new and properly sealed, which leaves their time as the only ground for dropping
  // them.
  for (auto offset : {301s, -301s}) {
    const std::string stale = uuid_at(device.now + offset);
    device.handle(device.request(stale, kTurn));
  }
  std::string wrong_version = uuid_at(device.now, 7);
  // Character 14 opens the third group, after 8 + 1 + 4 + 1 characters. It is changed before
  // sealing, so the frame opens and is dropped for its version.
  wrong_version[14] = '4';
  device.handle(device.request(wrong_version, kTurn));
  for (const char* text : {"", "{}", "[]", R"({"type":"Request","id":"x","enc":"x","ct":"x"})",
                           R"({"type":"cancel","id":"x","enc":"x"})"}) {
    device.handle(text);
  }
  EXPECT_EQ(device.turns.started.size(), 1u);
  EXPECT_TRUE(device.frames.empty());
}

TEST(RelayDispatch, AnswersEveryRequestThatCannotRunOnce) {
  Device device;
  // Set for all the cases: a malformed plaintext that reached the engine would come back with this
  // message and not with kMalformed.
  device.turns.refusal = base::engine_error_new(base::ErrorKind::InvalidRequest, "the last message must be the person's");
  // The list is empty and still refused: the presence of the member is enough.
  const std::string tools =
      R"({"provider":"p","model":"m","messages":[{"role":"user","content":"hi"}],"max_output_bytes":100,"tools":[]})";
  const std::string empty = R"({"provider":"p","model":"m","messages":[],"max_output_bytes":100})";
  const std::string too_long = R"({"provider":"p","model":"m","messages":[["user","hi"]],"max_output_bytes":1048577})";
  struct Case {
    std::string plaintext;
    std::string answer;
  };
  const Case cases[] = {
      {"not json", kMalformed},
      {tools, kMalformed},
      {empty, kMalformed},
      {too_long, kMalformed},
      {std::string(kTurn),
       R"({"kind":"error","code":"invalid_request","message":"the last message must be the person's"})"},
      {R"({"tool":"browser_screenshot","input":{}})",
       R"({"kind":"error","code":"tool_denied","message":"this device runs no local browser"})"},
      {R"({"tool":"local_list_files","input":{}})",
       R"({"kind":"error","code":"tool_denied","message":"this device opens no folder to the assistant"})"},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    // Each case needs an id of its own, or the guard would drop it as a replay and no answer would
    // come.
    const std::string id = uuid_at(kNow, ++n);
    device.handle(device.request(id, c.plaintext));
    EXPECT_EQ(device.answers(id), std::vector<std::string>{c.answer}) << c.plaintext;
  }
  EXPECT_EQ(device.in_flight->size(), 0u);
  EXPECT_TRUE(device.turns.started.empty());
}

TEST(RelayDispatch, ATurnThatEndsBeforeItsStartReturnsLeavesNoEntry) {
  Device device;
  // Runs inside start_turn, so the request is finished before the handler learns the turn id. An
  // entry left behind here would stay, since no further event comes to remove it.
  device.turns.on_start = [](const TurnSink& sink) {
    sink(TurnEvent{ev::Delta{"fast"}});
    sink(TurnEvent{ev::Done{"end_turn"}});
  };
  const std::string id = uuid_at(kNow);
  device.handle(device.request(id, kTurn));
  EXPECT_EQ(device.answers(id).size(), 2u);
  EXPECT_EQ(device.in_flight->size(), 0u);
  // The finished turn is told to stop, which the engine ignores for a turn it no longer has.
  EXPECT_EQ(device.turns.cancelled, std::vector<std::string>{"turn-1"});
}

TEST(RelayDispatch, CancelStopsATurnThroughTheEngine) {
  Device device;
  const std::string id = uuid_at(kNow);
  device.handle(device.request(id, kTurn));
  device.handle(R"({"type":"cancel","id":")" + id + "\"}");
  EXPECT_EQ(device.turns.cancelled, std::vector<std::string>{"turn-1"});
  EXPECT_EQ(device.in_flight->size(), 1u);  // the entry waits for the turn's cancellation

  // The turn's own final event closes the request, giving one cancelled answer and removing the
  // entry.
  device.turns.started[0].sink(TurnEvent{ev::Cancelled{}});
  EXPECT_EQ(device.answers(id), std::vector<std::string>{kCancelled});
  EXPECT_EQ(device.in_flight->size(), 0u);
  // Neither a finished id nor one that was never in flight reaches the engine, so the count stays
  // at one. The second message uses the array form.
  device.handle(R"({"type":"cancel","id":")" + id + "\"}");
  device.handle(R"(["cancel","01890a5d-ac96-774b-bcce-b302099a8057"])");
  EXPECT_EQ(device.turns.cancelled.size(), 1u);
}

TEST(RelayDispatch, CancelAbortsAToolTaskAndAnswersForIt) {
  Device device;
  int aborted = 0;
  std::shared_ptr<RelayRequest> held;
  device.agent = [&](std::shared_ptr<RelayRequest> request, workspace::AgentCall) {
    // Holding the request plays a task still at work. The abort function only counts, so the late
    // result further down comes from the test itself.
    held = std::move(request);
    return std::function<void()>([&aborted] { ++aborted; });
  };
  const std::string id = uuid_at(kNow);
  device.handle(device.request(id, R"({"tool":"local_list_files","input":{}})"));
  ASSERT_TRUE(held);
  EXPECT_EQ(device.in_flight->size(), 1u);

  device.handle(R"({"type":"cancel","id":")" + id + "\"}");
  // A repeated cancel must neither abort again nor add a second answer.
  device.handle(R"({"type":"cancel","id":")" + id + "\"}");
  EXPECT_EQ(aborted, 1);
  // The task's own result, coming after the cancel answer, is discarded.
  (void)finish_relay_request(*held, error_answer("tool_denied", "the person declined"));
  // Unlike a turn, a tool task is not waited for: the cancel is answered at once and the entry
  // goes with it.
  EXPECT_EQ(device.answers(id), std::vector<std::string>{kCancelled});
  EXPECT_EQ(device.in_flight->size(), 0u);
}

TEST(RelayDispatch, AToolTaskThatAnswersAtOnceIsNotTracked) {
  Device device;
  // Answers before the handler has received the abort function, so an entry made or kept after
  // that would never be removed.
  device.browser = [](std::shared_ptr<RelayRequest> request, cdp::BrowserCall) {
    (void)finish_relay_request(*request, error_answer("tool_denied", "the person took over the browser"));
    return std::function<void()>([] {});
  };
  const std::string id = uuid_at(kNow);
  device.handle(device.request(id, R"({"tool":"browser_screenshot","input":{}})"));
  EXPECT_EQ(device.answers(id).size(), 1u);
  EXPECT_EQ(device.in_flight->size(), 0u);
}

}  // namespace
}  // namespace quorvel::relay
