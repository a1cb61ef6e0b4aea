#include "app/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::app {
namespace {

using Args = std::vector<std::string>;

// {"container":"c","grants":[{"path":"/tmp","write":true}],"program":"/bin/true","args":[],
//  "raw":null,"console":false,"network":true}, encoded independently of our writer.
constexpr std::string_view kValidContainerLaunch =
    "eyJjb250YWluZXIiOiJjIiwiZ3JhbnRzIjpbeyJwYXRoIjoiL3RtcCIsIndyaXRlIjp0cnVlfV0sInByb2dyYW0iOiIvYmluL3RydWUi"
    "LCJhcmdzIjpbXSwicmF3IjpudWxsLCJjb25zb2xlIjpmYWxzZSwibmV0d29yayI6dHJ1ZX0";

TEST(LaunchPayload, DecodesOnlyCanonicalUnpaddedBase64url) {
  using enum LauncherMode;
  struct Case {
    std::string_view payload;
    LauncherMode mode;
    bool valid;
  };
  // The ContainedRun ["/p",["???>>>"]] encodes with both "_" and "-".
  const Case cases[] = {
      {kValidContainerLaunch, Container, true},
      {kValidContainerLaunch, ContainedRun, false},  // its keys are unknown to a contained run
      {"WyIvcCIsWyI_Pz8-Pj4iXV0", ContainedRun, true},
      {"WyIvcCIsWyI/Pz8-Pj4iXV0", ContainedRun, false},  // "/" of the other alphabet
      {"WyIvcCIsWyI_Pz8+Pj4iXV0", ContainedRun, false},  // "+"
      {"WyIvcCIsWyI_Pz8-Pj4iXV0=", ContainedRun, false},
      {"WyIvcCIsWyI_Pz8-Pj4iXV1", ContainedRun, false},  // unused low bits set
      {"WyIvcCIsWyJhPz4_PiJdXR", ContainedRun, false},   // the same with two characters in the last group
      {"WyIvcCIsWyJhPz4_PiJdXQ", ContainedRun, true},
      {"WyIvcCIsW11dA", ContainedRun, false},  // a length of 1 more than a multiple of 4
      {"WyIvcCIsW11d", ContainedRun, true},
      {"WyIv cCIsW11d", ContainedRun, false},
      {"\xFFWyIvcCIsW11d", ContainedRun, false},
      {"IApbIi9wIixbXV0J", ContainedRun, true},  // " \n["/p",[]]\t": white space around the value
      {"WyIvcCIsW11dIHg", ContainedRun, false},  // "["/p",[]] x": something after it
      {"", ContainedRun, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_launch_payload(c.mode, c.payload), c.valid) << c.payload;
}

TEST(ProcessEntry, ArgumentVectors) {
  const std::string valid(kValidContainerLaunch);
  struct Case {
    Args args;
    bool app_runs;
  };
  const Case cases[] = {
      {{}, true},
      {{"quorvel-desktop"}, true},
      {{"quorvel-desktop", "--other"}, true},
      {{"quorvel-desktop", "--QUORVEL-SANDBOX", valid}, true},
      {{"quorvel-desktop", "--quorvel-sandbox ", valid}, true},
      {{"quorvel-desktop", "--quorvel-sandbox-", valid}, true},
      {{"quorvel-desktop", "x", "--quorvel-sandbox", valid}, true},
      {{"quorvel-desktop", "\xFF\xFE"}, true},
      {{"quorvel-desktop", "--quorvel-sandbox"}, false},
      {{"quorvel-desktop", "--quorvel-sandbox-run"}, false},
      {{"quorvel-desktop", "--quorvel-sandbox", valid}, false},
      {{"quorvel-desktop", "--quorvel-sandbox", valid, "extra"}, false},
      {{"quorvel-desktop", "--quorvel-sandbox", valid + "="}, false},
      {{"quorvel-desktop", "--quorvel-sandbox", "\xFF"}, false},
      {{"quorvel-desktop", "--quorvel-sandbox", ""}, false},
      {{"quorvel-desktop", "--quorvel-sandbox-run", valid}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no argument)");
    bool ran = false;
    std::ostringstream err;
    const int status = process_entry(
        c.args,
        [&]() -> base::Result<void> {
          ran = true;
          return base::fail(base::ErrorKind::Sandbox, "no \"shell\"");
        },
        err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ran, c.app_runs);
    EXPECT_EQ(err.str(),
              c.app_runs ? "Error: EngineError { kind: Sandbox, message: \"no \\\"shell\\\"\" }\n" : "");
  }
}

TEST(ProcessEntry, SuccessfulRunEndsWithZero) {
  std::ostringstream err;
  EXPECT_EQ(process_entry(
                Args{"quorvel-desktop"}, [] { return base::Result<void>{}; }, err),
            0);
  EXPECT_EQ(err.str(), "");
}

// What happened to a child started from the real executable.
struct ChildOutcome {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

enum class Streams {
  Captured,          // stdout and stderr into pipes we read
  StderrBrokenPipe,  // stderr is a pipe whose reading end is already closed
  AllClosed,         // fds 0, 1 and 2 closed
};

std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

ChildOutcome run_quorvel(const Args& args, Streams streams) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  EXPECT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err.data(), O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (streams) {
    case Streams::Captured:
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
    case Streams::StderrBrokenPipe:
      close(err[0]);
      err[0] = -1;
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
    case Streams::AllClosed:
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
      break;
  }
  // The child starts with SIGPIPE at its default, whatever this test process did with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(QV_APP_EXE));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Without a display the window shell cannot be built, which gives these tests an application
  // run that returns its error at once. No session bus: nothing reaches the keychain.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS") {
      env_text.emplace_back(entry);
    }
  }
  env_text.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-quorvel-entry-test");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QV_APP_EXE, &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  ChildOutcome outcome;
  EXPECT_EQ(spawned, 0);
  if (spawned == 0) {
    outcome.out = read_all(out[0]);
    outcome.err = err[0] == -1 ? "" : read_all(err[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  } else {
    close(out[0]);
    if (err[0] != -1) close(err[0]);
  }
  return outcome;
}

constexpr std::string_view kRunError =
    "Error: EngineError { kind: Unavailable, message: \"no display is available\" }\n";

// No headless application without a display: each start ends with the shell's error, so none
// keeps running beside another.
TEST(Executable, PrintsTheRunErrorAndEndsWithOne) {
  for (int start = 0; start < 2; ++start) {
    const ChildOutcome outcome = run_quorvel({}, Streams::Captured);
    EXPECT_EQ(outcome.exit_status, 1) << start;
    EXPECT_EQ(outcome.err, kRunError) << start;
    EXPECT_EQ(outcome.out, "") << start;
  }
}

TEST(Executable, LauncherModesPrintNothing) {
  const std::string valid(kValidContainerLaunch);
  const Args cases[] = {
      {"--quorvel-sandbox", valid},          {"--quorvel-sandbox"},
      {"--quorvel-sandbox", valid, "extra"}, {"--quorvel-sandbox-run", valid},
      {"--quorvel-sandbox", "not base64!"},
  };
  for (const Args& args : cases) {
    const ChildOutcome outcome = run_quorvel(args, Streams::Captured);
    EXPECT_EQ(outcome.exit_status, 1) << args.back();
    EXPECT_EQ(outcome.err, "") << args.back();
    EXPECT_EQ(outcome.out, "") << args.back();
  }
}

TEST(Executable, BrokenPipeIsAnErrorNotASignal) {
  const ChildOutcome outcome = run_quorvel({}, Streams::StderrBrokenPipe);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 1);
}

TEST(Executable, RunsWithEveryStandardStreamClosed) {
  const ChildOutcome outcome = run_quorvel({}, Streams::AllClosed);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 1);
}

// In a forked child, since it changes process-wide state: the closed descriptors come back
// on /dev/null, the open one is left alone, and SIGPIPE ends up ignored.
TEST(PrepareProcess, ReopensClosedStreamsOnDevNull) {
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    close(0);
    close(2);
    prepare_process();
    std::array<char, 64> target{};
    int failures = 0;
    for (int fd : {0, 2}) {
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target.data(), target.size());
      if (n < 0 || std::string_view(target.data(), static_cast<std::size_t>(n)) != "/dev/null") ++failures;
    }
    if (fcntl(1, F_GETFD) == -1) ++failures;
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_IGN) ++failures;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::app
