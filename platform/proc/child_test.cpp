/*
 * Exercises spawn_child and Child against real programs such as cat, sh and sleep. Most checks
 * start a child, read what it printed through its pipes or a pseudo-terminal, and compare that and
 * the exit status with what the options asked for. The run helper does this in one go with both
 * outputs piped, while other tests hold the Child themselves to examine its pidfd, its process
 * group or its release. One test changes signal state and descriptors of the whole test process
 * and puts them back before checking the results.
 */
#include "platform/proc/child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

// Asio's headers use thread fences, which g++ 12 refuses under ThreadSanitizer.
#ifndef __SANITIZE_THREAD__
#define QV_WITH_ASIO 1
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#endif

#include "platform/proc/proc.hpp"

namespace quorvel::platform::proc {
namespace {

using namespace std::chrono_literals;

// Returns only at the end of the stream or on an error, so every write end of a pipe, the caller's
// own included, must be closed or about to close.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a pseudo-terminal's controlling side ends with EIO
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct Run {
  // An exit code seen by a parent lies between 0 and 255, so -1 marks a run that never produced a
  // status.
  ExitStatus status = ExitStatus::exited(-1);
  std::string out;
  std::string err;
};

// The outputs are drained before the wait, since a child blocked on a full pipe would never end.
// Standard error is read second, so what a program writes there before closing its standard output
// has to fit in the pipe.
Run run(ChildOptions options) {
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto child = spawn_child(options);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return {};
  Run result;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  result.out = read_all(out.get());
  result.err = read_all(err.get());
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  if (status) result.status = *status;
  return result;
}

ChildOptions shell(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Polls until the pid is gone or no longer the process that was started (reaped elsewhere).
bool ends_within(const ProcessEntry& started, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = read_process(started.pid);
    if (!now || now->start_time != started.start_time) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Child, PipesCarryTheStandardStreams) {
  auto child = spawn_child({.program = "/bin/cat", .in = Stdio::pipe(), .out = Stdio::pipe()});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  EXPECT_FALSE(child->take_stdin().valid());  // taken once
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  // cat ends when its input does; with this end still open, the read below would wait forever.
  in.reset();
  EXPECT_EQ(read_all(out.get()), "hello\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(child->id().has_value());  // reaped
  EXPECT_EQ(child->signal(SIGTERM).error(), std::errc::no_such_process);
}

TEST(Child, BorrowedDescriptorIsSharedNotTaken) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto child = spawn_child({.program = "/bin/sh", .args = {"-c", "echo to-err >&2"}, .err = Stdio::borrow(fds[1])});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->wait()->success());
  // The child has been waited for, so its line is already in the pipe and this one comes second,
  // which fixes the order compared below.
  EXPECT_EQ(::write(fds[1], "ours\n", 5), 5);  // still open on our side
  ::close(fds[1]);
  EXPECT_EQ(read_all(fds[0]), "to-err\nours\n");
  ::close(fds[0]);
}

TEST(Child, GetsExactlyTheGivenEnvironmentAndFolder) {
  // pwd prints the path with links resolved, so the expected folder is resolved as well.
  std::string folder = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  auto env = run({.program = "/usr/bin/env", .env = {{"A", "1"}, {"B", "two words"}, {"a", "lower"}}});
  EXPECT_EQ(env.out, "A=1\nB=two words\na=lower\n");
  EXPECT_EQ(run({.program = "/usr/bin/env"}).out, "");
  EXPECT_EQ(run({.program = "/bin/pwd", .cwd = folder}).out, folder + "\n");
}

TEST(Child, ReportsHowItEnded) {
  EXPECT_EQ(run(shell("exit 3")).status.code(), 3);
  // The shell expands $$ to its own pid and so kills itself, which gives a signal instead of an
  // exit code.
  EXPECT_EQ(run(shell("kill -9 $$")).status.signal(), SIGKILL);
  EXPECT_TRUE(run(shell("true")).status.success());
}

TEST(Child, StartFailuresComeBackAtOnce) {
  struct Case {
    ChildOptions options;
    std::errc expected;
  };
  std::vector<Case> cases;
  cases.push_back({{.program = "/nonexistent/program"}, std::errc::no_such_file_or_directory});
  cases.push_back({{.program = "/bin/true", .cwd = "/nonexistent/folder"}, std::errc::no_such_file_or_directory});
  // mkstemp writes the chosen name over the X characters, so it needs this writable string. Mode
  // 0644 has no execute bit at all, which makes exec fail even for root.
  std::string not_executable = (std::filesystem::temp_directory_path() / "qv-child-XXXXXX").string();
  int made = ::mkstemp(not_executable.data());
  ASSERT_GE(made, 0);
  ::close(made);
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  cases.push_back({{.program = not_executable}, std::errc::permission_denied});
  // The explicit length of 3 keeps the NUL and the "b"; built from the bare literal, the string
  // would end after "a" and be a valid argument.
  cases.push_back({{.program = "/bin/true", .args = {std::string("a\0b", 3)}}, std::errc::invalid_argument});
  cases.push_back({{.program = "/bin/true", .env = {{"A=B", "x"}}}, std::errc::invalid_argument});
  cases.push_back({{.program = "/bin/true", .env = {{"", "x"}}}, std::errc::invalid_argument});
  cases.push_back({{.program = ""}, std::errc::invalid_argument});
  // The grouping is refused before the device is opened, so the result does not depend on the test
  // having a terminal.
  cases.push_back({{.program = "/bin/true", .controlling_terminal = "/dev/tty", .grouping = Grouping::NewProcessGroup},
                   std::errc::invalid_argument});
  for (auto& c : cases) {
    auto child = spawn_child(c.options);
    ASSERT_FALSE(child.has_value()) << c.options.program;
    EXPECT_EQ(child.error(), c.expected) << c.options.program << ": " << child.error().message();
  }
  std::filesystem::remove(not_executable);
}

TEST(Child, DoesNotInheritIgnoredSignalsTheMaskOrDescriptors) {
  // The application ignores SIGPIPE and threads may block signals; neither reaches a child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t blocked, old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // Asking for 47 or more keeps the number clear of the standard streams, which the child does
  // have open.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 47);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 47);

  auto status = run({.program = "/bin/cat", .args = {"/proc/self/status"}}).out;
  auto yes = run(shell("yes | head -1"));
  // The second test is a counter-check: it shows that looking under /proc finds an open
  // descriptor, so a missing "leaked" line means that the descriptor is really absent.
  auto fd_check = run(shell("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked; test -e /proc/$$/fd/2 && echo stderr"));

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // The signal state is back in place by now, so a failed ASSERT below, which leaves the test at
  // once, does not carry it into later tests.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // The standard signals (1-31) all at their defaults; glibc keeps its own two above them.
  auto ignored_at = status.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos);
  // Skips the 8 characters of "SigIgn:" and the tab, then reads 16 hex digits. Signal n is bit
  // n-1, so the mask 0x7fffffff covers signals 1 to 31; an ignored SIGPIPE (13) would show as
  // 0x1000.
  auto ignored = std::stoull(status.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fff'ffffULL, 0u) << status;
  // With SIGPIPE ignored, yes would see EPIPE, complain on stderr and fail.
  EXPECT_EQ(yes.out, "y\n");
  // A pipeline reports the status of its last command, here head, so it is the empty standard
  // error that shows how yes ended.
  EXPECT_EQ(yes.err, "");
  EXPECT_TRUE(yes.status.success());
  EXPECT_EQ(fd_check.out, "stderr\n");
}

TEST(Child, LeadsItsOwnGroup) {
  for (auto grouping : {Grouping::NewSession, Grouping::NewProcessGroup}) {
    auto child = spawn_child({.program = "/bin/sleep", .args = {"30"}, .grouping = grouping});
    ASSERT_TRUE(child.has_value());
    // The group and session are set before exec, and spawn_child returns only after that, so the
    // entry can be read without waiting. The sleep outlasts the checks and is killed when the
    // Child goes out of scope at the end of each turn.
    auto entry = read_process(*child->id());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->pgrp, entry->pid);
    EXPECT_EQ(entry->session, grouping == Grouping::NewSession ? entry->pid : ::getsid(0));
  }
}

TEST(Child, ReleasingARunningChildKillsAndReapsIt) {
  std::optional<ProcessEntry> started;
  {
    auto child = spawn_child({.program = "/bin/sleep", .args = {"100"}});
    ASSERT_TRUE(child.has_value());
    // Running out of time leaves the child unreaped, so its id is still available for the next
    // line.
    EXPECT_EQ(child->wait_for(20ms).value(), std::nullopt);
    // Recorded while the Child exists; afterwards the start time tells this process from a later
    // one with the same pid.
    started = read_process(*child->id());
    ASSERT_TRUE(started.has_value());
  }
  // Neither running nor left as our zombie.
  EXPECT_TRUE(ends_within(*started, 10s));
}

TEST(Child, PidfdTellsTheEnd) {
  auto child = spawn_child(shell("read line"));  // stdin is the null device: ends at once
  ASSERT_TRUE(child.has_value());
  pollfd watch{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&watch, 1, 10'000), 1);
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  // read returns 1 at the end of its input, and as the script's last command it sets the shell's
  // exit code.
  EXPECT_EQ((*status)->code(), 1);
  EXPECT_EQ(child->wait_for(1ms).value(), status->value());  // kept once reaped
}

TEST(Child, ControllingTerminal) {
  // O_NOCTTY, here and on the open below, keeps the terminal from becoming the test's own
  // controlling terminal, which would stop the child's session from acquiring it.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string device = ::ptsname(master);
  // Keep a handle on the child side until the child has it, so the master does not see EIO early.
  int slave = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Opening /dev/tty works only for a process with a controlling terminal, and tty prints the
  // device behind standard input, so the two outputs check separate promises.
  auto child = spawn_child({.program = "/bin/sh",
                            .args = {"-c", "exec 3</dev/tty && echo tty-ok; tty"},
                            .controlling_terminal = device});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ::close(slave);
  std::string out = read_all(master);
  ::close(master);
  // Searched for and not compared whole, because the terminal turns each newline into a carriage
  // return and a newline.
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
  EXPECT_NE(out.find(device), std::string::npos) << out;
  EXPECT_TRUE(child->wait()->success());
}

#ifdef QV_WITH_ASIO
// What an event loop does with a child: write and read its pipes and learn of its end without
// blocking a thread.
TEST(Child, PidfdAndPipesWorkWithAnEventLoop) {
  namespace asio = boost::asio;
  auto child = spawn_child({.program = "/bin/sh", .args = {"-c", "read line; echo \"got $line\"; exit 7"},
                            .in = Stdio::pipe(), .out = Stdio::pipe()});
  ASSERT_TRUE(child.has_value());
  asio::io_context io;
  asio::posix::stream_descriptor in(io, child->take_stdin().release());
  asio::posix::stream_descriptor out(io, child->take_stdout().release());
  // The stream descriptor closes what it is given, so it gets a duplicate; the Child needs its own
  // pidfd for try_wait.
  asio::posix::stream_descriptor exit_watch(io, ::dup(child->pidfd()));
  std::string text;
  std::optional<ExitStatus> status;
  asio::async_write(in, asio::buffer(std::string_view("ping\n")), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    in.close();
  });
  // With no completion condition the read goes on until an error, so end of file is the expected
  // result and text then holds the whole output.
  asio::async_read(out, asio::dynamic_buffer(text), [](boost::system::error_code ec, std::size_t) {
    EXPECT_EQ(ec, asio::error::eof);
  });
  exit_watch.async_wait(asio::posix::descriptor_base::wait_read, [&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    status = child->try_wait().value();
  });
  // Returns once all three handlers have run, so the checks below do not depend on whether the
  // output or the exit was noticed first.
  io.run();
  EXPECT_EQ(text, "got ping\n");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 7);
}
#endif

}  // namespace
}  // namespace quorvel::platform::proc
