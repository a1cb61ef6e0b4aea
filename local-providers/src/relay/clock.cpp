/*
 * Backs the relay's clock interface with the system's wall clock, its steady clock and the run
 * time's timer.
 */
#include "relay/clock.hpp"

namespace quorvel::relay {
namespace {

class SystemRelayClock final : public RelayClock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point realtime() const override {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] Steady::time_point now() const override { return Steady::now(); }
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(Steady::time_point deadline) override {
    return base::async::sleep_until(deadline);
  }
};

}  // namespace

std::shared_ptr<RelayClock> system_relay_clock() {
  // Built on the first call and shared by every caller, which is fine as it holds no state.
  static const auto clock = std::make_shared<SystemRelayClock>();
  return clock;
}

}  // namespace quorvel::relay
