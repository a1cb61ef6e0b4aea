// Answers of one request sealed from several threads at once, as a turn's sink, a cancel and a
// tool task can do: the frames must still be numbered without gaps in queue order, and only one
// final answer may leave.
#include "relay/answer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "relay/answer_test_support.hpp"

namespace quorvel::relay {
namespace {

TEST(RelayAnswerThreads, ConcurrentAnswersStayInSequence) {
  test::RecordingQueue queue;
  auto table = std::make_shared<InFlightTable>();
  auto request = std::make_shared<RelayRequest>(std::string(test::kId), queue.sender(), table, test::golden_sealer());
  ASSERT_TRUE(table->register_unless_finished(*request, in_flight::Task{[] {}, request}));

  constexpr int kThreads = 4;
  constexpr int kDeltas = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDeltas; ++i) seal_and_queue_answer(*request, answer::Delta{std::to_string(t)});
      (void)finish_relay_request(*request, answer::Done{"thread " + std::to_string(t)});
    });
  }
  for (auto& thread : threads) thread.join();
  request.reset();

  const auto texts = queue.texts();
  ASSERT_FALSE(texts.empty());
  for (std::size_t i = 0; i < queue.frames.size(); ++i) EXPECT_EQ(queue.frames[i].seq, i);
  int finals = 0;
  for (const auto& text : texts) {
    EXPECT_NE(text, "!");
    finals += text.starts_with(R"({"kind":"done")") ? 1 : 0;
  }
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(texts.back().starts_with(R"({"kind":"done")"));
  EXPECT_EQ(table->size(), 0u);
}

}  // namespace
}  // namespace quorvel::relay
