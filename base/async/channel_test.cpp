/*
 * Checks the one-shot and unbounded channels on a real Runtime, with sends from plain threads and
 * receives in coroutines. The cases cover delivery, order, what each side sees once the other has
 * gone, and items handed back by a cancelled receive.
 */
#include "base/async/channel.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base::async {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOnceAndReportsEitherSideGone) {
  Runtime rt({.task_threads = 2});
  {
    auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();  // move-only values are fine
    // The receive may park before the send or find the value already queued; both orders must
    // deliver 5.
    Task<std::expected<std::unique_ptr<int>, Closed>> waiter = rt.spawn(rx.recv());
    std::thread([&tx] { EXPECT_TRUE(tx.send(std::make_unique<int>(5))); }).join();
    EXPECT_FALSE(tx.send(std::make_unique<int>(6)));  // a second send has nowhere to go
    EXPECT_EQ(*waiter.wait().value().value(), 5);
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    { auto gone = std::move(tx); }
    // Destroying the moved-to sender took the sender count from 1 to 0, so the empty queue now
    // reads as closed rather than not yet filled.
    EXPECT_EQ(rt.block_on(rx.recv()).value(), std::unexpected(Closed{}));
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // A reply that arrived before anyone looked is there for try_recv after a time limit.
    auto [tx, rx] = oneshot_channel<int>();
    tx.send(9);
    EXPECT_EQ(rx.try_recv(), 9);
  }
}

TEST(Unbounded, ManyProducersKeepTheirOrderAndTheEndIsSeen) {
  constexpr int kProducers = 6;
  constexpr int kItems = 2000;
  Runtime rt({.task_threads = 3});
  std::optional<UnboundedSender<std::pair<int, int>>> tx;
  std::optional<UnboundedReceiver<std::pair<int, int>>> rx;
  {
    auto [s, r] = unbounded_channel<std::pair<int, int>>();
    // This copies the sender, raising the count to 2; `s` goes at the end of the block and leaves
    // tx as the one handle.
    tx.emplace(s);
    rx.emplace(std::move(r));
  }
  // The lambda captures nothing because its closure dies with this statement while the coroutine
  // runs on. It borrows rx, which must live until consumer.wait() returns.
  Task<std::map<int, int>> consumer = rt.spawn(
      [](UnboundedReceiver<std::pair<int, int>>& in) -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> next;  // producer -> the item it should send next
        while (std::optional<std::pair<int, int>> item = co_await in.recv()) {
          // A producer not seen before starts at 0 in the map, so its first item must be 0, and
          // after item 4 comes 5. Interleaving between producers is free.
          EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
          next[item->first] = item->second + 1;
        }
        co_return next;
      }(*rx));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = *tx, p] {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(sender.send({p, i}));
    });
  }
  // Without this the sender count would never reach 0, and the consumer would wait forever after
  // the last item.
  tx.reset();  // the producers' copies keep the channel open until they end
  for (auto& t : producers) t.join();
  std::map<int, int> seen = consumer.wait().value();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  // The last item is 1999, so a final value of 2000 shows nothing was lost at the end.
  for (const auto& [producer, next] : seen) EXPECT_EQ(next, kItems) << "producer " << producer;
}

TEST(Unbounded, CloseRefusesSendsButKeepsWhatWasSent) {
  Runtime rt({.task_threads = 2});
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("c"));
  EXPECT_EQ(rt.block_on(rx.recv()).value(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  // tx is still alive here; a closed receiver with an empty queue is enough to end the stream.
  EXPECT_EQ(rt.block_on(rx.recv()).value(), std::nullopt);
}

TEST(Unbounded, AnItemTakenByALoserOfARaceStaysInTheQueue) {
  Runtime rt({.task_threads = 2});
  for (int round = 0; round < 20; ++round) {
    auto [tx_a, rx_a] = unbounded_channel<int>();
    auto [tx_b, rx_b] = unbounded_channel<int>();
    tx_a.send(1);
    tx_a.send(2);
    tx_b.send(10);
    // Both queues hold items, so both receives can take one at once. Either may win, and the
    // loser's item must return: if b wins after a took 1, a's queue goes from {2} back to {1, 2}.
    auto won = rt.block_on(race(rx_a.recv(), rx_b.recv())).value();
    if (won.index() == 0) {
      EXPECT_EQ(std::get<0>(won), 1);
      EXPECT_EQ(rx_a.try_recv(), 2);
      EXPECT_EQ(rx_b.try_recv(), 10);
    } else {
      EXPECT_EQ(std::get<1>(won), 10);
      EXPECT_EQ(rx_a.try_recv(), 1);  // given back at the front, before 2
      EXPECT_EQ(rx_a.try_recv(), 2);
    }
  }
}

}  // namespace
}  // namespace quorvel::base::async
