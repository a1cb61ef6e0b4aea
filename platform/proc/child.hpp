// The one way this application starts a child process.
//
// Everything is closed by default: the child gets no descriptor of ours but the three standard
// streams (each the null device unless asked otherwise), an empty environment unless one is
// given, every signal at its default disposition (we ignore SIGPIPE, and ignored dispositions
// survive exec) and an empty signal mask, and a process group of its own.
//
// The child is watched through a pidfd and reaped only through its `Child`, never by a wildcard
// wait: while the `Child` has not been waited for, its pid and process group id cannot be
// reused, so signalling its group is safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace quorvel::platform::proc {

// Where one standard stream of the child is connected.
class Stdio {
 public:
  enum class Kind : std::uint8_t { Null, Pipe, Borrowed };

  // The null device.
  [[nodiscard]] static Stdio null() noexcept { return Stdio(Kind::Null, -1); }
  // A new pipe; the parent's end is taken from the `Child`.
  [[nodiscard]] static Stdio pipe() noexcept { return Stdio(Kind::Pipe, -1); }
  // A descriptor of the caller's, duplicated for the child; the caller keeps its own.
  [[nodiscard]] static Stdio borrow(int fd) noexcept { return Stdio(Kind::Borrowed, fd); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  Stdio(Kind kind, int fd) noexcept : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

enum class Grouping : std::uint8_t {
  // setsid: a session and process group of its own, led by the child. It cannot reach the
  // application's controlling terminal (no keystrokes pushed into it).
  NewSession,
  // setpgid(0, 0): a process group of its own inside the application's session.
  NewProcessGroup,
};

struct ChildOptions {
  // Path of the program, handed to exec as it is (no PATH search); also the child's argv[0].
  std::string program{};
  std::vector<std::string> args{};
  // The child's whole environment, in order.
  std::vector<std::pair<std::string, std::string>> env{};
  // Working folder; empty keeps the application's.
  std::filesystem::path cwd{};
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  // A terminal device (a pseudo-terminal's child side). When set, it becomes the three standard
  // streams and the controlling terminal of the child's new session; `in`, `out` and `err` are
  // not used, and the grouping must be NewSession.
  std::filesystem::path controlling_terminal{};
  Grouping grouping = Grouping::NewSession;
};

class ExitStatus {
 public:
  [[nodiscard]] static ExitStatus exited(int code) noexcept { return ExitStatus(false, code); }
  [[nodiscard]] static ExitStatus signaled(int signal) noexcept { return ExitStatus(true, signal); }

  // The exit status when the child exited normally.
  [[nodiscard]] std::optional<int> code() const noexcept { return signaled_ ? std::nullopt : std::optional(value_); }
  // The signal that ended the child.
  [[nodiscard]] std::optional<int> signal() const noexcept { return signaled_ ? std::optional(value_) : std::nullopt; }
  [[nodiscard]] bool success() const noexcept { return !signaled_ && value_ == 0; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(bool signaled, int value) noexcept : signaled_(signaled), value_(value) {}
  bool signaled_;
  int value_;
};

template <class T>
using ProcResult = std::expected<T, std::error_code>;

// A started child, used by one owner at a time. Releasing it before it has been waited for
// kills it (SIGKILL); it is then reaped in the background, so no zombie is left.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id, or nothing once the child has been reaped.
  [[nodiscard]] std::optional<pid_t> id() const noexcept;

  // A descriptor that becomes readable when the child ends, for an event loop to watch (an
  // Asio posix::stream_descriptor on a dup of it, async_wait(wait_read), then `try_wait`).
  // It stays open, and refers to this child only, until the `Child` is released.
  [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }

  // The exit status if the child has ended (reaping it), nothing while it runs.
  [[nodiscard]] ProcResult<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  [[nodiscard]] ProcResult<ExitStatus> wait();
  // Blocks at most `limit`; nothing when the child still runs then.
  [[nodiscard]] ProcResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Sends a signal to the child itself. Once it has been reaped: no_such_process.
  [[nodiscard]] ProcResult<void> signal(int signal);

  // The parent's ends of the pipes asked for with Stdio::pipe(); empty when taken already or
  // not asked for.
  [[nodiscard]] base::UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  [[nodiscard]] base::UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  [[nodiscard]] base::UniqueFd take_stderr() noexcept { return std::move(stderr_); }

 private:
  friend ProcResult<Child> spawn_child(const ChildOptions& options);
  Child(pid_t pid, base::UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
  ProcResult<std::optional<ExitStatus>> reap(bool block);
  void release() noexcept;

  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
};

// Starts the child. Failures of the exec itself (no such program: no_such_file_or_directory;
// not executable: permission_denied; a missing working folder) come back here, synchronously.
// A text holding a NUL byte, or an environment name that is empty or holds "=", gives
// invalid_argument and starts nothing.
[[nodiscard]] ProcResult<Child> spawn_child(const ChildOptions& options);

}  // namespace quorvel::platform::proc
