// A one-permit notifier and a first-come-first-served async mutex.
#pragma once

#include "base/async/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::base::async {

namespace detail {

// One token, taken by waiters in arrival order and put back at most once: the async mutex (the token
// is the free lock) and the one-permit notifier (the token is the stored permit).
class TokenCore final : public WaitCore<std::monostate> {
 public:
  explicit TokenCore(bool available) : available_(available) {}

  bool try_take() {
    std::lock_guard lock(mu_);
    return std::exchange(available_, false);
  }

  asio::awaitable<void> take() {
    co_await async_wait(
        [this]() -> std::optional<std::monostate> {
          if (!std::exchange(available_, false)) return std::nullopt;
          return std::monostate{};
        },
        asio::use_awaitable);
  }

  // The token passes straight to the first waiter, so a later arrival never overtakes it.
  void put() {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      give_back_locked(std::monostate{}, grants);
    }
    post_all(grants);
  }

 private:
  void give_back_locked(std::monostate, Grants& grants) override {
    if (has_waiters_locked()) {
      grant_first_locked(std::monostate{}, grants);
    } else {
      available_ = true;
    }
  }

  bool available_;  // under mu_
};

}  // namespace detail

// Raising it wakes one waiter, or, with nobody waiting, keeps one permit for the next wait; raising it
// again before that wait changes nothing. Callable from any thread.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() const { core_->put(); }
  [[nodiscard]] asio::awaitable<void> notified() const {
    auto core = core_;
    co_await core->take();
  }

 private:
  std::shared_ptr<detail::TokenCore> core_ = std::make_shared<detail::TokenCore>(false);
};

// Waiters get the lock in the order they asked. A waiter cancelled while it waits leaves the queue; one
// cancelled after the lock was passed to it, before it resumed, passes the lock on.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock() {
      if (auto core = std::move(core_)) core->put();
    }
    [[nodiscard]] bool owns_lock() const noexcept { return core_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::TokenCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::TokenCore> core_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] asio::awaitable<Guard> lock() const {
    auto core = core_;
    co_await core->take();
    co_return Guard(std::move(core));
  }
  [[nodiscard]] std::optional<Guard> try_lock() const {
    if (!core_->try_take()) return std::nullopt;
    return Guard(core_);
  }

 private:
  std::shared_ptr<detail::TokenCore> core_ = std::make_shared<detail::TokenCore>(true);
};

// An AsyncMutex over a value, reached only through a guard.
template <class T>
class AsyncMutexOver {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class AsyncMutexOver;
    Guard(AsyncMutex::Guard lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncMutexOver(Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] asio::awaitable<Guard> lock() {
    AsyncMutex::Guard held = co_await mutex_.lock();
    co_return Guard(std::move(held), value_);
  }
  [[nodiscard]] std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace quorvel::base::async
