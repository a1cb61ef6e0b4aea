// The server side of one test connection over one stream kind; included by the plain and the
// TLS test-server files only.
#pragma once

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/test_server.hpp"

namespace quorvel::platform::net::testing::detail {

// Adds to the connection a test session sees the two calls that the server itself makes.
class TestConnection : public ServerConnection {
 public:
  // The TLS handshake (for TLS), the upgrade request, then its refusal or acceptance.
  virtual bool open(const ServerOptions& options) = 0;
  // The server shuts this descriptor down to wake a thread blocked on the connection.
  [[nodiscard]] virtual int native_socket() = 0;
};

// A plain connection on an accepted socket.
[[nodiscard]] std::shared_ptr<TestConnection> make_plain_connection(boost::asio::ip::tcp::socket socket,
                                                                    std::size_t max_message);
// The server's TLS context from PEM texts, and a TLS connection under it.
[[nodiscard]] std::shared_ptr<void> make_tls_server_context(const std::string& certificate_pem,
                                                            const std::string& key_pem);
[[nodiscard]] std::shared_ptr<TestConnection> make_tls_connection(boost::asio::ip::tcp::socket socket,
                                                                  const std::shared_ptr<void>& context,
                                                                  std::size_t max_message);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// All socket work here blocks the calling thread. open() must succeed before messages are
// exchanged; it fills the target, headers and server name, which are only read afterwards. The
// pongs can grow while another thread asks for them, so they alone have a mutex.
template <class Next>
class Connection final : public TestConnection {
 public:
  template <class... Args>
  explicit Connection(std::shared_ptr<void> keep, std::size_t max_message, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(max_message);
    // Beast calls this while it is reading, so the answer to a ping() appears in pongs() only once
    // the session reads again.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex_);
      pongs_.emplace_back(payload.data(), payload.size());
    });
  }

  int native_socket() override { return beast::get_lowest_layer(ws_).native_handle(); }

  // The TLS handshake (for TLS), the upgrade request, then its refusal or acceptance.
  bool open(const ServerOptions& options) override {
    beast::error_code error;
    // For a plain socket this block is not compiled, as the socket has no handshake, and
    // server_name_ stays empty.
    if constexpr (!std::is_same_v<Next, asio::ip::tcp::socket>) {
      ws_.next_layer().handshake(Next::server, error);
      if (error) return false;
      // The result is null when the client sent no server name, which is stored as an empty
      // string.
      const char* name = SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      server_name_ = name != nullptr ? name : "";
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here, not inside accept, so that its target and headers can be recorded
    // and a refusal sent before any upgrade.
    http::read(ws_.next_layer(), buffer, request, error);
    if (error) return false;
    target_ = std::string(request.target());
    // The names and values are views into the local request, hence the copies. A field sent twice
    // gets two entries.
    for (const auto& field : request)
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // With refuse_status 403 the client gets a plain HTTP 403 whose body is "refused", and
    // prepare_payload sets its Content-Length to 7. The result is false even when the write
    // succeeds, so no session runs.
    if (options.refuse_status) {
      http::response<http::string_body> response{static_cast<http::status>(*options.refuse_status),
                                                 request.version()};
      response.body() = "refused";
      response.prepare_payload();
      http::write(ws_.next_layer(), response, error);
      return false;
    }
    ws_.accept(request, error);
    return !error;
  }

  const std::string& target() const override { return target_; }
  std::optional<std::string> header(const std::string& name) const override {
    // Names match without regard to case, so "authorization" finds "Authorization"; the first of
    // several equal names wins.
    for (const auto& [key, value] : headers_) {
      if (beast::iequals(key, name)) return value;
    }
    return std::nullopt;
  }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
  const std::string& server_name() const override { return server_name_; }

  // Waits for one whole message, text or binary. A close by the peer and a broken connection both
  // give nullopt.
  std::optional<std::string> read() override {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_.read(buffer, error);
    if (error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  bool write_text(const std::string& text) override {
    beast::error_code error;
    ws_.text(true);
    ws_.write(asio::buffer(text), error);
    return !error;
  }
  bool write_binary(const std::string& data) override {
    beast::error_code error;
    ws_.binary(true);
    ws_.write(asio::buffer(data), error);
    return !error;
  }
  bool ping(const std::string& payload) override {
    beast::error_code error;
    // ping_data holds at most 125 bytes, the protocol's limit for a control frame, so the payload
    // must fit.
    ws_.ping(websocket::ping_data(payload.c_str()), error);
    return !error;
  }
  void close(std::uint16_t code) override {
    beast::error_code error;
    // Sends the close frame and waits for the peer's; an error is ignored because the connection
    // is ending either way.
    ws_.close(websocket::close_reason(code), error);
  }
  bool write_raw(const std::string& bytes) override {
    beast::error_code error;
    // Writes beneath the websocket layer, so the bytes get no frame header and can form a
    // malformed frame. Over TLS they are still encrypted.
    asio::write(ws_.next_layer(), asio::buffer(bytes), error);
    return !error;
  }
  // Ends both directions without a close frame. The descriptor stays open, so its number remains
  // valid for a later shutdown.
  void drop() override { ::shutdown(native_socket(), SHUT_RDWR); }
  std::vector<std::string> pongs() const override {
    std::lock_guard lock(mutex_);
    return pongs_;
  }

 private:
  std::shared_ptr<void> keep_;  // the TLS context, which outlives the stream
  websocket::stream<Next, false> ws_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string server_name_;
  mutable std::mutex mutex_;
  std::vector<std::string> pongs_;
};

}  // namespace quorvel::platform::net::testing::detail
