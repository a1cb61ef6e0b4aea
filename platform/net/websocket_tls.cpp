/*
 * Builds the encrypted transport for a wss connection. A TLS client context that trusts just the
 * caller's roots is made first, then a StreamTransport that receives the shared pointer to it, and
 * last the host name and its check are set on the stream inside. Failures along the way come back
 * as BadAddress errors, and the handshake is left to a later step.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/detail/stream_transport.hpp"

namespace quorvel::platform::net::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::unexpected<WebSocketError> bad_address(std::string detail) {
  return std::unexpected(WebSocketError{WebSocketFailure::BadAddress, 0, std::nullopt, std::move(detail)});
}

// Only the caller's roots are trusted; TLS 1.2 and 1.3.
std::expected<std::shared_ptr<ssl::context>, WebSocketError> make_tls_context(const std::string& roots_pem) {
  if (roots_pem.empty()) return bad_address("a wss address needs trusted roots");
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code error;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       error);
  // A step runs only if the one before it worked, so the first failure keeps its message for the
  // single check below.
  if (!error) context->add_certificate_authority(asio::buffer(roots_pem), error);
  if (!error) context->set_verify_mode(ssl::verify_peer, error);
  if (error) return bad_address("the trusted roots cannot be used: " + error.message());
  return context;
}

}  // namespace

std::expected<std::unique_ptr<Transport>, WebSocketError> make_tls_transport(
    const asio::any_io_executor& executor, const Target& target, const WebSocketOptions& options) {
  auto context = make_tls_context(options.tls_roots_pem);
  if (!context) return std::unexpected(context.error());
  // Taken before the pointer is moved away: the move hands over ownership but leaves the context
  // where it is, so this reference stays valid while the transport holds it.
  ssl::context& shared = **context;
  using TlsTransport = StreamTransport<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  auto transport = std::make_unique<TlsTransport>(std::move(*context), options, executor, shared);
  auto& stream = transport->ws().next_layer();
  // The name is sent (SNI) and checked against the certificate; an address is only checked.
  if (!target.host_is_ip &&
      ::SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(target.host.c_str())) != 1)
    return bad_address("the host name cannot be sent");
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  return transport;
}

}  // namespace quorvel::platform::net::detail
