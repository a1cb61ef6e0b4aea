// The one HTTP client layer: libcurl's multi-socket interface driven from the async run time.
//
// A client is cheap and has its own connections: every caller makes the client it needs (time
// limits, redirects, proxy) and drops it after its requests. Requests run on the client's run
// time without a thread of their own and without blocking a task thread:
//
//   auto client = http::HttpClient::create({.timeout = 5s});
//   auto request = http::http_request_to_url(*client, http::Method::Get, url);
//   request.add_header_text("Accept", "application/json");
//   auto response = co_await std::move(request).send();      // status and headers
//   auto body = co_await response->read_body();              // the whole body, or
//   auto chunk = co_await response->next_chunk();            // chunk by chunk
//
// Redirects are not followed unless the client allows them: a 3xx answer is the response.
// Dropping a response (or abandoning a send) cancels its transfer and closes its connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/watch.hpp"
#include "base/http/proxy.hpp"
#include "base/secret.hpp"

namespace quorvel::base::http {

namespace asio = boost::asio;

enum class HttpErrorKind : std::uint8_t {
  InvalidRequest,  // what the builder or the client refused: URL, header, proxy, options
  Connect,         // the name did not resolve or the connection failed (proxy included)
  Tls,             // the handshake or the certificate check failed
  TimedOut,        // a time limit passed
  TooLarge,        // the body passed its cap, or announced that it would
  Broken,          // the answer broke off, or was not HTTP
  Redirects,       // more redirects than the client allows
  Failed,          // anything else
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Failed;
  std::string message;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete };

// Where requests go instead of where their URL points, and whom they trust. Empty in the
// application; tests point a host name at a loopback server with a CA of their own, so no code
// path changes for them.
struct NetworkOverrides {
  struct ConnectTo {
    std::string host;  // as in the URL
    std::uint16_t port = 443;
    std::string to_host;  // a name or an address; IPv6 without brackets
    std::uint16_t to_port = 0;
  };
  struct Resolve {
    std::string host;
    std::uint16_t port = 443;
    std::string address;  // IPv6 without brackets
  };
  std::vector<ConnectTo> connect_to;
  std::vector<Resolve> resolve;
  // PEM certificates trusted in place of the system's roots.
  std::optional<std::string> trusted_roots_pem;
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> timeout;  // the whole request, body included
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::uint32_t max_redirects = 0;  // 0: redirects are not followed
  Proxy proxy;
  // Sent with every request (User-Agent): refused at creation when not valid.
  std::vector<std::pair<std::string, std::string>> default_headers;
  NetworkOverrides network;
};

namespace detail {
class Engine;
struct Transfer;
}  // namespace detail

class RequestBuilder;

class HttpClient {
 public:
  // On the current run time's executor (a task thread of the caller's Runtime).
  [[nodiscard]] static HttpResult<HttpClient> create(ClientOptions options = {});
  [[nodiscard]] static HttpResult<HttpClient> create(asio::any_io_executor executor, ClientOptions options = {});

  [[nodiscard]] const ClientOptions& options() const noexcept { return *options_; }

 private:
  friend class RequestBuilder;
  HttpClient(std::shared_ptr<detail::Engine> engine, std::shared_ptr<const ClientOptions> options)
      : engine_(std::move(engine)), options_(std::move(options)) {}
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<const ClientOptions> options_;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A response whose status and headers have arrived; its body follows on demand.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // cancels the transfer if it still runs

  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  // In arrival order, names as the server wrote them.
  [[nodiscard]] const std::vector<Header>& headers() const noexcept { return headers_; }
  // The first header of that name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The length the server announced with Content-Length, when it did.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const noexcept { return content_length_; }

  // The next piece of the body; none once it has ended. A failure ends the body.
  [[nodiscard]] asio::awaitable<HttpResult<std::optional<std::string>>> next_chunk();
  // The rest of the body, whole.
  [[nodiscard]] asio::awaitable<HttpResult<std::string>> read_body();

 private:
  friend class RequestBuilder;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::optional<async::WatchReceiver<std::uint64_t>> events_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;
};

struct FullResponse {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
};

// One request. A URL or header the layer refuses is kept as the builder's error and reported by
// the send, which then sends nothing.
class RequestBuilder {
 public:
  RequestBuilder(RequestBuilder&&) noexcept;
  RequestBuilder& operator=(RequestBuilder&&) noexcept;
  ~RequestBuilder();

  // A header line; a name that is not a token or a value with control characters is the
  // builder's error.
  RequestBuilder& add_header_text(std::string_view name, std::string_view text);
  // The same for a value that must not outlive the request (an API key): wiped when released.
  RequestBuilder& add_sensitive_header(std::string_view name, const SecretString& text);
  RequestBuilder& body(std::string bytes);
  // In place of the client's limit.
  RequestBuilder& timeout(std::chrono::milliseconds limit);
  // A body above this size (or announced above it) fails its read with TooLarge.
  RequestBuilder& max_body_bytes(std::size_t limit);

  // Completes once the status and headers of the final answer have arrived.
  [[nodiscard]] asio::awaitable<HttpResult<Response>> send() &&;
  // send and read_body in one.
  [[nodiscard]] asio::awaitable<HttpResult<FullResponse>> fetch() &&;

  struct State;  // opaque

 private:
  friend RequestBuilder http_request_to_url(const HttpClient& client, Method method, std::string_view url);
  RequestBuilder(const HttpClient& client, Method method, std::string_view url);
  std::unique_ptr<State> state_;
};

// The start of every request: a URL that does not parse, or is not http or https, is kept as the
// builder's error.
[[nodiscard]] RequestBuilder http_request_to_url(const HttpClient& client, Method method, std::string_view url);

// The standard reason phrase of a status ("Not Found" for 404), from our own table: an answer's
// own status line is not used (HTTP/2 has none).
[[nodiscard]] std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) noexcept;

// A header name is a token; a value holds no control character but tab, and no DEL.
[[nodiscard]] bool is_valid_header_name(std::string_view name) noexcept;
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace quorvel::base::http
