// The one websocket client: ws and wss addresses, request headers, size limits and a TLS trust
// store chosen by the caller.
//
// One read and one write may be in flight at once, from coroutines of one task (for instance
// the two branches of a base::async::race); nothing else may touch the socket meanwhile. Every
// wait can be cancelled (a race, a time limit, an abort): the connection is then unusable and
// is closed when the `WebSocket` goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::platform::net {

enum class WebSocketFailure : std::uint8_t {
  BadAddress,   // not a ws or wss address, a header that cannot be sent, or wss without trusted roots
  Unreachable,  // the name did not resolve or no address took the connection
  Tls,          // the TLS handshake failed: the certificate, its name or the protocol
  Refused,      // the server answered the upgrade with another HTTP status (`http_status`)
  Closed,       // the server closed the connection with a close frame (`close_code`)
  Broken,       // the stream ended or broke, or the server broke the protocol (a masked frame,
                // a message above the limit)
};

struct WebSocketError {
  WebSocketFailure failure = WebSocketFailure::Broken;
  std::uint16_t http_status = 0;            // Refused only
  std::optional<std::uint16_t> close_code;  // Closed only; none for a close frame without a code
  std::string detail;                       // the underlying error's text

  friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

template <class T>
using WebSocketResult = std::expected<T, WebSocketError>;

// A ping or pong the server sent, seen while a read waits. Pings are answered with a pong of the
// same payload before the read goes on.
enum class ControlFrame : std::uint8_t { Ping, Pong };
using ControlCallback = std::function<void(ControlFrame kind, std::string_view payload)>;

struct WebSocketOptions {
  // Headers of the upgrade request, in order. Nothing else is added: no Origin, no User-Agent.
  std::vector<std::pair<std::string, std::string>> headers{};
  // A larger incoming message (and so a larger frame) ends the connection.
  std::size_t max_message_bytes = 1'048'576;
  // Outgoing messages are sent in frames of at most this size.
  std::size_t write_buffer_bytes = 4'096;
  // Room reserved for incoming messages up front; it grows up to the message limit.
  std::size_t read_buffer_bytes = 4'096;
  // wss only: the certificate authorities trusted, as PEM text. Nothing else is trusted; the
  // server's certificate must name the address's host. TLS 1.2 and 1.3.
  std::string tls_roots_pem{};
  // Connect to this host and port instead of the address's own; the address still names the
  // server for TLS and the Host header (tests reach loopback servers under real names).
  std::optional<std::pair<std::string, std::uint16_t>> connect_to{};
  // Runs on the reading coroutine; it must not touch the WebSocket.
  ControlCallback on_control{};
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next text or binary message. A close frame gives Closed with its code.
  [[nodiscard]] boost::asio::awaitable<WebSocketResult<WebSocketMessage>> read();
  // Sends one text message and waits until it has been written.
  [[nodiscard]] boost::asio::awaitable<WebSocketResult<void>> write_text(std::string text);
  // Sends a close frame with `code` and waits for the server's; failures are not reported.
  [[nodiscard]] boost::asio::awaitable<void> close(std::uint16_t code);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to a ws:// or wss:// address: name lookup on the blocking pool of the current run
// time, TCP, TLS for wss, then the upgrade. It has no time limit of its own: the caller races it.
[[nodiscard]] boost::asio::awaitable<WebSocketResult<WebSocket>> connect_websocket(std::string address,
                                                                                   WebSocketOptions options);

// "the websocket closed with code 4403", ... for tests and debug texts.
[[nodiscard]] std::string describe(const WebSocketError& error);

}  // namespace quorvel::platform::net
