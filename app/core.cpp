/*
 * Supplies the update clock that follows real time, passing both of its calls on to the base
 * clock. All callers share one stateless instance.
 */
#include "app/core.hpp"

namespace quorvel::app {
namespace {

class SteadyUpdateClock final : public UpdateClock {
 public:
  [[nodiscard]] base::async::Clock::time_point now() const override { return base::async::Clock::now(); }
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(base::async::Clock::time_point deadline) const override {
    return base::async::sleep_until(deadline);
  }
};

}  // namespace

std::shared_ptr<const UpdateClock> steady_update_clock() {
  // Built once, on the first call, even if several threads arrive together.
  static const auto clock = std::make_shared<const SteadyUpdateClock>();
  return clock;
}

}  // namespace quorvel::app
