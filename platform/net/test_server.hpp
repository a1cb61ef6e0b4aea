// A websocket server on 127.0.0.1 for tests: plain or TLS. Each connection runs the test's
// session, which scripts what the server says, on a thread of its own with blocking calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform::net::testing {

// One accepted connection, seen from the server.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The upgrade request's target and headers, as received.
  [[nodiscard]] virtual const std::string& target() const = 0;
  [[nodiscard]] virtual std::optional<std::string> header(const std::string& name) const = 0;
  [[nodiscard]] virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // The name the client sent in its TLS hello; empty for plain connections or none sent.
  [[nodiscard]] virtual const std::string& server_name() const = 0;

  // The next text or binary message's data; none once the client closed or the stream broke.
  [[nodiscard]] virtual std::optional<std::string> read() = 0;
  virtual bool write_text(const std::string& text) = 0;
  virtual bool write_binary(const std::string& data) = 0;
  virtual bool ping(const std::string& payload) = 0;
  virtual void close(std::uint16_t code) = 0;
  // Bytes written to the connection as they are, below the websocket layer.
  virtual bool write_raw(const std::string& bytes) = 0;
  // Drops the connection without a close frame.
  virtual void drop() = 0;
  // The payloads of the pongs received so far.
  [[nodiscard]] virtual std::vector<std::string> pongs() const = 0;
};

using Session = std::function<void(ServerConnection& connection)>;

struct ServerOptions {
  // PEM texts of the server's certificate chain and key; empty for a plain server.
  std::string certificate_pem;
  std::string key_pem;
  // Answer every upgrade with this HTTP status instead of accepting it.
  std::optional<std::uint16_t> refuse_status;
  std::size_t max_message_bytes = 64 * 1024 * 1024;
};

class WebSocketTestServer {
 public:
  explicit WebSocketTestServer(Session session, ServerOptions options = {});
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "ws://127.0.0.1:PORT" + path (or wss for a TLS server).
  [[nodiscard]] std::string address(const std::string& path = "/") const;
  // Upgrades accepted so far.
  [[nodiscard]] std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A test certificate authority and a server certificate it signed, made with the openssl tool.
struct TestCertificates {
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};
// The server certificate names `dns_name` and 127.0.0.1. Empty texts when the tool failed.
[[nodiscard]] TestCertificates make_test_certificates(const std::string& dns_name);

}  // namespace quorvel::platform::net::testing
