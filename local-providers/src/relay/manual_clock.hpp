// Test support: a relay clock that moves only when the test says, and shows the test which
// waits are pending and for how long.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/sync.hpp"
#include "relay/clock.hpp"

namespace quorvel::relay::test {

class ManualClock final : public RelayClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : start_(start) {}

  [[nodiscard]] std::chrono::system_clock::time_point realtime() const override {
    std::lock_guard lock(mutex_);
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  [[nodiscard]] Steady::time_point now() const override {
    std::lock_guard lock(mutex_);
    return Steady::time_point{} + elapsed_;
  }

  [[nodiscard]] boost::asio::awaitable<void> sleep_until(Steady::time_point deadline) override {
    std::shared_ptr<Sleeper> sleeper;
    {
      std::lock_guard lock(mutex_);
      if (deadline <= Steady::time_point{} + elapsed_) co_return;
      sleeper = std::make_shared<Sleeper>(deadline, begun_++);
      sleepers_.push_back(sleeper);
    }
    changed_.notify_all();
    // Leaves the list however the wait ends, cancellation included.
    struct Leave {
      ManualClock* clock;
      std::shared_ptr<Sleeper> sleeper;
      ~Leave() {
        {
          std::lock_guard lock(clock->mutex_);
          clock->sleepers_.remove(sleeper);
        }
        clock->changed_.notify_all();
      }
    } leave{this, sleeper};
    co_await sleeper->woken.notified();
  }

  // Moves both clocks on and wakes every wait whose deadline has come.
  void advance(Steady::duration by) {
    std::lock_guard lock(mutex_);
    advance_locked(by);
  }
  // The time left of each pending wait, shortest first.
  [[nodiscard]] std::vector<Steady::duration> pending() const {
    std::lock_guard lock(mutex_);
    return pending_locked(0);
  }
  // How many waits have begun so far.
  [[nodiscard]] std::size_t waits_begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  // Blocks the test until the pending waits satisfy `ready`, at most `limit` of real time.
  bool wait_until_pending(const std::function<bool(const std::vector<Steady::duration>&)>& ready,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(pending_locked(0)); });
  }
  // Blocks until a wait of exactly `left` is pending, one of those begun after the first `begun`
  // waits (so that another wait of the same length is not taken for it), then moves the clock by
  // it. Returns how many waits had begun then; none when no such wait came.
  std::optional<std::size_t> advance_when_pending(Steady::duration left, std::size_t begun = 0,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const bool found = changed_.wait_for(lock, limit, [&] {
      const auto waits = pending_locked(begun);
      return std::find(waits.begin(), waits.end(), left) != waits.end();
    });
    if (!found) return std::nullopt;
    const std::size_t now_begun = begun_;
    advance_locked(left);
    return now_begun;
  }

 private:
  struct Sleeper {
    Sleeper(Steady::time_point d, std::size_t n) : deadline(d), ordinal(n) {}
    Steady::time_point deadline;
    std::size_t ordinal;
    base::async::Notify woken;
  };

  void advance_locked(Steady::duration by) {
    elapsed_ += by;
    const auto now = Steady::time_point{} + elapsed_;
    for (const auto& sleeper : sleepers_) {
      if (sleeper->deadline <= now) sleeper->woken.notify_one();
    }
  }

  std::vector<Steady::duration> pending_locked(std::size_t begun) const {
    std::vector<Steady::duration> out;
    const auto now = Steady::time_point{} + elapsed_;
    for (const auto& sleeper : sleepers_) {
      if (sleeper->ordinal >= begun) out.push_back(sleeper->deadline - now);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::chrono::system_clock::time_point start_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Steady::duration elapsed_{};
  std::list<std::shared_ptr<Sleeper>> sleepers_;
  std::size_t begun_ = 0;
};

}  // namespace quorvel::relay::test
