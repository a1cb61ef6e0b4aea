// Time as the relay task sees it: the wall clock (request ids, DPoP proofs, a pairing's age) and
// the timers of its waits (back-off, the attempt's limit, the idle limit, the supplier refresh).
// Setup takes the system's; tests move a clock of their own by hand instead of waiting minutes.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/time.hpp"
#include "relay/crypto.hpp"

namespace quorvel::relay {

class RelayClock {
 public:
  using Steady = base::async::Clock;

  virtual ~RelayClock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point realtime() const = 0;
  [[nodiscard]] virtual Steady::time_point now() const = 0;
  // Cancellable like every wait of the run time.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_until(Steady::time_point deadline) = 0;

  [[nodiscard]] boost::asio::awaitable<void> sleep_for(Steady::duration duration) {
    return sleep_until(now() + duration);
  }
  // The wall clock as the proof and request-id code takes it. The clock must outlive it.
  [[nodiscard]] RealtimeClock realtime_clock() const {
    return [this] { return realtime(); };
  }
};

// The system's clocks and the run time's timers.
[[nodiscard]] std::shared_ptr<RelayClock> system_relay_clock();

}  // namespace quorvel::relay
