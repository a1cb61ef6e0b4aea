// Costs of the async run time's wake-ups: a task woken by another, a free lock, a channel fed from
// another thread, a time limit around a ready body.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/async.hpp"

namespace {

using namespace quorvel::base::async;

// Rounds inside one block_on call, so that the cost of entering the runtime is spread thinly over
// them.
constexpr int kRounds = 1000;

// Needs the same round count as its partner; with fewer, the partner would wait for a reply that
// never comes.
asio::awaitable<void> pong(Notify& ping, Notify& back, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await ping.notified();
    back.notify_one();
  }
}

// Each ping waits for its reply, so the tasks strictly alternate. A notification can come before
// the other side waits, so this relies on Notify keeping it. The join ends the other task before
// the next iteration uses the same two objects.
asio::awaitable<void> ping_pong(Notify& ping, Notify& back, int rounds) {
  Task<void> other = spawn(pong(ping, back, rounds));
  for (int i = 0; i < rounds; ++i) {
    ping.notify_one();
    co_await back.notified();
  }
  (void)co_await other.join();
}

void BM_NotifyPingPong(benchmark::State& state) {
  Runtime rt({.task_threads = 2, .blocking_threads = 1});
  Notify ping;
  Notify back;
  for (auto _ : state) (void)rt.block_on(ping_pong(ping, back, kRounds));
  state.SetItemsProcessed(state.iterations() * kRounds);
}
// Wall time, because the CPU time counted by default is the calling thread's and misses work on
// the runtime's threads.
BENCHMARK(BM_NotifyPingPong)->UseRealTime();

asio::awaitable<void> lock_unlock(AsyncMutex& mutex, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // The guard dies at the end of each pass, so the next lock finds the mutex free.
    auto guard = co_await mutex.lock();
  }
}

void BM_AsyncMutexFree(benchmark::State& state) {
  Runtime rt({.task_threads = 1, .blocking_threads = 1});
  AsyncMutex mutex;
  for (auto _ : state) (void)rt.block_on(lock_unlock(mutex, kRounds));
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_AsyncMutexFree)->UseRealTime();

// The count must match what is sent: a higher one would leave it waiting, a lower one would leave
// values for the next iteration.
asio::awaitable<int> drain(UnboundedReceiver<int>& rx, int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += (co_await rx.recv()).value_or(0);
  co_return sum;
}

void BM_UnboundedFromAnotherThread(benchmark::State& state) {
  Runtime rt({.task_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = unbounded_channel<int>();
  for (auto _ : state) {
    // Starting and joining this thread is part of the measured time.
    std::thread producer([&tx] {
      for (int i = 0; i < kRounds; ++i) tx.send(i);
    });
    benchmark::DoNotOptimize(rt.block_on(drain(rx, kRounds)));
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_UnboundedFromAnotherThread)->UseRealTime();

asio::awaitable<int> ready() { co_return 1; }

// The body finishes at once, so the ten seconds do not run out and only the handling of the limit
// is measured.
asio::awaitable<int> limited(int rounds) {
  int sum = 0;
  for (int i = 0; i < rounds; ++i) sum += (co_await with_timeout(std::chrono::seconds(10), ready())).value_or(0);
  co_return sum;
}

void BM_TimeLimitAroundAReadyBody(benchmark::State& state) {
  Runtime rt({.task_threads = 1, .blocking_threads = 1});
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(limited(kRounds)));
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_TimeLimitAroundAReadyBody)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
