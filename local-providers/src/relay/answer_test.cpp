/*
 * Checks the text, numbering and ending of relay answers by sealing them through a real
 * RelayRequest and opening the recorded frames again with the known answer key. Each test but the
 * first builds a Fixture, sends answers straight to the request or as turn events through a sink,
 * then compares sequence numbers, plaintexts, the in-flight table and the turns asked to stop. The
 * first test needs no request and compares JSON strings. The checks run on a single thread, so
 * frames are read right after the calls that queued them.
 */
#include "relay/answer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "relay/answer_test_support.hpp"

namespace quorvel::relay {
namespace {

using providers::TurnEvent;
namespace ev = providers::turn_event;
using test::RecordingQueue;

// A request wired to a recording queue and an in-flight table. The queue's sender and the sink's
// cancel callback hold pointers into the fixture, so it has to stay where it was built and outlive
// any sink made from it.
struct Fixture {
  RecordingQueue queue;
  std::shared_ptr<InFlightTable> table = std::make_shared<InFlightTable>();
  std::shared_ptr<RelayRequest> request =
      std::make_shared<RelayRequest>(std::string(test::kId), queue.sender(), table, test::golden_sealer());
  std::vector<std::string> cancelled_turns;

  RelayTurnSink sink(std::uint64_t max_output_bytes) {
    return {request, [this](const std::string& id) { cancelled_turns.push_back(id); }, max_output_bytes};
  }
  std::vector<std::uint64_t> seqs() {
    std::vector<std::uint64_t> out;
    for (const auto& f : queue.frames) out.push_back(f.seq);
    return out;
  }
};

TEST(RelayAnswer, WritesEachFormCompactly) {
  cdp::BrowserResult browser;
  browser.url = "https://a/";
  browser.title = "A";
  // JSON has no NaN, so the expected text below carries null in its place.
  browser.scroll_y = std::nan("");
  const workspace::WorkspaceReply reply{1, "project", workspace::FileWritten{"a", 5, "h", true}};
  struct Case {
    RelayAnswer answer;
    const char* json;
  };
  // The last case feeds a lone 0xFF byte, which is not valid UTF-8, and expects the replacement
  // character U+FFFD (EF BF BD) instead of a failed write.
  const Case cases[] = {
      {answer::Delta{"Hel\"lo\n"}, R"({"kind":"delta","text":"Hel\"lo\n"})"},
      {answer::Done{"end_turn"}, R"({"kind":"done","stop":"end_turn"})"},
      {answer::Browser{browser}, R"({"kind":"browser","result":{"url":"https://a/","title":"A","scroll_y":null}})"},
      {answer::Workspace{reply},
       R"({"kind":"workspace","result":{"folder":"project","result":{"created":true,"path":"a","sha256":"h","size_bytes":5,"type":"written"},"workspace":1}})"},
      {error_answer("tool_denied", "this device runs no local browser"),
       R"({"kind":"error","code":"tool_denied","message":"this device runs no local browser"})"},
      {answer_from_event(TurnEvent{ev::Cancelled{}}), R"({"kind":"error","code":"cancelled","message":"the request was cancelled"})"},
      {answer_from_event(TurnEvent{ev::Error{base::engine_error_new(base::ErrorKind::UsageLimit, "too many local turns are running")}}),
       R"({"kind":"error","code":"usage_limit","message":"too many local turns are running"})"},
      {answer_from_event(TurnEvent{ev::Delta{"\xff"}}), "{\"kind\":\"delta\",\"text\":\"\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_relay_answer(c.answer), c.json);
}

TEST(RelayAnswer, TurnAnswersAreNumberedAndEndWithTheFinalOne) {
  Fixture f;
  const auto sink = f.sink(100);
  for (const char* text : {"a", "b", "c"}) forward_turn_event(sink, TurnEvent{ev::Delta{text}});
  forward_turn_event(sink, TurnEvent{ev::Done{"end_turn"}});
  // Anything after the final answer is discarded.
  forward_turn_event(sink, TurnEvent{ev::Delta{"late"}});
  // The turn already ended with Done, which took number 3. This second final answer must neither
  // queue a frame nor use a number.
  forward_turn_event(sink, TurnEvent{ev::Cancelled{}});
  EXPECT_EQ(f.seqs(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(f.queue.texts(), (std::vector<std::string>{R"({"kind":"delta","text":"a"})", R"({"kind":"delta","text":"b"})",
                                                       R"({"kind":"delta","text":"c"})", R"({"kind":"done","stop":"end_turn"})"}));
  EXPECT_TRUE(is_request_finished(*f.request));
}

TEST(RelayAnswer, SizeLimitDropsTheCrossingDeltaAndStopsTheTurn) {
  Fixture f;
  // The entry is stored under the request's id, because finishing removes it by that id. The turn
  // id inside it is what the cancel callback must receive.
  ASSERT_FALSE(f.table->register_in_flight(std::string(test::kId), in_flight::Turn{"turn-7"}).has_value());
  const auto sink = f.sink(10);
  forward_turn_event(sink, TurnEvent{ev::Delta{"123456"}});
  forward_turn_event(sink, TurnEvent{ev::Delta{"7890"}});  // 10 is not more than 10
  // The running total would become 6 + 4 + 1 = 11, over the limit of 10, so "x" is replaced by the
  // error answer and the removed entry names the turn to stop.
  forward_turn_event(sink, TurnEvent{ev::Delta{"x"}});
  forward_turn_event(sink, TurnEvent{ev::Cancelled{}});  // the stopped turn's own end
  EXPECT_EQ(f.queue.texts(),
            (std::vector<std::string>{R"({"kind":"delta","text":"123456"})", R"({"kind":"delta","text":"7890"})",
                                      R"({"kind":"error","code":"invalid_request","message":"the answer passed its size limit"})"}));
  EXPECT_EQ(f.cancelled_turns, (std::vector<std::string>{"turn-7"}));
  EXPECT_EQ(f.table->size(), 0u);

  // An answer of exactly the limit, 5 of 5 bytes, ends normally: one delta, one done, no cancel.
  Fixture whole;
  const auto exact = whole.sink(5);
  forward_turn_event(exact, TurnEvent{ev::Delta{"12345"}});
  forward_turn_event(exact, TurnEvent{ev::Done{"end_turn"}});
  EXPECT_EQ(whole.queue.texts().size(), 2u);
  EXPECT_TRUE(whole.cancelled_turns.empty());
}

TEST(RelayAnswer, OneFinalAnswerPerRequestAndTheEntryGoes) {
  Fixture f;
  auto request = f.request;
  // The task entry owns the request and the request owns the table, a cycle that lasts until
  // finishing removes the entry.
  EXPECT_TRUE(f.table->register_unless_finished(*request, in_flight::Task{[] {}, request}));
  EXPECT_EQ(f.table->size(), 1u);

  // A cancel answer wins; the task's own result that arrives later is discarded.
  const auto removed = finish_relay_request(*request, error_answer(kCancelledCode, kCancelledMessage));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(std::holds_alternative<in_flight::Task>(*removed));
  EXPECT_FALSE(finish_relay_request(*request, answer::Workspace{}).has_value());
  EXPECT_EQ(f.seqs(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(f.queue.texts()[0], R"({"kind":"error","code":"cancelled","message":"the request was cancelled"})");

  // A finished request is never registered, so it leaves no stale entry.
  EXPECT_FALSE(f.table->register_unless_finished(*request, in_flight::Task{[] {}, request}));
  EXPECT_EQ(f.table->size(), 0u);
}

TEST(RelayAnswer, ClosedQueueAndExhaustedSequence) {
  Fixture f;
  f.queue.open = false;
  // The number is taken before the queue refuses the frame, so the next answer goes out as 1 and
  // the receiver can see the gap.
  seal_and_queue_answer(*f.request, answer::Delta{"lost"});
  f.queue.open = true;
  seal_and_queue_answer(*f.request, answer::Delta{"kept"});
  EXPECT_EQ(f.seqs(), (std::vector<std::uint64_t>{1})) << "the closed queue still used seq 0";

  Fixture end;
  // One number is left to use: max - 1 seals "last", while the next answer would need max, which
  // sealing refuses.
  end.request->set_next_seq_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
  seal_and_queue_answer(*end.request, answer::Delta{"last"});
  EXPECT_FALSE(is_request_finished(*end.request));
  seal_and_queue_answer(*end.request, answer::Delta{"one too many"});
  EXPECT_TRUE(is_request_finished(*end.request)) << "an exhausted sequence finishes the request";
  // The request finished without a final frame, so even Done is dropped and the single frame stays
  // the only one.
  seal_and_queue_answer(*end.request, answer::Done{"end_turn"});
  EXPECT_EQ(end.seqs(), (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max() - 1}));
}

TEST(RelayAnswer, OutputCountSaturates) {
  Fixture f;
  EXPECT_EQ(f.request->add_output_bytes(std::numeric_limits<std::uint64_t>::max() - 1), std::numeric_limits<std::uint64_t>::max() - 1);
  // Plain addition would wrap to 3 here and let an oversized answer pass as a tiny one.
  EXPECT_EQ(f.request->add_output_bytes(5), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorvel::relay
