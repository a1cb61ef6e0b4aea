/*
 * Collects bytes from an asynchronous stream into length-limited lines. The reader hands the
 * framer the unread range of its buffer and reads again only once that range is used up, so bytes
 * after a newline wait for the next call.
 */
#include "line_reader.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel::providers {

namespace asio = boost::asio;

bool LineFramer::feed(std::string_view& input) {
  // At most `room` bytes are appended below, which keeps `line_` within `limit_`; a longer one
  // would wrap this subtraction.
  const std::size_t room = limit_ - line_.size();
  const std::string_view window = input.substr(0, room);
  const std::size_t feed_at = window.find('\n');
  const std::size_t taken = feed_at == std::string_view::npos ? window.size() : feed_at + 1;
  line_.append(window.substr(0, taken));
  input.remove_prefix(taken);
  return feed_at != std::string_view::npos || line_.size() == limit_;
}

asio::awaitable<std::expected<std::string, std::error_code>> LineReader::read_line() {
  for (;;) {
    if (begin_ < end_) {
      std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      const bool done = framer_.feed(pending);
      // `feed` removed what it took from the front, so the remaining size gives the new start.
      begin_ = end_ - pending.size();
      if (done) co_return framer_.take();
      continue;
    }
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);  // the caller gave up
    if (error == asio::error::eof || (!error && n == 0)) co_return framer_.take();
    if (error) co_return std::unexpected(std::error_code(error.value(), std::system_category()));
    begin_ = 0;
    end_ = n;
  }
}

}  // namespace quorvel::providers
