// Loopback listeners of each kind for tests that check what a confined program can reach.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

namespace quorvel::platform::sandbox::testing {

namespace fs = std::filesystem;

// A local listener outside any sandbox: on a socket file anyone may connect to, or on a name in
// the abstract namespace (no file at all, so no path rule reaches it).
class UnixListener {
 public:
  enum class Where { File, Abstract };
  UnixListener(std::string name, Where where) : name_(std::move(name)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = where == Where::Abstract ? 1 : 0;
    name_.copy(addr.sun_path + offset, sizeof addr.sun_path - 1 - offset);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    if (where == Where::File) {
      fs::permissions(name_, fs::perms(0777));
    }
  }
  ~UnixListener() { ::close(fd_); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  int fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string name_;
};

// A loopback listener of each kind, outside any sandbox.
struct Listeners {
  int tcp = -1;
  int udp = -1;
  std::string tcp_port;
  std::string udp_port;
  UnixListener local;
  const std::string& local_path = local.name();

  explicit Listeners(const fs::path& dir) : local((dir / "sock").string(), UnixListener::Where::File) {
    tcp = inet(SOCK_STREAM, tcp_port);
    udp = inet(SOCK_DGRAM, udp_port);
  }
  ~Listeners() {
    ::close(tcp);
    ::close(udp);
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  [[nodiscard]] bool udp_received() const {
    char buf[16];
    return ::recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }
  // Whether a connection waits on the TCP listener.
  [[nodiscard]] bool tcp_connected() const {
    pollfd pending{tcp, POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0;
  }

 private:
  static int inet(int type, std::string& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
    return fd;
  }
};

}  // namespace quorvel::platform::sandbox::testing
