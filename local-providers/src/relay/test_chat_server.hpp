// Test support: the fake chat server of tests/peers/chat-server (Node.js on ws, jose and
// @hpke/core), started as a child and driven over its standard streams. It serves TLS on
// 127.0.0.1 from a certificate authority it makes at start; the device trusts that authority
// only through the relay's test setting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "platform/proc/child.hpp"

namespace quorvel::relay::test {

class FakeChatServer {
 public:
  using Json = nlohmann::json;

  // `names`: the subject names of the server's certificate, as openssl writes them.
  explicit FakeChatServer(std::string names = "DNS:localhost,IP:127.0.0.1");
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // False when the server did not start (node or the npm peers missing: run scripts/install-deps).
  [[nodiscard]] bool started() const { return port_ != 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  // "https://localhost:PORT", the chat origin the device is given.
  [[nodiscard]] std::string base_address() const;

  // A new device this server knows (its keys registered as pairing registers them), as the text
  // the relay finds in the keychain; paired at `paired_at` seconds since 1970, else now.
  std::optional<base::SecretBytes> register_new_device(const std::string& id,
                                                       std::optional<std::uint64_t> paired_at = std::nullopt);
  // A version-7 request id carrying the time `at`, numbered `n` in its last group.
  [[nodiscard]] static std::string request_id(std::chrono::system_clock::time_point at, unsigned n);

  // Runs one command ({"op": ..., ...}) and waits for it to be done; the error text otherwise.
  std::optional<std::string> command(Json op);
  // Puts the server's scripted state back as it was at start (devices stay registered) and
  // forgets every event so far, so that one test's leftovers cannot reach the next.
  std::optional<std::string> reset();

  // The next event after the last one returned that satisfies `match`, waiting for it at most
  // `limit`; events passed over are not returned again.
  std::optional<Json> next(const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<Json> next(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every event so far that satisfies `match`, returned or not.
  [[nodiscard]] std::vector<Json> all(const std::function<bool(const Json&)>& match) const;
  [[nodiscard]] std::vector<Json> all(const std::string& event) const;
  // Waits until `limit` has passed with no new event satisfying `match` (a short real wait,
  // for the "nothing more comes" checks).
  bool quiet(const std::string& event, std::chrono::milliseconds limit = std::chrono::milliseconds(300));

 private:
  void read_events(int fd);

  std::optional<platform::proc::Child> child_;
  int to_server_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> events_;
  std::size_t cursor_ = 0;
  bool ended_ = false;
  std::uint64_t next_command_ = 0;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
};

}  // namespace quorvel::relay::test
