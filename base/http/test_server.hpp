// Tests only: a loopback HTTP or HTTPS server on a thread of its own, answering each request with
// what the test's handler scripts (whole answers, broken ones, stalls), and a certificate
// authority made afresh by each server, trusted only by clients given `overrides_for`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/client.hpp"

namespace quorvel::base::http::testing {

struct TestCertificates {
  std::string ca_pem;  // the root to trust
  std::string cert_pem;
  std::string key_pem;
};
// A new root and a server certificate signed by it for `dns_names` (P-256 keys).
[[nodiscard]] TestCertificates make_test_certificates(const std::vector<std::string>& dns_names);

class TestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  };

  // Written part after part, `pause` apart; the connection then closes, or stays open until the
  // client goes when `hold_open`. A HEAD request gets the first part only.
  struct Reply {
    std::vector<std::string> parts;
    std::chrono::milliseconds pause{0};
    bool hold_open = false;
  };
  using Handler = std::function<Reply(const Request&)>;

  // A whole answer: status line with its reason, the headers, Content-Length, Connection: close.
  [[nodiscard]] static Reply reply(unsigned status, std::string body = {}, std::vector<Header> headers = {});
  // The head of that answer (status line and headers) as a text, for replies built by hand.
  [[nodiscard]] static std::string head(unsigned status, const std::vector<Header>& headers);

  struct Options {
    bool tls = true;
    // The names the certificate holds.
    std::vector<std::string> names = {"localhost"};
    // In place of a fresh authority (a certificate that clients don't trust, say).
    std::optional<TestCertificates> certificates;
  };

  explicit TestServer(Handler handler) : TestServer(std::move(handler), Options{}) {}
  TestServer(Handler handler, Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] const TestCertificates& certificates() const noexcept { return certificates_; }
  // Requests for host:port go to this server, and its root is the only one trusted.
  [[nodiscard]] NetworkOverrides overrides_for(const std::string& host, std::uint16_t port = 443) const;

  [[nodiscard]] std::vector<Request> requests() const;
  // Waits until `count` connections held open have seen their client go.
  [[nodiscard]] bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit);

  struct Impl;

 private:
  TestCertificates certificates_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace quorvel::base::http::testing
