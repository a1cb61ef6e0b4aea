// Helpers for the tests of base/async.
#pragma once

#include "base/async/time.hpp"

#include <atomic>

namespace quorvel::base::async::test_support {

// Counts destructor runs: shows that an aborted or losing coroutine's frame was unwound.
struct Tracker {
  std::atomic<int>* count;
  ~Tracker() { count->fetch_add(1); }
};

// Whether `wait` completes before a short sleep: shows that a wait stays parked.
template <class T>
asio::awaitable<bool> completes_soon(asio::awaitable<T> wait) {
  using namespace std::chrono_literals;
  auto won = co_await race(std::move(wait), sleep_for(30ms));
  co_return won.index() == 0;
}

}  // namespace quorvel::base::async::test_support
