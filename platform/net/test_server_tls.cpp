/*
 * Builds the TLS side of the test server: a server context from PEM texts, then a connection whose
 * stream encrypts with it. The context travels as shared_ptr<void>, so its holder need not name
 * the TLS type.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/detail/test_connection.hpp"

namespace quorvel::platform::net::testing::detail {

namespace ssl = asio::ssl;

std::shared_ptr<void> make_tls_server_context(const std::string& certificate_pem,
                                              const std::string& key_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(certificate_pem));
  context->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  return context;
}

std::shared_ptr<TestConnection> make_tls_connection(asio::ip::tcp::socket socket,
                                                    const std::shared_ptr<void>& context,
                                                    std::size_t max_message) {
  // The cast holds only for a pointer from make_tls_server_context. The connection gets the shared
  // pointer as well as this plain reference.
  auto& tls = *static_cast<ssl::context*>(context.get());
  return std::make_shared<Connection<beast::ssl_stream<asio::ip::tcp::socket>>>(context, max_message,
                                                                                std::move(socket), tls);
}

}  // namespace quorvel::platform::net::testing::detail
