#include "base/async/time.hpp"

#include "base/async/channel.hpp"
#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "base/async/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace quorvel::base::async {
namespace {

using namespace std::chrono_literals;
using test_support::Tracker;

asio::awaitable<int> value_after(Clock::duration d, int v, std::atomic<int>* unwound) {
  Tracker t{unwound};
  co_await sleep_for(d);
  co_return v;
}

TEST(Time, TimeLimitsTellTimingOutFromTheResult) {
  Runtime rt({.task_threads = 2});
  std::atomic<int> unwound{0};
  EXPECT_EQ(rt.block_on(with_timeout(1s, value_after(1ms, 7, &unwound))).value(), 7);
  EXPECT_EQ(rt.block_on(with_timeout(5ms, value_after(1h, 7, &unwound))).value(),
            std::unexpected(TimedOut{}));
  EXPECT_EQ(unwound.load(), 2);  // the timed-out body was unwound before the limit returned
  auto body_void = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(rt.block_on(with_timeout(1s, body_void())).value().has_value());
  // An expected result of the body's own stays apart from the time limit's.
  auto fails = []() -> asio::awaitable<std::expected<int, std::string>> {
    co_return std::unexpected(std::string("own failure"));
  };
  auto r = rt.block_on(with_timeout(1s, fails())).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), "own failure");
}

// A turn racing its cancel signal, as each kind of signal: the first to finish wins, and the loser
// has been unwound (its destructors ran) when the race returns.
TEST(Time, RacingWorkAgainstEachKindOfCancelSignal) {
  Runtime rt({.task_threads = 3});
  std::atomic<int> unwound{0};
  Notify notify;
  CounterWatch counter(0);
  CounterReceiver counter_rx = counter.subscribe();
  auto [once_tx, once_rx] = oneshot_channel<bool>();
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer raise(ex, 5ms);
    raise.async_wait([&](boost::system::error_code) {
      notify.notify_one();
      notify_unit_watchers(counter);
      once_tx.send(true);
    });
    auto a = co_await race(value_after(1h, 1, &unwound), notify.notified());
    EXPECT_EQ(a.index(), 1u);
    EXPECT_EQ(unwound.load(), 1);
    auto b = co_await race(value_after(1h, 1, &unwound), counter_rx.changed());
    EXPECT_EQ(b.index(), 1u);
    EXPECT_EQ(unwound.load(), 2);
    auto c = co_await race(value_after(1h, 1, &unwound), once_rx.recv());
    EXPECT_EQ(c.index(), 1u);
    EXPECT_EQ(unwound.load(), 3);
    // The work finishing first wins; the signal's wait is dropped.
    auto d = co_await race(value_after(0ms, 4, &unwound), notify.notified());
    EXPECT_EQ(d.index(), 0u);
    if (d.index() == 0) {
      EXPECT_EQ(std::get<0>(d), 4);
    }
  };
  EXPECT_TRUE(rt.block_on(body()).has_value());
}

TEST(Time, TheFirstToEndWinsEvenWithAnException) {
  Runtime rt({.task_threads = 2});
  Notify never;
  auto throws = []() -> asio::awaitable<int> {
    throw std::runtime_error("fault");
    co_return 0;
  };
  EXPECT_EQ(rt.block_on(race(throws(), never.notified())), std::unexpected(TaskFailure::panicked));
  // Aborting the task that races cancels both branches.
  std::atomic<int> unwound{0};
  Task<std::variant<int, int>> racing =
      rt.spawn(race(value_after(1h, 1, &unwound), value_after(1h, 2, &unwound)));
  std::this_thread::sleep_for(10ms);
  racing.abort();
  EXPECT_EQ(racing.wait(), std::unexpected(TaskFailure::cancelled));
  EXPECT_EQ(unwound.load(), 2);
}

// Time limits that end about when the body does, on several threads at once: each outcome is one
// of the two, and every body is unwound exactly once.
TEST(Time, TimeoutAgainstCompletionUnderLoad) {
  Runtime rt({.task_threads = 4});
  std::atomic<int> unwound{0};
  std::atomic<int> completed{0};
  std::atomic<int> timed_out{0};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt.spawn([](std::atomic<int>& u, std::atomic<int>& ok, std::atomic<int>& late)
                                 -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto r = co_await with_timeout(std::chrono::microseconds(100 + i % 5 * 20),
                                       value_after(std::chrono::microseconds(100), i, &u));
        if (r) {
          EXPECT_EQ(*r, i);
          ok.fetch_add(1);
        } else {
          late.fetch_add(1);
        }
      }
    }(unwound, completed, timed_out)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  EXPECT_EQ(completed.load() + timed_out.load(), 800);
  EXPECT_EQ(unwound.load(), 800);
}

}  // namespace
}  // namespace quorvel::base::async
