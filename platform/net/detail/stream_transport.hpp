// The transport over one Beast websocket stream; included by the plain and the TLS files only.
#pragma once

#include <algorithm>
#include <type_traits>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/detail/transport.hpp"

namespace quorvel::platform::net::detail {

// Works for both stream kinds: Next is a Beast tcp_stream or a TLS stream over one. The steps
// build on each other, so connect, tls_handshake and upgrade must each complete before the next
// starts, and messages flow only after that.
template <class Next>
class StreamTransport final : public Transport {
 public:
  // Without permessage-deflate: nobody asks for it, and it doubles what is built.
  using Stream = boost::beast::websocket::stream<Next, false>;

  // `keep` holds what the stream uses and must outlive it (the TLS context).
  template <class... Args>
  StreamTransport(std::shared_ptr<void> keep, const WebSocketOptions& options, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...), on_control_(options.on_control) {
    namespace websocket = boost::beast::websocket;
    ws_.read_message_max(options.max_message_bytes);
    // Beast refuses a write buffer under 8 bytes, so an option of 0 becomes 8.
    ws_.write_buffer_bytes(std::max<std::size_t>(options.write_buffer_bytes, 8));
    buffer_.reserve(options.read_buffer_bytes);
    // The caller's own limits rule; the stream keeps no timers of its own.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // The decorator runs later, during the upgrade, so it owns a copy of the headers. Erasing
    // comes before setting, which lets a User-Agent among the caller's headers survive; a name
    // listed twice keeps its last value.
    std::vector<std::pair<std::string, std::string>> headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      request.erase(boost::beast::http::field::user_agent);
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // The callback captures this, so the object must stay at one address. Close frames are skipped
    // here because close_code() reports them.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      if (!on_control_ || kind == websocket::frame_type::close) return;
      on_control_(kind == websocket::frame_type::ping ? ControlFrame::Ping : ControlFrame::Pong,
                  std::string_view(payload.data(), payload.size()));
    });
  }

  Stream& ws() { return ws_; }

  void connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, DoneConnected done) override {
    boost::beast::get_lowest_layer(ws_).async_connect(endpoints, std::move(done));
  }
  void tls_handshake(Done done) override {
    // A plain stream has nothing to negotiate, so the handler runs at once, before this call
    // returns.
    if constexpr (std::is_same_v<Next, boost::beast::tcp_stream>) {
      std::move(done)(error_code{});
    } else {
      ws_.next_layer().async_handshake(Next::client, std::move(done));
    }
  }
  void upgrade(const Target& target, Done done) override {
    // The answer lands in the member response_, which must live until completion and is what
    // upgrade_status() reads.
    ws_.async_handshake(response_, target.host_header, target.resource, std::move(done));
  }
  unsigned upgrade_status() const override { return response_.result_int(); }
  void read(DoneSized done) override { ws_.async_read(buffer_, std::move(done)); }
  WebSocketMessage take_message(std::size_t size) override {
    // The first field is true for a binary message. The text is copied from the whole buffer, so
    // take_message must follow each read: a read appends, and an untaken message would end up in
    // front of the next one.
    WebSocketMessage message{!ws_.got_text(), boost::beast::buffers_to_string(buffer_.data())};
    buffer_.consume(size);
    return message;
  }
  // The bytes are not copied here; the caller keeps them alive until done is called.
  void write_text(boost::asio::const_buffer data, DoneSized done) override {
    ws_.text(true);
    ws_.async_write(data, std::move(done));
  }
  void close(std::uint16_t code, Done done) override {
    ws_.async_close(boost::beast::websocket::close_reason(code), std::move(done));
  }
  std::optional<std::uint16_t> close_code() const override {
    if (ws_.reason().code == boost::beast::websocket::close_code::none) return std::nullopt;
    return static_cast<std::uint16_t>(ws_.reason().code);
  }

 private:
  // Declared before ws_ so that it is destroyed after it.
  std::shared_ptr<void> keep_;
  Stream ws_;
  ControlCallback on_control_;
  boost::beast::flat_buffer buffer_;
  boost::beast::websocket::response_type response_;
};

}  // namespace quorvel::platform::net::detail
