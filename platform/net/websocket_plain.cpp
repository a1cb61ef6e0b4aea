/*
 * Makes the transport for ws addresses: the StreamTransport template over a Beast tcp_stream, with
 * no TLS layer in between.
 */
#include "platform/net/detail/stream_transport.hpp"

namespace quorvel::platform::net::detail {

std::unique_ptr<Transport> make_plain_transport(const boost::asio::any_io_executor& executor,
                                                const WebSocketOptions& options) {
  return std::make_unique<StreamTransport<boost::beast::tcp_stream>>(nullptr, options, executor);
}

}  // namespace quorvel::platform::net::detail
