// An owned file descriptor: closed exactly once, when its owner lets go of it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace quorvel::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the descriptor to a new owner (an Asio descriptor, for example).
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  void reset(int fd = -1) noexcept {
    // Linux closes the descriptor even when close reports EINTR, so it is never retried.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
// An owned directory stream; it owns its descriptor too.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The entries of the folder open at `fd`, which the stream takes over; null (and `fd` closed)
// when there is none.
[[nodiscard]] inline UniqueDir dir_stream(UniqueFd fd) noexcept {
  if (!fd) return nullptr;
  UniqueDir dir(::fdopendir(fd.get()));
  if (dir) (void)fd.release();
  return dir;
}

}  // namespace quorvel::base
