/*
 * Runs helper programs as child processes for tests and ties each one's life to a C++ object. Both
 * ways of starting go through spawn(): start() waits for a first line on descriptor 3, which is
 * how the display number and the bus address come back, and start_with() only feeds standard
 * input. A ServiceProcess owns its pid and ends the program in its destructor. The keyring needs
 * the bus's address, so the bus is started first and has to live longer.
 */
#include "platform/testing/services.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <utility>

#include "base/fd.hpp"

extern char** environ;

namespace quorvel::platform::testing {
namespace {

constexpr int kReportFd = 3;
constexpr int kStartLimitMs = 20'000;

// Standard streams on the null device unless `input` is given; `report` becomes descriptor 3 and
// every other descriptor is closed. The program gets SIGTERM when the test's thread that started
// it ends, so a test that is killed leaves no service behind.
pid_t spawn(std::vector<std::string> args, char** envp, int input, int report) {
  // setpriv sets the death signal and then executes the program in its own place, so the pid stays
  // valid for end(). It also does the PATH search: posix_spawn does none, hence its full path
  // here. The insert has to come before the pointers into `args` are taken.
  args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    // The duplicate does not inherit close-on-exec, so the child keeps this end of the pipe
    // although it was opened with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (report >= 0) posix_spawn_file_actions_adddup2(&actions, report, kReportFd);
  // File actions run in the order they were added, so closing comes last; earlier it would take
  // away descriptors that the duplications still need.
  posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Blocks until the child has really gone, and reaps it so that no zombie is left. A signal that
// interrupts the wait only makes it start again.
void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<ServiceProcess> ServiceProcess::start(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  const pid_t pid = spawn(std::move(args), environ, -1, write_end.get());
  if (pid < 0) return std::nullopt;
  // While this process held a writing end, a child that died silently would never produce an end
  // of file, and the loop below would sit out its time limit.
  write_end.reset();

  std::string line;
  pollfd wait{read_end.get(), POLLIN, 0};
  // The line may arrive in pieces: "9" followed by "9\n" gives "99". If the program cannot be
  // executed, setpriv exits and the pipe closes, so the read returns 0 and no line is found.
  while (!line.contains('\n') && ::poll(&wait, 1, kStartLimitMs) > 0) {
    char buffer[256];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end_of_line = line.find('\n');
  // An empty line counts as no answer. The child is already running at this point, so it has to be
  // ended before returning.
  if (end_of_line == std::string::npos || end_of_line == 0) {
    end(pid);
    return std::nullopt;
  }
  line.resize(end_of_line);
  return ServiceProcess(pid, std::move(line));
}

std::optional<ServiceProcess> ServiceProcess::start_with(std::vector<std::string> args,
                                                         const std::vector<std::string>& environment,
                                                         std::string_view input) {
  std::vector<std::string> merged = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name keeps its "=", so a given "HOMEPAGE=x" does not displace the inherited
    // "HOME=/root".
    const auto name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::ranges::any_of(environment, [&](const std::string& e) { return e.starts_with(name); });
    if (!replaced) merged.emplace_back(text);
  }
  // These pointers lead into the strings of `merged`, which must not change again before the
  // spawn.
  std::vector<char*> envp;
  for (std::string& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  const pid_t pid = spawn(std::move(args), envp.data(), read_end.get(), -1);
  if (pid < 0) return std::nullopt;
  read_end.reset();
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(write_end.get(), input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // There is no report to keep, so the line stays empty. Returning closes the writing end, which
  // gives the child the end of its input.
  return ServiceProcess(pid, {});
}

// The source's pid becomes -1 so that its destructor does nothing. Without that, returning a
// ServiceProcess in an optional would end the program as soon as the temporary went.
ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), line_(std::move(other.line_)) {}

ServiceProcess::~ServiceProcess() {
  // The check also guards end() itself: kill() with -1 would signal every process this user may
  // signal.
  if (pid_ > 0) end(pid_);
}

std::optional<VirtualDisplay> VirtualDisplay::start() {
  // The server picks a free number and writes it to -displayfd once it accepts clients.
  auto server = ServiceProcess::start(
      {"Xvfb", "-displayfd", std::to_string(kReportFd), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
  if (!server) return std::nullopt;
  return VirtualDisplay(std::move(*server));
}

std::optional<PrivateBus> PrivateBus::start(const std::filesystem::path& folder) {
  // No <servicedir> and no standard session folders: nothing is started on demand.
  const auto config = folder / "bus.conf";
  // The stream is a temporary, flushed and closed at the end of this statement, so the daemon
  // finds a complete file.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // --nofork keeps the daemon in the process that was spawned; a forked one would have another pid
  // and outlive the SIGTERM.
  auto daemon = ServiceProcess::start({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                       "--print-address=" + std::to_string(kReportFd)});
  if (!daemon) return std::nullopt;
  return PrivateBus(std::move(*daemon));
}

std::optional<KeyringDaemon> KeyringDaemon::start(const PrivateBus& bus, const std::filesystem::path& folder) {
  const auto home = folder / "home";
  const auto runtime = folder / "run";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  std::filesystem::create_directories(runtime, ec);
  // A runtime folder is expected to be accessible to its owner alone, and create_directories
  // follows the umask, which may allow more.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
  // --unlock reads the login password from standard input and makes the login collection.
  auto daemon = ServiceProcess::start_with(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
       "XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
      "quorvel-test\n");
  if (!daemon) return std::nullopt;
  return KeyringDaemon(std::move(*daemon));
}

}  // namespace quorvel::platform::testing
