#include "base/async/runtime.hpp"

#include "base/async/channel.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/async/test_support.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base::async {
namespace {

using namespace std::chrono_literals;
using test_support::Tracker;

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, SpawnJoinAndBlockOn) {
  Runtime rt({.task_threads = 2});
  EXPECT_EQ(rt.block_on(answer()), 42);
  auto outer = [&]() -> asio::awaitable<std::string> {
    Task<int> inner = spawn(answer());
    TaskResult<int> r = co_await inner.join();
    EXPECT_EQ(Runtime::current(), &rt);
    co_return std::to_string(r.value());
  };
  EXPECT_EQ(rt.block_on(outer()), "42");
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(rt.block_on(nothing()).has_value());
}

TEST(Runtime, AbortUnwindsAParkedTaskAndADroppedHandleKeepsRunning) {
  Runtime rt({.task_threads = 3});
  std::atomic<int> unwound{0};
  Notify never;
  auto parked = [&]() -> asio::awaitable<void> {
    Tracker t{&unwound};
    co_await never.notified();
    ADD_FAILURE() << "resumed without a notification";
  };
  Task<void> task = rt.spawn(parked());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  EXPECT_EQ(task.wait(), std::unexpected(TaskFailure::cancelled));
  EXPECT_EQ(unwound.load(), 1);

  // Dropping the handle does not stop the task; abort_on_drop does.
  auto [done_tx, done_rx] = oneshot_channel<int>();
  Notify go;
  auto waits_then_reports = [&go](OneshotSender<int> tx) -> asio::awaitable<void> {
    co_await go.notified();
    tx.send(7);
  };
  { Task<void> dropped = rt.spawn(waits_then_reports(std::move(done_tx))); }
  go.notify_one();
  auto receive = [&]() -> asio::awaitable<int> { co_return (co_await done_rx.recv()).value(); };
  EXPECT_EQ(rt.block_on(receive()), 7);

  {
    Task<void> scoped = rt.spawn(parked());
    scoped.abort_on_drop();
  }
  auto wait_unwound = [&]() -> asio::awaitable<void> {
    while (unwound.load() < 2) co_await sleep_for(1ms);
  };
  EXPECT_TRUE(rt.block_on(with_timeout(5s, wait_unwound())).value().has_value());
}

TEST(Runtime, ExceptionsBecomePanickedResults) {
  Runtime rt({.task_threads = 2});
  auto throws = []() -> asio::awaitable<int> {
    throw std::runtime_error("fault");
    co_return 0;
  };
  EXPECT_EQ(rt.block_on(throws()), std::unexpected(TaskFailure::panicked));
  // An operation_aborted that nobody asked for is a fault too, not a cancellation.
  auto aborted = []() -> asio::awaitable<int> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return 0;
  };
  EXPECT_EQ(rt.block_on(aborted()), std::unexpected(TaskFailure::panicked));
  EXPECT_EQ(rt.spawn_blocking([]() -> int { throw std::runtime_error("fault"); }).wait(),
            std::unexpected(TaskFailure::panicked));
}

TEST(Runtime, BlockingWorkRunsOffTheTaskThreads) {
  Runtime rt({.task_threads = 1, .blocking_threads = 2});
  auto body = []() -> asio::awaitable<bool> {
    const auto task_thread = std::this_thread::get_id();
    // With one task thread, a blocking call on it would stall this sleep's completion.
    Task<void> sleeper = spawn(sleep_for(1ms));
    TaskResult<std::thread::id> id = co_await run_blocking([] {
      std::this_thread::sleep_for(20ms);
      return std::this_thread::get_id();
    });
    EXPECT_TRUE(sleeper.is_finished());
    co_return id.value() != task_thread;
  };
  EXPECT_EQ(rt.block_on(body()), true);
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Task threads by default: one per processor the process may use, within 2 to 4, so a machine
// with many processors or a process narrowed by taskset holds few idle threads.
TEST(Runtime, DefaultTaskThreadsFollowTheAffinityWithinACap) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // A sanitizer may start a helper thread of its own with the first thread; let it do so first.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  const auto started_by = [&](const cpu_set_t& mask) {
    EXPECT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    Runtime rt({.blocking_threads = 1});
    return thread_count() - before - 1;
  };
  std::size_t first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  EXPECT_EQ(started_by(one), 2u);
  EXPECT_EQ(started_by(allowed), std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&allowed)), 2, 4));
}

// An idle run time holds one blocking thread; jobs that find every started one busy start more,
// up to the limit, and jobs beyond it wait for a free one.
TEST(Runtime, BlockingThreadsStartAsJobsNeedThem) {
  std::thread([] {}).join();  // a sanitizer's helper thread, as above
  const std::size_t before = thread_count();
  Runtime rt({.task_threads = 2});
  EXPECT_EQ(thread_count() - before, 3u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rt.spawn_blocking([] { return 1; }).wait(), 1);
  EXPECT_EQ(thread_count() - before, 3u) << "jobs one after another share one thread";

  // Sixteen jobs that each wait for all sixteen to have started: they end only if they run at once.
  constexpr std::ptrdiff_t limit = 16;
  std::latch all_running(limit);
  std::vector<Task<bool>> meeting;
  for (std::ptrdiff_t i = 0; i < limit; ++i) {
    meeting.push_back(rt.spawn_blocking([&all_running] {
      all_running.count_down();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!all_running.try_wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      return all_running.try_wait();
    }));
  }
  for (Task<bool>& task : meeting) EXPECT_EQ(task.wait(), true);
  EXPECT_EQ(thread_count() - before, 2u + limit);

  std::atomic<bool> open{false};
  std::atomic<int> ran{0};
  std::vector<Task<void>> queued;
  for (int i = 0; i < 40; ++i) {
    queued.push_back(rt.spawn_blocking([&] {
      while (!open.load()) std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  EXPECT_EQ(thread_count() - before, 2u + limit) << "no thread past the limit";
  open = true;
  for (Task<void>& task : queued) EXPECT_TRUE(task.wait().has_value());
  EXPECT_EQ(ran.load(), 40);
}

TEST(Runtime, ShutdownUnwindsEveryTaskAndRefusesNewOnes) {
  std::atomic<int> unwound{0};
  auto [tx, rx] = watch_channel<int>(0);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  Runtime rt({.task_threads = 4});
  auto on_watch = [&](WatchReceiver<int> r) -> asio::awaitable<void> {
    Tracker t{&unwound};
    (void)co_await r.changed();
  };
  auto on_mutex = [&]() -> asio::awaitable<void> {
    Tracker t{&unwound};
    auto g = co_await mutex.lock();
  };
  auto on_timer = [&]() -> asio::awaitable<void> {
    Tracker t{&unwound};
    co_await sleep_for(1h);
  };
  for (int i = 0; i < 10; ++i) {
    rt.spawn(on_watch(rx));
    rt.spawn(on_mutex());
    rt.spawn(on_timer());
  }
  std::this_thread::sleep_for(20ms);
  rt.shutdown();
  EXPECT_EQ(unwound.load(), 30);
  EXPECT_EQ(rt.spawn(answer()).wait(), std::unexpected(TaskFailure::cancelled));
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());  // no cancelled waiter kept the lock
}

}  // namespace
}  // namespace quorvel::base::async
