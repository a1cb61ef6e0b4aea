// The websocket client's socket work behind a small interface, so that Beast's operations are
// instantiated once per stream kind, each kind in a file of its own, and the coroutines above
// them stay small (Beast's templates are what makes these files slow to build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/websocket.hpp"

namespace quorvel::platform::net::detail {

// A completion handler of fixed type around the waiting coroutine's own. It keeps that
// handler's executor and cancellation slot, so completions and cancellation reach it as usual.
template <class... Args>
class Erased {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  explicit Erased(Handler handler)
      : executor_(boost::asio::get_associated_executor(handler)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        call_(std::make_unique<Call<Handler>>(std::move(handler))) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
  void operator()(Args... args) {
    std::unique_ptr<Base> call = std::move(call_);
    call->invoke(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(Args... args) = 0;
  };
  template <class Handler>
  struct Call final : Base {
    explicit Call(Handler h) : handler(std::move(h)) {}
    void invoke(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base> call_;
};

using boost::system::error_code;
using Done = Erased<error_code>;
using DoneSized = Erased<error_code, std::size_t>;
using DoneConnected = Erased<error_code, boost::asio::ip::tcp::endpoint>;

struct Target {
  bool secure = false;
  std::string host;  // without brackets: the TLS name and what is looked up
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // as the URL writes it, with the port when it is not the default
  std::string resource;     // path and query
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, DoneConnected done) = 0;
  virtual void tls_handshake(Done done) = 0;
  virtual void upgrade(const Target& target, Done done) = 0;
  // The HTTP status the upgrade was answered with.
  [[nodiscard]] virtual unsigned upgrade_status() const = 0;
  virtual void read(DoneSized done) = 0;
  // The message the last read completed, `size` bytes.
  [[nodiscard]] virtual WebSocketMessage take_message(std::size_t size) = 0;
  virtual void write_text(boost::asio::const_buffer data, DoneSized done) = 0;
  virtual void close(std::uint16_t code, Done done) = 0;
  // The code of the close frame received, if it had one.
  [[nodiscard]] virtual std::optional<std::uint16_t> close_code() const = 0;
};

[[nodiscard]] std::unique_ptr<Transport> make_plain_transport(const boost::asio::any_io_executor& executor,
                                                              const WebSocketOptions& options);
[[nodiscard]] std::expected<std::unique_ptr<Transport>, WebSocketError> make_tls_transport(
    const boost::asio::any_io_executor& executor, const Target& target, const WebSocketOptions& options);

}  // namespace quorvel::platform::net::detail
