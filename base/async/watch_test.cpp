/*
 * Checks versions, closing and wake-ups of the watch channel. Coroutines are driven from the plain
 * test thread: block_on where the answer is needed at once, spawn where a wait must overlap later
 * sends. A negative check races the wait against a short sleep, so false means it was still parked
 * when the sleep ended. Each completed changed() marks the newest version as seen, so the order of
 * the checks matters.
 */
#include "base/async/watch.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/async/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base::async {
namespace {

using namespace std::chrono_literals;
using test_support::completes_soon;

TEST(Watch, SendStoresWithoutReceiversAndSubscribersStartFromTheCurrentVersion) {
  Runtime rt({.task_threads = 2});
  WatchSender<std::string> tx("first");
  tx.send("second");  // nobody listens: the value is kept all the same
  EXPECT_EQ(*tx.borrow(), "second");
  EXPECT_EQ(tx.send_replace("third"), "second");
  WatchReceiver<std::string> rx = tx.subscribe();
  EXPECT_EQ(*rx.borrow(), "third");
  EXPECT_FALSE(rt.block_on(completes_soon(rx.changed())).value());  // already seen
  // Moves the version from 2 to 3 while rx has seen 2. The copy below keeps its own 2, so the wait
  // on rx does not use up the copy's change.
  tx.send("fourth");
  WatchReceiver<std::string> copy = rx;  // a copy starts from the same seen version
  EXPECT_TRUE(rt.block_on(completes_soon(rx.changed())).value());
  EXPECT_TRUE(rt.block_on(completes_soon(copy.changed())).value());
  EXPECT_EQ(*rx.borrow_and_update(), "fourth");
}

TEST(Watch, ConditionalSendsWakeOnlyOnAChange) {
  Runtime rt({.task_threads = 2});
  auto [tx, rx] = watch_channel<bool>(false);
  EXPECT_FALSE(tx.send_if_changed(false));
  EXPECT_FALSE(tx.send_if_modified([](bool&) { return false; }));
  EXPECT_FALSE(rt.block_on(completes_soon(rx.changed())).value());
  EXPECT_TRUE(tx.send_if_changed(true));
  EXPECT_TRUE(rt.block_on(completes_soon(rx.changed())).value());
  EXPECT_FALSE(tx.send_if_changed(true));
  EXPECT_FALSE(rt.block_on(completes_soon(rx.changed())).value());

  CounterWatch counter(0);
  CounterReceiver bumps = counter.subscribe();
  notify_unit_watchers(counter);
  notify_unit_watchers(counter);
  EXPECT_EQ(*counter.borrow(), 2u);
  // Two bumps before the wait are one change for the receiver.
  EXPECT_TRUE(rt.block_on(completes_soon(bumps.changed())).value());
  EXPECT_FALSE(rt.block_on(completes_soon(bumps.changed())).value());
}

TEST(Watch, ReceiversSeeTheCloseAfterTheLastUnseenValue) {
  Runtime rt({.task_threads = 2});
  // The optionals let the test end each sender handle at a chosen point.
  std::optional<WatchSender<int>> tx(std::in_place, 1);
  WatchReceiver<int> rx = tx->subscribe();
  auto waiter = rt.spawn(rx.changed());  // parked until the close
  std::optional<WatchSender<int>> second(*tx);
  tx.reset();  // one copy left: still open
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  // This send ends the wait with a new version, not with Closed.
  second->send(2);
  EXPECT_TRUE(waiter.wait().value().has_value());

  WatchReceiver<int> late = second->subscribe();
  // The version is now one ahead of what late has seen, and the close follows. The wait compares
  // versions before it looks at the close, so the drain gets 3 once and then Closed.
  second->send(3);
  second.reset();
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    while (co_await late.changed()) seen.push_back(*late.borrow());
    co_return seen;
  };
  EXPECT_EQ(rt.block_on(drain()).value(), std::vector<int>{3});
  // The predicate is tried before any wait, so a closed channel still satisfies it; with 4 it
  // fails and the wait reports Closed.
  EXPECT_TRUE(rt.block_on(late.wait_for([](int v) { return v == 3; })).value().has_value());
  EXPECT_EQ(rt.block_on(late.wait_for([](int v) { return v == 4; })).value(), std::unexpected(Closed{}));
}

TEST(Watch, WaitForChecksTheCurrentValueFirst) {
  Runtime rt({.task_threads = 2});
  auto [tx, rx] = watch_channel<int>(5);
  EXPECT_TRUE(rt.block_on(completes_soon(rx.wait_for([](int v) { return v == 5; }))).value());
  // The receiver may skip values, since only the latest is kept. With >= the final 12 still
  // satisfies it, whichever sends it misses.
  auto until_ten = rt.spawn(rx.wait_for([](int v) { return v >= 10; }));
  for (int v = 6; v <= 12; ++v) tx.send(v);
  EXPECT_TRUE(until_ten.wait().value().has_value());
}

// Senders on several threads, receivers on others: every receiver sees the final count, so no
// wake-up was lost, and a receiver never sees the count go down.
TEST(Watch, ManySendersAndReceiversLoseNoWakeUp) {
  constexpr int kSenders = 4;
  constexpr int kBumps = 500;
  constexpr std::uint64_t kTotal = kSenders * kBumps;
  Runtime rt({.task_threads = 4});
  CounterWatch counter(0);
  std::vector<Task<bool>> receivers;
  for (int i = 0; i < 8; ++i) {
    // Subscribed before the senders start, and passed by value so that the coroutine frame owns
    // the receiver.
    receivers.push_back(rt.spawn([](CounterReceiver rx) -> asio::awaitable<bool> {
      std::uint64_t last = 0;
      while (last < kTotal) {
        if (!co_await rx.changed()) co_return false;
        // The read lock ends with this statement, before the next co_await.
        const std::uint64_t now = *rx.borrow();
        // An equal count is allowed: a bump between changed() and borrow() is read now, and its
        // version then completes the next wait with the same value.
        if (now < last) co_return false;
        last = now;
      }
      co_return true;
    }(counter.subscribe())));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&counter] {
      for (int i = 0; i < kBumps; ++i) notify_unit_watchers(counter);
    });
  }
  for (auto& t : senders) t.join();
  // The counter is still alive here, so the channel stays open; a lost final wake-up would hang
  // this wait.
  for (auto& r : receivers) EXPECT_EQ(r.wait(), true);
  EXPECT_EQ(*counter.borrow(), kTotal);
}

}  // namespace
}  // namespace quorvel::base::async
