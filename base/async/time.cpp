/*
 * Suspends the awaiting coroutine on a steady timer bound to its own executor.
 */
#include "base/async/time.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvel::base::async {

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// The deadline is fixed at the call, not at the first await.
asio::awaitable<void> sleep_for(Clock::duration duration) { return sleep_until(Clock::now() + duration); }

}  // namespace quorvel::base::async
