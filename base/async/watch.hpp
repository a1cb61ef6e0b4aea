// Watch channels: one current value with a version; receivers wait for a newer version.
//
// A send always stores the value, receivers or not. Every sender handle is a copy of one sender; the
// channel closes when the last copy goes, and receivers waiting then see Closed (after any version
// they have not seen yet). A receiver remembers the version it saw last; copies start from the same.
#pragma once

#include "base/async/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace quorvel::base::async {

struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

namespace detail {

template <class T>
class WatchCore final : public WaitCore<bool> {
 public:
  explicit WatchCore(T initial) : value_(std::move(initial)) {}

  // `modify` changes the value in place and says whether it changed; only then are receivers woken.
  template <class F>
  bool update(F&& modify) {
    {
      std::unique_lock lock(value_mu_);
      if (!modify(value_)) return false;
      version_.fetch_add(1, std::memory_order_release);
    }
    wake(false);
    return true;
  }

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake(true);
  }

  // Completes with true once the version differs from `seen`, with false once closed (and unchanged).
  asio::awaitable<bool> wait_newer(std::uint64_t seen) {
    std::optional<bool> r = co_await async_wait(
        [this, seen]() -> std::optional<bool> {
          if (version_.load(std::memory_order_acquire) != seen) return true;
          if (closed_) return false;
          return std::nullopt;
        },
        asio::use_awaitable);
    co_return *r;
  }

  std::shared_mutex value_mu_;
  T value_;
  std::atomic<std::uint64_t> version_{0};  // written under value_mu_

 private:
  void wake(bool close) {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      if (close) closed_ = true;
      grant_all_locked([close] { return !close; }, grants);
    }
    post_all(grants);
  }

  void give_back_locked(bool, Grants&) override {}

  std::atomic<std::size_t> senders_{0};
  bool closed_ = false;  // under mu_
};

}  // namespace detail

// A read of the current value under the watch's read lock. Never keep one across a co_await.
template <class T>
class WatchRef {
 public:
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {
    core_->add_sender();
  }
  WatchSender(const WatchSender& other) : core_(other.core_) { core_->add_sender(); }
  WatchSender& operator=(const WatchSender& other) {
    WatchSender copy(other);
    std::swap(core_, copy.core_);
    return *this;
  }
  // No move: a moved-from sender would leave a hole in the count; moving copies.
  ~WatchSender() { core_->drop_sender(); }

  // Stores the value and wakes every receiver.
  void send(T value) const {
    send_modify([&](T& v) { v = std::move(value); });
  }
  // Stores the value and returns the one it replaced.
  T send_replace(T value) const {
    T old = std::move(value);
    send_modify([&](T& v) { std::swap(v, old); });
    return old;
  }
  // Stores the value only when it differs from the current one; receivers wake only then.
  bool send_if_changed(T value) const {
    return core_->update([&](T& v) {
      if (v == value) return false;
      v = std::move(value);
      return true;
    });
  }
  // `modify(T&)` returns whether it changed the value; receivers wake only then.
  template <class F>
  bool send_if_modified(F&& modify) const {
    return core_->update(std::forward<F>(modify));
  }
  template <class F>
  void send_modify(F&& modify) const {
    core_->update([&](T& v) {
      modify(v);
      return true;
    });
  }

  [[nodiscard]] WatchRef<T> borrow() const {
    return WatchRef<T>(std::shared_lock(core_->value_mu_), core_->value_);
  }
  // A receiver that has seen the current version.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core)
      : core_(std::move(core)), seen_(core_->version_.load(std::memory_order_acquire)) {}

  // The current value; the seen version stays.
  [[nodiscard]] WatchRef<T> borrow() const {
    return WatchRef<T>(std::shared_lock(core_->value_mu_), core_->value_);
  }
  // The current value, whose version becomes the seen one.
  [[nodiscard]] WatchRef<T> borrow_and_update() {
    std::shared_lock lock(core_->value_mu_);
    seen_ = core_->version_.load(std::memory_order_acquire);
    return WatchRef<T>(std::move(lock), core_->value_);
  }
  void mark_seen() { seen_ = core_->version_.load(std::memory_order_acquire); }

  // Waits for a version newer than the seen one and marks the newest as seen. Completes at once when
  // there is one. Closed once the sender is gone and nothing newer is left. One wait per receiver.
  [[nodiscard]] asio::awaitable<std::expected<void, Closed>> changed() {
    auto core = core_;
    if (!co_await core->wait_newer(seen_)) co_return std::unexpected(Closed{});
    seen_ = core->version_.load(std::memory_order_acquire);
    co_return std::expected<void, Closed>{};
  }

  // Waits until `pred(value)` holds, checking the current value first; marks what it saw as seen.
  template <class Pred>
  [[nodiscard]] asio::awaitable<std::expected<void, Closed>> wait_for(Pred pred) {
    // The read lock is a named local on purpose: g++ 12 mishandles such a temporary in a loop
    // condition of a coroutine.
    for (;;) {
      bool holds = false;
      {
        WatchRef<T> now = borrow_and_update();
        holds = pred(*now);
      }
      if (holds) break;
      std::expected<void, Closed> next = co_await changed();
      if (!next) co_return next;
    }
    co_return std::expected<void, Closed>{};
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> sender(std::move(initial));
  WatchReceiver<T> receiver = sender.subscribe();
  return {sender, std::move(receiver)};
}

// A watch whose value only counts its bumps: the relay wake, providers-changed and stop signals.
using CounterWatch = WatchSender<std::uint64_t>;
using CounterReceiver = WatchReceiver<std::uint64_t>;

// Adds one to the counter and wakes every receiver. Cannot fail.
inline void notify_unit_watchers(const CounterWatch& watch) noexcept {
  watch.send_modify([](std::uint64_t& n) { ++n; });
}

}  // namespace quorvel::base::async
