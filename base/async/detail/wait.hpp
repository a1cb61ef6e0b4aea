// The one mechanism behind every waiting primitive of base/async: parked waits.
//
// A wait either completes at once or parks in its primitive's queue. A parked wait is granted a value
// (under the primitive's lock, from any thread) or cancelled (from its cancellation slot), and is then
// delivered exactly once, always by a job posted to the waiter's own executor. A value granted to a wait
// that is cancelled before that job runs goes back to the primitive, so racing a lock, a permit or a
// channel item against something else never loses or duplicates it.
//
// Rule: a waiting coroutine runs on a strand (every task of the Runtime does), so its cancellation and
// its delivery never run at the same time.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::base::async {
namespace asio = boost::asio;
}  // namespace quorvel::base::async

namespace quorvel::base::async::detail {

using boost::system::error_code;

template <class V>
class WaitCore : public std::enable_shared_from_this<WaitCore<V>> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore() = default;

 protected:
  using Signature = void(error_code, std::optional<V>);
  enum class Stage : unsigned char { parked, granted, cancelled, done };

  struct Waiter {
    std::shared_ptr<WaitCore> core;
    // In an optional: this Asio's any_completion_handler move-assignment recurses.
    std::optional<asio::any_completion_handler<Signature>> handler;
    asio::any_io_executor executor;  // tracks work so the loop keeps running while we wait
    asio::cancellation_slot slot;
    std::optional<V> value;
    Stage stage = Stage::parked;
    bool cancel_requested = false;
    typename std::list<std::shared_ptr<Waiter>>::iterator pos;
  };

  using WaiterPtr = std::shared_ptr<Waiter>;
  // Waiters granted under the lock; post_all() delivers them once the lock is released.
  using Grants = std::vector<WaiterPtr>;

  // A value that was granted to a waiter cancelled before it resumed comes back. Called with mu_ held.
  virtual void give_back_locked(V value, Grants& grants) = 0;

  [[nodiscard]] bool has_waiters_locked() const noexcept { return !queue_.empty(); }

  void grant_first_locked(V value, Grants& grants) {
    WaiterPtr w = std::move(queue_.front());
    queue_.pop_front();
    w->value.emplace(std::move(value));
    w->stage = Stage::granted;
    grants.push_back(std::move(w));
  }

  // `make()` gives each waiter its own value, so V need not be copyable.
  template <class Make>
  void grant_all_locked(Make make, Grants& grants) {
    while (!queue_.empty()) grant_first_locked(make(), grants);
  }

  static void post_all(Grants& grants) {
    for (WaiterPtr& w : grants) post_delivery(std::move(w));
    grants.clear();
  }

  // Starts a wait. `try_now` runs under mu_ and returns the value when the wait can complete at once.
  template <class TryNow, class Token>
  auto async_wait(TryNow try_now, Token&& token) {
    return asio::async_initiate<Token, Signature>(
        [self = this->shared_from_this(), try_now = std::move(try_now)](auto handler) mutable {
          self->start(std::move(handler), try_now);
        },
        token);
  }

  mutable std::mutex mu_;

 private:
  struct OnCancel {
    WaiterPtr waiter;
    void operator()(asio::cancellation_type_t type) const {
      if (type != asio::cancellation_type::none) waiter->core->cancel(waiter);
    }
  };

  // The posted delivery. Destroyed without running (its executor shut down): the value goes back.
  struct Delivery {
    WaiterPtr waiter;
    explicit Delivery(WaiterPtr w) : waiter(std::move(w)) {}
    Delivery(Delivery&&) noexcept = default;
    Delivery& operator=(Delivery&&) = delete;
    Delivery(const Delivery&) = delete;
    ~Delivery() {
      if (waiter) waiter->core->abandon(*waiter);
    }
    void operator()() {
      WaiterPtr w = std::move(waiter);
      w->core->complete(*w);
    }
  };

  template <class Handler, class TryNow>
  void start(Handler handler, TryNow& try_now) {
    auto w = std::make_shared<Waiter>();
    w->core = this->shared_from_this();
    w->executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    w->slot = asio::get_associated_cancellation_slot(handler);
    w->handler.emplace(std::move(handler));
    std::unique_lock lock(mu_);
    // The slot is armed on the immediate path too: a cancellation that arrives before the delivery
    // runs hands the value back instead of dropping it.
    if (w->slot.is_connected()) w->slot.template emplace<OnCancel>(OnCancel{w});
    if (std::optional<V> now = try_now()) {
      w->value.emplace(std::move(*now));
      w->stage = Stage::granted;
      lock.unlock();
      post_delivery(std::move(w));
      return;
    }
    queue_.push_back(w);
    w->pos = std::prev(queue_.end());
  }

  static void post_delivery(WaiterPtr w) {
    asio::any_io_executor ex = w->executor;
    asio::post(ex, Delivery(std::move(w)));
  }

  void cancel(const WaiterPtr& w) {
    {
      std::lock_guard lock(mu_);
      if (w->stage == Stage::granted) w->cancel_requested = true;
      if (w->stage != Stage::parked) return;
      queue_.erase(w->pos);
      w->stage = Stage::cancelled;
    }
    post_delivery(w);
  }

  void complete(Waiter& w) {
    auto keep = this->shared_from_this();
    error_code ec;
    std::optional<V> value;
    Grants grants;
    {
      std::lock_guard lock(mu_);
      if (w.stage == Stage::granted && !w.cancel_requested) {
        value = std::move(w.value);
      } else {
        if (w.stage == Stage::granted) give_back_locked(std::move(*w.value), grants);
        ec = asio::error::operation_aborted;
      }
      w.value.reset();
      w.stage = Stage::done;
    }
    post_all(grants);
    w.slot.clear();
    asio::any_completion_handler<Signature> handler(std::move(*w.handler));
    w.handler.reset();
    asio::any_io_executor work = std::move(w.executor);
    w.core.reset();
    std::move(handler)(ec, std::move(value));
  }

  void abandon(Waiter& w) {
    auto keep = this->shared_from_this();
    Grants grants;
    {
      std::lock_guard lock(mu_);
      if (w.stage == Stage::granted && w.value) give_back_locked(std::move(*w.value), grants);
      w.value.reset();
      w.stage = Stage::done;
    }
    post_all(grants);
    w.handler.reset();
    w.core.reset();
  }

  std::list<WaiterPtr> queue_;
};

}  // namespace quorvel::base::async::detail
