/*
 * Uses a file lock to decide which process is primary and a Unix socket to pass later launches to
 * it. `acquire` takes the lock first: the winner replaces the socket file and starts a thread
 * running `serve`, while a loser encodes its launch as JSON, sends it and gets a null pointer
 * back. `serve` reads one connection at a time until end of stream, decodes it and calls the
 * handler. The lock is held for the object's whole life, and the other steps rely on that.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace quorvel::platform::shell {
namespace {

// Limit on a received message, 1048576 bytes; the sender doesn't check it.
constexpr std::size_t kMaxHandover = 1 << 20;

std::unexpected<base::EngineError> fail(std::string_view message) {
  return base::fail(base::ErrorKind::Unavailable, message);
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too, hence `>=`: with Linux's 108-byte field, the longest usable
  // path is 107 bytes.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the loop advances by `n`. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands the launch to the primary instance; false when none listens.
bool hand_over(const std::filesystem::path& socket_path, const std::string& message) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Shutting down the write side marks the end of the message. Without it the primary would keep
  // reading until its receive timeout, as this side stays open waiting for the close.
  const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  // Wait for the primary to close, so the message was read before this process ends.
  char byte = 0;
  if (sent) (void)::recv(fd, &byte, 1, 0);
  ::close(fd);
  return sent;
}

}  // namespace

std::string encode_handover(const std::vector<std::string>& argv, const std::string& cwd) {
  nlohmann::json message = {{"argv", argv}, {"cwd", cwd}};
  // Arguments and paths can hold bytes that aren't UTF-8, on which a default dump throws. Here
  // they become replacement characters, so such a name arrives altered.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decode_handover(std::string_view text, std::vector<std::string>& argv, std::string& cwd) {
  // With exceptions off, bad JSON gives a discarded value, which fails the object check below.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("argv") || !message["argv"].is_array() ||
      !message.contains("cwd") || !message["cwd"].is_string()) {
    return false;
  }
  // Collected apart so that a non-string element leaves the caller's `argv` and `cwd` untouched.
  std::vector<std::string> args;
  for (const auto& arg : message["argv"]) {
    if (!arg.is_string()) return false;
    args.push_back(arg.get<std::string>());
  }
  argv = std::move(args);
  cwd = message["cwd"].get<std::string>();
  return true;
}

base::Result<std::filesystem::path> SingleInstance::default_socket_path(std::string_view identifier) {
  std::filesystem::path folder;
  // An unset, empty or relative value is passed over for the private temporary base.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    folder = runtime;
  } else {
    auto base = base::fs::private_temp_base();
    if (!base) return fail("the runtime folder is not private");
    folder = *base;
  }
  return folder / (std::string(identifier) + ".sock");
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                                      const std::vector<std::string>& argv,
                                                                      const std::string& cwd, Handler handler) {
  const std::string lock_path = socket_path.string() + ".lock";
  // Close-on-exec matters because a flock belongs to the open file: a child program inheriting the
  // descriptor would keep the lock after this process ends. The lock file itself is left in place
  // on exit.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("the single-instance lock cannot be opened");
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    // Another instance runs: give it this launch. If it is still starting, try for a moment.
    const std::string message = encode_handover(argv, cwd);
    // The primary takes the lock before it listens, so early connects can fail. Fifty tries 100 ms
    // apart allow about five seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (hand_over(socket_path, message)) return std::unique_ptr<SingleInstance>();
      ::usleep(100'000);
    }
    return fail("the running instance does not answer");
  }
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    ::close(lock_fd);
    return fail("the single-instance socket path is too long");
  }
  // Holding the lock, any socket file left is stale.
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the socket file under the umask, so 077 leaves it to the owner alone. The mask is
  // process-wide, so it is restored straight after.
  const mode_t old_mask = ::umask(077);
  const bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(listen_fd, 8) != 0) {
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return fail("the single-instance socket cannot be opened");
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path, std::move(handler)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, Handler handler)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)), handler_(std::move(handler)) {
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
  // Started last, when the descriptors, handler and wake pipe that `serve` reads are all set.
  listener_ = std::thread([this] { serve(); });
}

// The order matters: wake and join the listener before closing what it polls, and release the lock
// last. If the lock went first, a new primary could bind its socket and have it unlinked here.
SingleInstance::~SingleInstance() {
  if (wake_fd_[1] >= 0) {
    const char byte = 1;
    (void)::write(wake_fd_[1], &byte, 1);
  }
  if (listener_.joinable()) listener_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  for (const int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(lock_fd_);
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    // Without a wake pipe only the first entry is polled, and the second keeps its initial zero
    // `revents`.
    const int ready = ::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Stopping takes priority over a connection that is ready at the same moment.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies the peer's user id, so the sender can't state it in the message. Other
    // users' connections are closed unread.
    const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
    std::string message;
    if (same_user) {
      // Bounds each recv, not the whole message, so a silent client holds up later launches for
      // two seconds at most.
      timeval limit{2, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[4096];
      // May overshoot the limit by up to one buffer; the size check after the loop then drops the
      // message whole instead of decoding a cut one.
      while (message.size() <= kMaxHandover) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    std::vector<std::string> argv;
    std::string cwd;
    // Runs after the sender's connection is closed, so a slow handler doesn't keep that process
    // waiting, though it does delay the next accept.
    if (same_user && message.size() <= kMaxHandover && decode_handover(message, argv, cwd) && handler_) {
      handler_(std::move(argv), std::move(cwd));
    }
  }
}

}  // namespace quorvel::platform::shell
