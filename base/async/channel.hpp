// One-shot channels and unbounded multi-producer channels.
#pragma once

#include "base/async/detail/wait.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::base::async {

namespace detail {

// Shared by both channel kinds: a queue of items, the senders still alive, and whether the receiving
// side has gone. A delivered nullopt means closed.
template <class T>
class QueueCore final : public WaitCore<std::optional<T>> {
  using Base = WaitCore<std::optional<T>>;
  using typename Base::Grants;

 public:
  explicit QueueCore(std::size_t senders) : senders_(senders) {}

  // False when the receiving side has gone; the value is dropped then.
  bool push(T value) {
    Grants grants;
    {
      std::lock_guard lock(this->mu_);
      if (receiver_gone_) return false;
      // A waiter implies an empty queue, so handing it the item keeps the order.
      if (this->has_waiters_locked()) {
        this->grant_first_locked(std::optional<T>(std::move(value)), grants);
      } else {
        items_.push_back(std::move(value));
      }
    }
    Base::post_all(grants);
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(this->mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  asio::awaitable<std::optional<T>> pop() {
    std::optional<std::optional<T>> r = co_await this->async_wait(
        [this]() -> std::optional<std::optional<T>> {
          // Built in place: g++ 12 takes a copied empty optional<T> for an uninitialized read.
          if (!items_.empty()) {
            std::optional<std::optional<T>> item(std::in_place, std::move(items_.front()));
            items_.pop_front();
            return item;
          }
          if (senders_ == 0 || receiver_gone_) return std::optional<std::optional<T>>(std::in_place);
          return std::nullopt;
        },
        asio::use_awaitable);
    co_return std::move(*r);
  }

  void add_sender() {
    std::lock_guard lock(this->mu_);
    ++senders_;
  }
  void drop_sender() {
    Grants grants;
    {
      std::lock_guard lock(this->mu_);
      if (--senders_ == 0) this->grant_all_locked([] { return std::optional<T>(); }, grants);
    }
    Base::post_all(grants);
  }
  void close_receiver() {
    Grants grants;
    {
      std::lock_guard lock(this->mu_);
      receiver_gone_ = true;
      this->grant_all_locked([] { return std::optional<T>(); }, grants);
    }
    Base::post_all(grants);
  }
  [[nodiscard]] bool receiver_gone() const {
    std::lock_guard lock(this->mu_);
    return receiver_gone_;
  }

 private:
  // An item comes back to the front, where it was taken from; the first waiter takes it instead.
  void give_back_locked(std::optional<T> value, Grants& grants) override {
    if (!value) return;
    if (this->has_waiters_locked()) {
      this->grant_first_locked(std::move(value), grants);
    } else {
      items_.push_front(std::move(*value));
    }
  }

  std::deque<T> items_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value. Dropping it unsent closes the channel.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // False when the receiver is gone or a value was sent before.
  bool send(T value) {
    auto core = std::move(core_);
    if (!core) return false;
    const bool sent = core->push(std::move(value));
    core->drop_sender();
    return sent;
  }
  [[nodiscard]] bool is_closed() const { return !core_ || core_->receiver_gone(); }

 private:
  void release() {
    if (auto core = std::move(core_)) core->drop_sender();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or Closed when the sender went without sending.
  [[nodiscard]] asio::awaitable<std::expected<T, Closed>> recv() {
    auto core = core_;
    std::optional<T> value = co_await core->pop();
    if (!value) co_return std::unexpected(Closed{});
    co_return std::move(*value);
  }
  // The value when it has arrived.
  [[nodiscard]] std::optional<T> try_recv() { return core_->try_pop(); }

 private:
  void release() {
    if (auto core = std::move(core_)) core->close_receiver();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto core = std::make_shared<detail::QueueCore<T>>(1);
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

// Sending never waits. Copies share the channel, which ends for the receiver when the last copy goes.
template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  UnboundedSender(const UnboundedSender& other) : core_(other.core_) { core_->add_sender(); }
  UnboundedSender& operator=(const UnboundedSender& other) {
    UnboundedSender copy(other);
    std::swap(core_, copy.core_);
    return *this;
  }
  // No move: moving copies, so every handle stays counted.
  ~UnboundedSender() { core_->drop_sender(); }

  // False when the receiver has closed or gone; the value is dropped then.
  bool send(T value) const { return core_->push(std::move(value)); }
  [[nodiscard]] bool is_closed() const { return core_->receiver_gone(); }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~UnboundedReceiver() { release(); }

  // The next item in send order; nullopt once every sender is gone and nothing is left.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    co_return co_await core->pop();
  }
  [[nodiscard]] std::optional<T> try_recv() { return core_->try_pop(); }
  // Refuses further sends; what was sent already can still be received.
  void close() { core_->close_receiver(); }

 private:
  void release() {
    if (auto core = std::move(core_)) core->close_receiver();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
[[nodiscard]] std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::QueueCore<T>>(1);
  return {UnboundedSender<T>(core), UnboundedReceiver<T>(core)};
}

}  // namespace quorvel::base::async
