// Sleeps, time limits and races of two awaitables.
#pragma once

#include "base/async/runtime.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <variant>

namespace quorvel::base::async {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration duration);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

// The first of two awaitables to finish wins; the other is cancelled at its current wait and the race
// returns once it has unwound (its destructors have run). A loser that had already taken a lock,
// a permit or a channel item gives it back if it had not resumed yet; one that had resumed keeps what
// it took until it unwinds. An exception of the winner, cancellation included, is the race's.
// void results are std::monostate.
template <class A, class B>
asio::awaitable<std::variant<detail::Unit<A>, detail::Unit<B>>> race(asio::awaitable<A> a,
                                                                     asio::awaitable<B> b) {
  using Result = std::variant<detail::Unit<A>, detail::Unit<B>>;
  auto ex = co_await asio::this_coro::executor;
  // The group waits for both branches, so they may write into this frame.
  std::optional<detail::Unit<A>> value_a;
  std::optional<detail::Unit<B>> value_b;
  auto [order, error_a, error_b] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::store_into<A>(std::move(a), value_a), asio::deferred),
          asio::co_spawn(ex, detail::store_into<B>(std::move(b), value_b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (error_a) std::rethrow_exception(error_a);
    co_return Result(std::in_place_index<0>, std::move(*value_a));
  }
  if (error_b) std::rethrow_exception(error_b);
  co_return Result(std::in_place_index<1>, std::move(*value_b));
}

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Runs `body` until `deadline`; past it the body is cancelled at its current wait.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_deadline(Clock::time_point deadline,
                                                          asio::awaitable<T> body) {
  auto won = co_await race(std::move(body), sleep_until(deadline));
  if (won.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(won));
  }
}

template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock::duration limit, asio::awaitable<T> body) {
  return with_deadline(Clock::now() + limit, std::move(body));
}

}  // namespace quorvel::base::async
