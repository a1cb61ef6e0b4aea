// Lines of a provider program's output: the bytes up to and including a line feed, bounded in
// length, read through a fixed buffer. Whatever a program writes, a reader holds at most one
// line of the limit plus its buffer.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quorvel::providers {

inline constexpr std::size_t kProviderLineLimit = 8'388'608;
inline constexpr std::size_t kLineReadBuffer = 8'192;

// Cuts a byte stream into lines; pure, fed with pieces of any size.
class LineFramer {
 public:
  explicit LineFramer(std::size_t limit = kProviderLineLimit) noexcept : limit_(limit) {}

  // Moves bytes from the front of `input` into the current line until the line ends with a
  // line feed or holds `limit` bytes; true once it does. Take the line with `take`.
  bool feed(std::string_view& input);
  [[nodiscard]] std::string take() noexcept { return std::exchange(line_, {}); }
  [[nodiscard]] bool empty() const noexcept { return line_.empty(); }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
  std::string line_;
};

// A line that stopped at the limit without its line feed.
[[nodiscard]] inline bool is_oversized_line(std::string_view line, std::size_t limit = kProviderLineLimit) noexcept {
  return line.size() >= limit && !line.ends_with('\n');
}

// Reads lines from a stream. A line keeps its line feed; a last line without one is given as it
// is; an empty line means the output has ended.
class LineReader {
 public:
  explicit LineReader(boost::asio::posix::stream_descriptor stream, std::size_t limit = kProviderLineLimit)
      : stream_(std::move(stream)), framer_(limit) {}

  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::error_code>> read_line();
  [[nodiscard]] std::size_t limit() const noexcept { return framer_.limit(); }

 private:
  boost::asio::posix::stream_descriptor stream_;
  LineFramer framer_;
  std::array<char, kLineReadBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvel::providers
