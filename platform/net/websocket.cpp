/*
 * Opens, reads, writes and closes websockets as coroutines over a type-erased Transport.
 * connect_websocket checks the address and headers, makes the transport, resolves the host, then
 * connects, does TLS and upgrades in that order, and only then wraps the transport in a WebSocket.
 * Transport operations go through await_erased, which turns a completion handler into an awaitable
 * whose error is a value. Those errors become WebSocketError values, unless the coroutine was
 * cancelled, in which case operation_aborted is thrown.
 */
#include "platform/net/websocket.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/url.hpp"
#include "platform/net/detail/transport.hpp"

namespace quorvel::platform::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Done;
using detail::DoneConnected;
using detail::DoneSized;
using detail::Target;
using detail::Transport;

// as_tuple puts the error code into the awaited result instead of throwing it, so the caller can
// look at cancellation first and translate the error after.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<WebSocketError> failure(WebSocketFailure kind, std::string detail) {
  return std::unexpected(WebSocketError{kind, 0, std::nullopt, std::move(detail)});
}

// A wait that ended because its coroutine was cancelled unwinds it, as every cancelled wait of
// the run time does; any other error stays a value.
asio::awaitable<void> rethrow_if_cancelled() {
  // An awaited coroutine shares the cancellation state of its caller, so this helper sees whether
  // the caller was cancelled. The state decides, not the operation's error code.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::expected<Target, WebSocketError> read_target(std::string_view address) {
  auto url = base::Url::parse(address);
  if (!url) return failure(WebSocketFailure::BadAddress, std::string(base::url_error_text(url.error())));
  Target target;
  if (url->scheme() == "wss") {
    target.secure = true;
  } else if (url->scheme() != "ws") {
    return failure(WebSocketFailure::BadAddress, "not a ws or wss address");
  }
  if (url->has_credentials() || url->fragment())
    return failure(WebSocketFailure::BadAddress,
                   "a websocket address takes no user name, password or fragment");
  std::string_view host = url->hostname();
  target.host_is_ip = url->host_kind() == base::HostKind::Ipv4 || url->host_kind() == base::HostKind::Ipv6;
  // Brackets around an IPv6 host are dropped, so [::1] becomes ::1, the form that make_address and
  // getaddrinfo take.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  target.host = std::string(host);
  // The scheme is ws or wss by this point; the dereference relies on the URL class giving a
  // default port for both.
  target.port = *url->port_or_default();
  target.host_header = url->host();
  target.resource = std::string(url->pathname());
  if (url->query()) target.resource += "?" + *url->query();
  return target;
}

// Blocks its thread in getaddrinfo, so resolve hands it to the blocking pool. The endpoints keep
// the resolver's order.
std::expected<std::vector<tcp::endpoint>, WebSocketError> resolve_blocking(const std::string& host,
                                                                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // A failed lookup leaves no list behind, so this return has nothing to free.
  if (status != 0) return failure(WebSocketFailure::Unreachable, ::gai_strerror(status));
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // resize rejects a length beyond the endpoint's storage, which bounds the copy that follows.
    // The port comes along inside ai_addr, since getaddrinfo was given it as the service.
    endpoint.resize(at->ai_addrlen);
    std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return failure(WebSocketFailure::Unreachable, "the name has no address");
  return endpoints;
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, WebSocketError>> resolve(std::string host,
                                                                                   std::uint16_t port) {
  error_code parse_error;
  // An IP literal parses here and needs neither a lookup nor a blocking thread.
  const asio::ip::address literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
  auto lookup = [host, port] { return resolve_blocking(host, port); };
  auto found = co_await base::async::run_blocking(std::move(lookup));
  if (!found) co_return failure(WebSocketFailure::Unreachable, "the name lookup did not finish");
  co_return std::move(*found);
}

// Suspends the calling coroutine on one erased operation; its error comes back as a value.
template <class Signature, class Handler, class Start>
auto await_erased(Start start) {
  // The operation starts only when the returned awaitable is awaited, after this function has
  // returned, so start is captured by value. What start itself refers to lives in the caller's
  // coroutine frame, which stays suspended until the handler runs.
  return asio::async_initiate<const decltype(kTuple), Signature>(
      [start](auto handler) mutable { start(Handler(std::move(handler))); }, kTuple);
}

// Beast reports error::closed once the closing handshake is done; other errors count as Broken, an
// end of stream without a close frame included. The close code is left empty for read to fill in.
WebSocketError error_of_stream(const error_code& error) {
  if (error == websocket::error::closed)
    return WebSocketError{WebSocketFailure::Closed, 0, std::nullopt, error.message()};
  return WebSocketError{WebSocketFailure::Broken, 0, std::nullopt, error.message()};
}

// TCP, TLS when the transport has it, then the upgrade.
asio::awaitable<WebSocketResult<void>> open_connection(Transport& t,
                                                       const std::vector<tcp::endpoint>& endpoints,
                                                       const Target& target) {
  auto [connect_error, endpoint] = co_await await_erased<void(error_code, tcp::endpoint), DoneConnected>(
      [&](DoneConnected done) { t.connect(endpoints, std::move(done)); });
  (void)endpoint;
  if (connect_error) {
    // Cancellation comes first, since an aborted connect would otherwise be reported as an
    // unreachable server. The later steps do the same.
    co_await rethrow_if_cancelled();
    co_return failure(WebSocketFailure::Unreachable, connect_error.message());
  }
  // This step is awaited for ws too, so a plain transport has to complete it without an error for
  // the upgrade to follow.
  auto [tls_error] =
      co_await await_erased<void(error_code), Done>([&](Done done) { t.tls_handshake(std::move(done)); });
  if (tls_error) {
    co_await rethrow_if_cancelled();
    co_return failure(WebSocketFailure::Tls, tls_error.message());
  }
  auto [upgrade_error] =
      co_await await_erased<void(error_code), Done>([&](Done done) { t.upgrade(target, std::move(done)); });
  if (upgrade_error) {
    co_await rethrow_if_cancelled();
    // The server did answer in HTTP, only not with a switch to websocket. An answer of 426 gives
    // Refused with http_status 426, while a stream that fails during the upgrade gives Broken.
    if (upgrade_error == websocket::error::upgrade_declined) {
      co_return std::unexpected(WebSocketError{WebSocketFailure::Refused,
                                               static_cast<std::uint16_t>(t.upgrade_status()), std::nullopt,
                                               upgrade_error.message()});
    }
    co_return failure(WebSocketFailure::Broken, upgrade_error.message());
  }
  co_return WebSocketResult<void>{};
}

}  // namespace

// Owns the transport. It sits behind a pointer, so moving the WebSocket leaves it at the same
// address, but it must exist until its pending operations have ended.
class WebSocket::Impl {
 public:
  explicit Impl(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  asio::awaitable<WebSocketResult<WebSocketMessage>> read() {
    Transport& t = *transport_;
    auto [error, size] = co_await await_erased<void(error_code, std::size_t), DoneSized>(
        [&t](DoneSized done) { t.read(std::move(done)); });
    if (error) {
      co_await rethrow_if_cancelled();
      WebSocketError out = error_of_stream(error);
      // Only a close has a code to ask for; with Broken the field stays empty.
      if (out.failure == WebSocketFailure::Closed) out.close_code = t.close_code();
      co_return std::unexpected(std::move(out));
    }
    co_return t.take_message(size);
  }

  // The text is taken by value and so lives in the coroutine frame, which keeps the buffer
  // pointing into it valid until the write completes.
  asio::awaitable<WebSocketResult<void>> write_text(std::string text) {
    Transport& t = *transport_;
    auto [error, size] = co_await await_erased<void(error_code, std::size_t), DoneSized>(
        [&t, &text](DoneSized done) { t.write_text(asio::buffer(text), std::move(done)); });
    (void)size;
    if (error) {
      co_await rethrow_if_cancelled();
      co_return std::unexpected(error_of_stream(error));
    }
    co_return WebSocketResult<void>{};
  }

  asio::awaitable<void> close(std::uint16_t code) {
    Transport& t = *transport_;
    auto [error] = co_await await_erased<void(error_code), Done>(
        [&t, code](Done done) { t.close(code, std::move(done)); });
    // An error is dropped here unless the coroutine was cancelled, which still unwinds it.
    if (error) co_await rethrow_if_cancelled();
  }

 private:
  std::unique_ptr<Transport> transport_;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// A moved-from WebSocket has a null impl_, so it may only be assigned to or destroyed.
asio::awaitable<WebSocketResult<WebSocketMessage>> WebSocket::read() { return impl_->read(); }
asio::awaitable<WebSocketResult<void>> WebSocket::write_text(std::string text) {
  return impl_->write_text(std::move(text));
}
asio::awaitable<void> WebSocket::close(std::uint16_t code) { return impl_->close(code); }

asio::awaitable<WebSocketResult<WebSocket>> connect_websocket(std::string address, WebSocketOptions options) {
  auto target = read_target(address);
  if (!target) co_return std::unexpected(target.error());
  // A line break inside a value would start another header line in the request, so such headers
  // are turned down before anything is sent.
  for (const auto& [name, value] : options.headers) {
    if (!base::http::is_valid_header_name(name) || !base::http::is_valid_header_value(value))
      co_return failure(WebSocketFailure::BadAddress, "a request header cannot be sent");
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The transport is made before the lookup, so roots that cannot be used are reported without
  // touching the network.
  std::expected<std::unique_ptr<Transport>, WebSocketError> made =
      target->secure ? detail::make_tls_transport(executor, *target, options)
                     : detail::make_plain_transport(executor, options);
  if (!made) co_return std::unexpected(made.error());
  Transport& t = **made;

  std::string connect_host = target->host;
  std::uint16_t connect_port = target->port;
  // Only the lookup and the TCP connection use the replacement; target keeps the address's own
  // name for the TLS and upgrade steps.
  if (options.connect_to) std::tie(connect_host, connect_port) = *options.connect_to;
  auto endpoints = co_await resolve(connect_host, connect_port);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  auto opened = co_await open_connection(t, *endpoints, *target);
  if (!opened) co_return std::unexpected(opened.error());
  // Until here `made` owns the transport, so an earlier return or a cancellation destroys it along
  // with a half-open connection.
  co_return WebSocket(std::make_unique<WebSocket::Impl>(std::move(*made)));
}

std::string describe(const WebSocketError& error) {
  switch (error.failure) {
    case WebSocketFailure::BadAddress:
      return "the websocket address cannot be used: " + error.detail;
    case WebSocketFailure::Unreachable:
      return "the websocket server cannot be reached: " + error.detail;
    case WebSocketFailure::Tls:
      return "the websocket's TLS handshake failed: " + error.detail;
    case WebSocketFailure::Refused:
      return "the websocket upgrade was answered with status " + std::to_string(error.http_status);
    case WebSocketFailure::Closed:
      return error.close_code ? "the websocket closed with code " + std::to_string(*error.close_code)
                              : std::string("the websocket closed");
    // Broken leaves the switch for the last return, which also gives a text for a value outside
    // the enum.
    case WebSocketFailure::Broken:
      break;
  }
  return "the websocket broke: " + error.detail;
}

}  // namespace quorvel::platform::net
