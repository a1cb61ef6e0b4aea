/*
 * Starts child processes with posix_spawn and follows them through a pidfd until they are reaped.
 * spawn_child checks the options, lists the descriptor and folder steps to run in the child,
 * spawns it, and wraps the pid, the pidfd and the parent's pipe ends in a Child. The waiting
 * methods lead to reap, which stores the exit status so that later calls answer from it. A Child
 * let go while still running is killed, and if it has not ended at once its pidfd goes to the
 * Reaper, whose thread waits for it.
 */
#include "platform/proc/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

namespace quorvel::platform::proc {
namespace {

using base::UniqueFd;

std::error_code errno_code(int value) { return {value, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

// Child-side descriptors are kept at 3 or above, so that placing them onto 0-2 never
// overwrites another one that is still to be placed.
constexpr int kLowestChildFd = 3;

// F_DUPFD_CLOEXEC picks the lowest free number from 3 up. If the application runs with descriptor
// 1 closed, a new pipe end may be 1 itself; its copy lands at 3 or higher.
ProcResult<UniqueFd> dup_high(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, kLowestChildFd));
  if (!copy) return std::unexpected(last_error());
  return copy;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

ProcResult<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  return pipe;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Owns the C-string arrays handed to posix_spawn.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;

  void add(std::string text) { storage.push_back(std::move(text)); }
  // Pointers are collected only once all texts are in, because a growing vector moves its strings
  // and a short string keeps its characters inside itself. An add after this call can leave the
  // returned array dangling.
  char* const* finish() {
    pointers.clear();
    for (auto& text : storage) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// Ties the C object to a scope, so the early returns in spawn_child release it too. A copy would
// have it destroyed twice.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attr{};
  SpawnAttributes() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// waitid is asked for WEXITED only, so a child that did not exit was ended by a signal, and
// si_status then holds the signal number: "exit 3" gives code 3, a SIGKILL gives signal 9.
ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);
}

// Reaps children that were released while still running. One thread for the whole process
// watches their pidfds; a killed child usually ends at once, but one stuck in the kernel must
// not block the thread that let go of it.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread runs until exit
    return *reaper;
  }

  // The pidfd is queued before the wake-up is written, so the thread finds it when poll returns.
  void adopt(UniqueFd pidfd) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(pidfd));
    }
    std::uint64_t one = 1;
    // The result can be ignored: a full counter is the case where this write would block, and then
    // the eventfd is readable already and wakes the thread anyway.
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  // The thread may start in the constructor's body because the mutex and the queue, though
  // declared after wake_, are initialized before the body runs.
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { run(); }).detach(); }

  void run() {
    std::vector<UniqueFd> watched;
    std::vector<pollfd> polls;
    for (;;) {
      polls.assign(1, pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0});
      for (const auto& fd : watched) polls.push_back(pollfd{.fd = fd.get(), .events = POLLIN, .revents = 0});
      if (::poll(polls.data(), polls.size(), -1) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop
        continue;
      }
      if (polls[0].revents != 0) {
        std::uint64_t count = 0;
        // Reading sets the counter back to zero; otherwise poll would return at once on every
        // turn. A pidfd queued after the loop below has emptied the queue brings its own write, so
        // it is picked up on the next turn.
        [[maybe_unused]] auto read = ::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        for (auto& fd : incoming_) watched.push_back(std::move(fd));
        incoming_.clear();
      }
      // Every watched child is tried on each turn, including those just taken over, which may have
      // ended before they were ever polled. With WNOHANG, a zero si_pid means still running.
      std::erase_if(watched, [](const UniqueFd& fd) {
        siginfo_t info{};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG);
        return rc != 0 || info.si_pid != 0;  // reaped, or not ours to reap any more
      });
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
};

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go first, which kills it if it has not been reaped.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { release(); }

// Kills only a child that has not been reaped, then tries once to reap it without blocking. Just
// the answer "still running" sends the pidfd to the Reaper; after a status or an error it is
// simply closed.
void Child::release() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pidfd_ && !status_) {
    ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
    auto reaped = reap(false);
    if (reaped && !reaped->has_value()) Reaper::instance().adopt(std::move(pidfd_));
  }
  pidfd_.reset();
  pid_ = -1;
}

std::optional<pid_t> Child::id() const noexcept {
  if (pid_ < 0 || status_) return std::nullopt;
  return pid_;
}

ProcResult<std::optional<ExitStatus>> Child::reap(bool block) {
  // A child can be reaped only once; another waitid would fail with ECHILD, so the stored status
  // answers from then on.
  if (status_) return status_;
  if (!pidfd_) return std::unexpected(errno_code(ECHILD));
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | (block ? 0 : WNOHANG));
    if (rc != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    status_ = status_from(info);
    return status_;
  }
}

ProcResult<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

ProcResult<ExitStatus> Child::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  // A blocking reap returns an error or a status, never the empty "still running" answer, so the
  // inner optional is filled here.
  return **status;
}

ProcResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_ || !pidfd_) return reap(false);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    // The lower bound keeps a passed deadline from becoming a negative timeout, which would wait
    // forever; the upper one keeps the value within an int. It is about 11.5 days, and a longer
    // limit just takes another turn of the loop, because poll then returns 0 with time left.
    int rc = ::poll(&poll_fd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000'000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::unexpected(last_error());
    if (rc > 0 || left.count() <= 0) return reap(false);
  }
}

ProcResult<void> Child::signal(int signal) {
  if (status_ || !pidfd_) return std::unexpected(errno_code(ESRCH));
  if (::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) != 0) return std::unexpected(last_error());
  return {};
}

ProcResult<Child> spawn_child(const ChildOptions& options) {
  const bool terminal = !options.controlling_terminal.empty();
  // These texts reach the system as C strings and would be cut at a NUL: "/bin/sh" followed by NUL
  // and "x" would run /bin/sh. A terminal needs NewSession because only a session leader can
  // acquire a controlling terminal.
  if (options.program.empty() || has_nul(options.program) || has_nul(options.cwd.native()) ||
      has_nul(options.controlling_terminal.native()) ||
      (terminal && options.grouping != Grouping::NewSession)) {
    return std::unexpected(errno_code(EINVAL));
  }
  CStrings argv;
  argv.add(options.program);
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return std::unexpected(errno_code(EINVAL));
    argv.add(arg);
  }
  CStrings envp;
  for (const auto& [name, value] : options.env) {
    // A name with "=" would shift the split: "A=B" with value "x" becomes "A=B=x", which the child
    // reads as A holding "B=x".
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || has_nul(value)) {
      return std::unexpected(errno_code(EINVAL));
    }
    envp.add(name + "=" + value);
  }

  FileActions actions;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has them
  UniqueFd parent_ends[3];
  if (terminal) {
    // Opened in the child after setsid, so it becomes the session's controlling terminal.
    if (int rc = ::posix_spawn_file_actions_addopen(&actions.actions, 0, options.controlling_terminal.c_str(), O_RDWR, 0)) {
      return std::unexpected(errno_code(rc));
    }
    ::posix_spawn_file_actions_adddup2(&actions.actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions.actions, 0, 2);
  } else {
    const Stdio* streams[3] = {&options.in, &options.out, &options.err};
    for (int target = 0; target < 3; ++target) {
      const Stdio& stream = *streams[target];
      int source = -1;
      switch (stream.kind()) {
        case Stdio::Kind::Null: {
          int flags = target == 0 ? O_RDONLY : O_WRONLY;
          if (int rc = ::posix_spawn_file_actions_addopen(&actions.actions, target, "/dev/null", flags, 0)) {
            return std::unexpected(errno_code(rc));
          }
          // Goes on with the next stream, past the dup2 after the switch, as the null device is
          // opened directly on its target number.
          continue;
        }
        case Stdio::Kind::Pipe: {
          auto pipe = make_pipe();
          if (!pipe) return std::unexpected(pipe.error());
          auto child_end = dup_high(target == 0 ? pipe->read.get() : pipe->write.get());
          if (!child_end) return std::unexpected(child_end.error());
          // Only the end the parent keeps is moved out. The child's original end closes with the
          // local pipe, leaving the high copy, which has to stay open until the spawn.
          parent_ends[target] = std::move(target == 0 ? pipe->write : pipe->read);
          source = child_end->get();
          child_ends.push_back(std::move(*child_end));
          break;
        }
        case Stdio::Kind::Borrowed: {
          auto child_end = dup_high(stream.fd());
          if (!child_end) return std::unexpected(child_end.error());
          source = child_end->get();
          child_ends.push_back(std::move(*child_end));
          break;
        }
      }
      // dup2 does not carry close-on-exec over to the target, so the stream survives exec while
      // its source does not.
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions.actions, source, target)) {
        return std::unexpected(errno_code(rc));
      }
    }
  }
  // Descriptors another thread opened without O_CLOEXEC must not leak in either: a pipe end
  // held by an unrelated child keeps its reader from ever seeing the end of the stream.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3)) return std::unexpected(errno_code(rc));
  // Actions run in the order they were added, so a relative terminal path is opened from the
  // application's folder, while a relative program path is looked up from the new one.
  if (!options.cwd.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions.actions, options.cwd.c_str())) {
      return std::unexpected(errno_code(rc));
    }
  }

  SpawnAttributes attributes;
  sigset_t defaults;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGKILL);
  ::sigdelset(&defaults, SIGSTOP);
  sigset_t empty_mask;
  ::sigemptyset(&empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A new session already brings its own process group, and setpgid fails for a session leader, so
  // only one of the two flags is set. Group 0 below stands for the child's own pid.
  flags = static_cast<short>(flags | (options.grouping == Grouping::NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  ::posix_spawnattr_setsigdefault(&attributes.attr, &defaults);
  ::posix_spawnattr_setsigmask(&attributes.attr, &empty_mask);
  ::posix_spawnattr_setpgroup(&attributes.attr, 0);
  ::posix_spawnattr_setflags(&attributes.attr, flags);

  pid_t pid = -1;
  // glibc's posix_spawn runs the child on a vfork-like clone and reports a failed exec here.
  if (int rc = ::posix_spawn(&pid, options.program.c_str(), &actions.actions, &attributes.attr, argv.finish(),
                             envp.finish())) {
    return std::unexpected(errno_code(rc));
  }
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    // Saved first, because kill and waitpid may overwrite errno. No Child exists yet to do the
    // reaping, so it is done here.
    std::error_code error = last_error();
    // The child is ours and unreaped, so its pid is still its own.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  Child child(pid, std::move(pidfd));
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

}  // namespace quorvel::platform::proc
