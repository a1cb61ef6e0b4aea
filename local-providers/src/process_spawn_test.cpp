// Programs started for real, unconfined: what every launch mode shares. The tail's reader runs
// on a thread of its own, so these also run under ThreadSanitizer.
#include "process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host.hpp"
#include "platform/proc/proc.hpp"
#include "scratch.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;
using testing::eventually;
using testing::output_within;

class SpawnTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the pattern in place, so it needs a writable buffer and the
  // result is read back from the same string.
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "qv-spawn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Tests compare these paths with what "pwd -P" prints, so a temporary folder reached through a
    // link must be resolved first.
    base_ = stdfs::canonical(pattern).string();
    host_.home = base_ + "/home";
    host_.data_folder = base_ + "/data";
    host_.search_path = "/opt/agents/bin:/usr/bin:/bin";
    auto made = create_scratch_dir(base_ + "/turns");
    ASSERT_TRUE(made.has_value());
    scratch_ = std::make_unique<ScratchDir>(std::move(*made));
    host_.catalogue = std::make_shared<const std::vector<ProviderEntry>>(
        std::vector{new_cli_entry("p", "P", driver::Claude{}, "p", {})});
  }
  void TearDown() override {
    // The scratch handle goes while its folder still exists; the base folder around it is removed
    // afterwards.
    scratch_.reset();
    stdfs::remove_all(base_);
  }
  // Builds a launch for the single catalogue entry and spawns it. An error from either step is
  // returned unchanged, so the failure test can compare it whole.
  base::Result<ProviderProcess> start(std::string program, std::vector<std::string> args) {
    auto launch = build_provider_launch_env(host_, (*host_.catalogue)[0], std::move(program), std::move(args),
                                            scratch_->path().string(), {});
    if (!launch) return std::unexpected(launch.error());
    return spawn_provider_process(std::move(*launch), host_);
  }
  base::Result<ProviderProcess> sh(const std::string& script) { return start("/bin/sh", {"-c", script}); }

  std::string base_;
  base::async::Runtime runtime_{{.task_threads = 2}};
  ProviderHost host_;
  std::unique_ptr<ScratchDir> scratch_;
};


TEST_F(SpawnTest, ChildSeesOnlyItsEnvironmentInItsScratchAsGroupLeader) {
  // LANG is expected to pass and also gives sort its byte order. SECRET_TOKEN must vanish, and the
  // captured PWD must not show up in place of the scratch folder.
  host_.environment = {{"LANG", "C"}, {"SECRET_TOKEN", "x"}, {"PWD", "/elsewhere"}};
  auto process = sh("echo \"$(pwd -P)\"; env | sort; read -r line; echo \"$line\"");
  ASSERT_TRUE(process.has_value()) << process.error().message;
  const pid_t pid = process->child.id().value();
  // The shell is still blocked in read, because nothing has been written to its input yet. That
  // keeps the process alive while its group is looked up.
  EXPECT_EQ(proc::read_process(pid).value().pgrp, pid);
  EXPECT_TRUE(process->guard.active);
  ASSERT_EQ(::write(process->stdin_pipe.get(), "fed\n", 4), 4);
  auto out = output_within(runtime_, *process, 10s);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->status.has_value());
  EXPECT_TRUE(out->status->success());
  const std::string s = scratch_->path().string();
  // sh itself adds PWD (from its cwd) and may add SHLVL and _; nothing else.
  std::string expected = s + "\nLANG=C\nNO_COLOR=1\nPATH=" + host_.search_path + "\nPWD=" + s + "\n";
  std::string got = out->output;
  // Whether these two appear depends on the shell, so they are cut out if present, and the rest
  // must match exactly.
  for (const char* added : {"SHLVL=1\n", "_=/usr/bin/env\n"}) {
    if (const auto at = got.find(added); at != std::string::npos) got.erase(at, std::string_view(added).size());
  }
  // The sorted variables end with the temporary folders. The line fed through standard input comes
  // last because the script echoes it after env has finished.
  expected += "TEMP=" + s + "\nTMP=" + s + "\nTMPDIR=" + s + "\nfed\n";
  EXPECT_EQ(got, expected);
}

TEST_F(SpawnTest, TailKeepsTheLastBytesOfStandardError) {
  auto process = sh("seq 1 20000 >&2; printf tail-end >&2");
  ASSERT_TRUE(process.has_value());
  std::string all;
  // The numbers take 108894 bytes with their newlines, and the closing text adds 8. The total must
  // exceed kStderrTailLimit, since the unsigned subtraction below would wrap otherwise.
  for (int i = 1; i <= 20000; ++i) all += std::to_string(i) + "\n";
  all += "tail-end";
  auto out = output_within(runtime_, *process, 10s);
  ASSERT_TRUE(out.has_value());
  const std::shared_ptr<StderrTail> tail = process->stderr_tail;
  // The reader thread can lag behind the child's exit, so the end marker is polled for before the
  // whole tail is compared.
  EXPECT_TRUE(eventually([&] { return tail->copy().ends_with("tail-end"); }));
  EXPECT_EQ(tail->copy(), all.substr(all.size() - kStderrTailLimit));
}

TEST_F(SpawnTest, OutputIsCutAtItsLimitAndAFullPipeRunsIntoTheTimeLimit) {
  {
    // The script writes 1048676 bytes, 1 MiB plus 100, and then exits with 3. Both the shortened
    // text and the real exit code must come back.
    auto process = sh("head -c 1048676 /dev/zero | tr '\\0' x; exit 3");
    ASSERT_TRUE(process.has_value());
    auto out = output_within(runtime_, *process, 10s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.value().code(), 3);
    EXPECT_EQ(out->output, std::string(kProviderOutputLimit, 'x'));
  }
  {
    auto process = sh("head -c 4000000 /dev/zero");
    ASSERT_TRUE(process.has_value());
    EXPECT_FALSE(output_within(runtime_, *process, 300ms).has_value());
    const pid_t pid = process->child.id().value();
    // A pid can be reused, so the start time identifies the process. There is no test for state Z
    // here: an unreaped child would still count as present, so the drop must lead to its being
    // reaped.
    const auto started = proc::read_process(pid).value();
    drop_provider_process(std::move(*process));
    EXPECT_TRUE(eventually([&] {
      auto now = proc::read_process(pid);
      return !now || now->start_time != started.start_time;
    }));
  }
}

TEST_F(SpawnTest, ReleaseEndsTheWholeTree) {
  // The second sleep gets a session and process group of its own through setsid, so a signal to
  // the shell's group alone would not reach it.
  auto process = sh("sleep 60 & echo $!; setsid sleep 61 & echo $!; wait");
  ASSERT_TRUE(process.has_value());
  // Reading stops at the second newline. Waiting for end of file would block, because both sleeps
  // inherit the pipe and hold it open.
  std::string pids;
  char c = 0;
  while (std::count(pids.begin(), pids.end(), '\n') < 2 && ::read(process->stdout_pipe.get(), &c, 1) == 1) pids += c;
  // All three processes are recorded before the drop, while their start times can still be read.
  std::vector<proc::ProcessEntry> tree = {proc::read_process(process->child.id().value()).value()};
  std::istringstream lines(pids);
  for (pid_t pid = 0; lines >> pid;) tree.push_back(proc::read_process(pid).value());
  ASSERT_EQ(tree.size(), 3U);
  drop_provider_process(std::move(*process));
  for (const auto& started : tree) {
    // A sleep whose parent is gone is reaped by some other process, so a zombie counts as ended
    // here.
    EXPECT_TRUE(eventually([&] {
      auto now = proc::read_process(started.pid);
      return !now || now->start_time != started.start_time || now->state == 'Z';
    })) << started.pid;
  }
}

TEST_F(SpawnTest, SpentGuardLeavesOnlyTheStreamsToClose) {
  auto process = sh("exit 0");
  ASSERT_TRUE(process.has_value());
  // The child is reaped first and the guard is spent by hand, so the drop below meets a guard that
  // is already inactive.
  ASSERT_TRUE(process->child.wait().has_value());
  kill_process_tree(process->guard, false);
  EXPECT_FALSE(process->guard.active);
  drop_provider_process(std::move(*process));
}

TEST_F(SpawnTest, StartFailuresNameTheProgram) {
  const std::string not_executable = scratch_->path().string() + "/agent.js";
  // The file exists but gets no execute permission. That separates the Sandbox error from the
  // Unavailable one given for a missing program.
  std::ofstream(not_executable) << "x";
  // Messages carry just the last path component. A missing wrapper is reported under the name of
  // the program it was to run, and the byte 0xFF, which is not UTF-8, appears as U+FFFD, written
  // EF BF BD.
  const struct {
    LaunchMode mode;
    std::string program;
    base::EngineError error;
  } cases[] = {
      {DirectMode{}, "/opt/none/kiro-cli", {base::ErrorKind::Unavailable, "kiro-cli is not installed"}},
      {SandboxExecMode{"/opt/none/tool"}, "/usr/bin/agent", {base::ErrorKind::Unavailable, "agent is not installed"}},
      {DirectMode{}, not_executable, {base::ErrorKind::Sandbox, "agent.js could not be started in the sandbox"}},
      {DirectMode{}, "/opt/none/\xff", {base::ErrorKind::Unavailable, "\xEF\xBF\xBD is not installed"}},
  };
  for (const auto& c : cases) {
    host_.launch_mode = c.mode;
    auto process = start(c.program, {});
    ASSERT_FALSE(process.has_value()) << c.program;
    EXPECT_EQ(process.error(), c.error);
  }
}

}  // namespace
}  // namespace quorvel::providers
