#include "base/async/sync.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/async/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvel::base::async {
namespace {

using namespace std::chrono_literals;
using test_support::completes_soon;

// Coroutine lambdas below take what they use as parameters: a capture would dangle once the
// temporary lambda is gone.

TEST(Notify, KeepsOnePermitAndWakesAWaiterOnAnotherThread) {
  Runtime rt({.task_threads = 3});
  Notify signal;
  signal.notify_one();
  signal.notify_one();  // still one permit
  EXPECT_TRUE(rt.block_on(completes_soon(signal.notified())).value());
  EXPECT_FALSE(rt.block_on(completes_soon(signal.notified())).value());

  Task<void> waiter = rt.spawn(signal.notified());
  std::this_thread::sleep_for(10ms);
  std::thread([&] { signal.notify_one(); }).join();
  EXPECT_TRUE(waiter.wait().has_value());
  // The waiter took the notification: nothing is left over.
  EXPECT_FALSE(rt.block_on(completes_soon(signal.notified())).value());
}

// Two waits that are both ready at once: the race takes one, and the loser's permit, lock or item
// goes back instead of being lost.
TEST(Notify, ALoserOfARaceGivesItsPermitBack) {
  Runtime rt({.task_threads = 2});
  for (int round = 0; round < 20; ++round) {
    Notify a;
    Notify b;
    a.notify_one();
    b.notify_one();
    auto won = rt.block_on(race(a.notified(), b.notified())).value();
    Notify& loser = won.index() == 0 ? b : a;
    Notify& winner = won.index() == 0 ? a : b;
    EXPECT_TRUE(rt.block_on(completes_soon(loser.notified())).value());
    EXPECT_FALSE(rt.block_on(completes_soon(winner.notified())).value());
  }
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt({.task_threads = 4});
  AsyncMutex mutex;
  std::vector<int> order;  // written only under the mutex
  auto body = [&]() -> asio::awaitable<void> {
    auto first = co_await mutex.lock();
    auto ex = co_await asio::this_coro::executor;
    // Spawned one after another on this strand, each waiter queues before the next one starts.
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 20; ++i) {
      waiters.push_back(rt.spawn(
          [](std::vector<int>& out, AsyncMutex& m, int id) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            out.push_back(id);
            co_await sleep_for(100us);  // hold it across a wait
          }(order, mutex, i)));
      co_await asio::post(ex, asio::use_awaitable);
      co_await sleep_for(1ms);
    }
    first.unlock();
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).has_value());
  };
  EXPECT_TRUE(rt.block_on(body()).has_value());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, ExcludesUnderContentionFromManyThreads) {
  Runtime rt({.task_threads = 6});
  AsyncMutexOver<long> counter(0L);
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(rt.spawn([](AsyncMutexOver<long>& c) -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        auto g = co_await c.lock();
        const long before = *g;
        if (i % 16 == 0) co_await sleep_for(0ms);  // a suspension while held
        *g = before + 1;
      }
    }(counter)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  EXPECT_EQ(**counter.try_lock(), 12 * 300);
}

TEST(AsyncMutex, CancelledWaitersNeitherKeepNorLoseTheLock) {
  Runtime rt({.task_threads = 4});
  AsyncMutex mutex;
  auto body = [&]() -> asio::awaitable<void> {
    // A waiter that gives up while queued leaves the queue.
    auto held = co_await mutex.lock();
    auto gave_up = co_await with_timeout(5ms, mutex.lock());
    EXPECT_FALSE(gave_up.has_value());
    Task<void> next = spawn([](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex));
    held.unlock();
    EXPECT_TRUE((co_await next.join()).has_value());

    // Both locks are free: the race takes one and the other stays free.
    AsyncMutex other;
    auto won = co_await race(mutex.lock(), other.lock());
    AsyncMutex& loser = won.index() == 0 ? other : mutex;
    EXPECT_TRUE(loser.try_lock().has_value());
  };
  EXPECT_TRUE(rt.block_on(body()).has_value());
  EXPECT_TRUE(mutex.try_lock().has_value());

  // Many lock attempts racing short time limits: afterwards the lock is free again.
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt.spawn([](AsyncMutex& m) -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto r = co_await with_timeout(std::chrono::microseconds(i % 7 * 50), m.lock());
        if (r) co_await sleep_for(std::chrono::microseconds(i % 3 * 30));
      }
    }(mutex)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace quorvel::base::async
