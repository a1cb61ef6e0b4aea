/*
 * Checks the ending of process trees on real shells and sleeps, in both modes, and the rules for
 * making a guard. A test starts a script in its own temporary folder, waits with pids() until the
 * script has reported its background processes, takes a guard while the child is unreaped, and
 * then calls kill_process_tree. Processes are compared by pid and start time, so a reused pid is
 * not mistaken for the old process.
 */
#include "tree_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/proc/child.hpp"
#include "platform/proc/proc.hpp"

namespace quorvel::providers {
namespace {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;

// Polls `done` every few milliseconds for up to ten seconds.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Dead: gone, a zombie, or the pid taken by a process started later.
bool dead(const proc::ProcessEntry& started) {
  auto now = proc::read_process(started.pid);
  return !now || now->start_time != started.start_time || now->state == 'Z';
}

// Alive and not stopped.
bool running(const proc::ProcessEntry& started) {
  auto now = proc::read_process(started.pid);
  return now && now->start_time == started.start_time && now->state != 'Z' && now->state != 'T';
}

class TreeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "qv-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The script runs with dir_ as its working folder, so its relative "pids" file lands where
  // pids() looks for it.
  proc::Child start(const std::string& script) {
    auto child = proc::spawn_child({.program = "/bin/sh", .args = {"-c", script}, .cwd = dir_});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  // The processes whose pids the script wrote to "pids", one a line, once `count` are there.
  std::vector<proc::ProcessEntry> pids(std::size_t count) {
    std::vector<proc::ProcessEntry> found;
    EXPECT_TRUE(eventually([&] {
      // Every poll reads the file from the start, so without clearing, one pid would be counted
      // again each time. A pid whose process has already vanished is not counted.
      found.clear();
      std::ifstream in(dir_ / "pids");
      for (pid_t pid = 0; in >> pid;) {
        if (auto entry = proc::read_process(pid)) found.push_back(*entry);
      }
      return found.size() >= count;
    }));
    return found;
  }

  static proc::ProcessEntry entry_of(const proc::Child& child) {
    auto entry = proc::read_process(child.id().value_or(0));
    EXPECT_TRUE(entry.has_value());
    return entry.value_or(proc::ProcessEntry{});
  }

  static ProcessTreeGuard guard_for(const proc::Child& child) {
    auto guard = guard_started_process(child.id());
    EXPECT_TRUE(guard.has_value() && guard->active);
    if (!guard) return {};
    return std::move(*guard);
  }

  stdfs::path dir_;
};

TEST_F(TreeGuardTest, WholeGroupEndsEveryDescendantAndNothingElse) {
  // Started by the test itself, outside the child's group and descendants, so it shows that the
  // kill does not spread.
  auto bystander = proc::spawn_child({.program = "/bin/sleep", .args = {"100"}});
  ASSERT_TRUE(bystander.has_value());
  auto bystander_entry = entry_of(*bystander);
  // One grandchild leaves the group and the session; one stays in the group.
  auto child = start("setsid sleep 100 & echo $! > pids; sleep 100 & echo $! >> pids; wait");
  auto grandchildren = pids(2);
  ASSERT_EQ(grandchildren.size(), 2u);
  // The pid is written as soon as the job is forked, possibly before setsid has taken effect.
  // Waiting until the process leads its own session ensures that it can be found only as a
  // descendant and no longer as a group member.
  ASSERT_TRUE(eventually([&] {
    auto now = proc::read_process(grandchildren[0].pid);
    return now && now->session == grandchildren[0].pid;
  }));

  auto guard = guard_for(child);
  kill_process_tree(guard, true);
  EXPECT_FALSE(guard.active);
  // The child is reaped only after the kill: until then its pid stays reserved, and the group
  // signal cannot hit a stranger.
  EXPECT_EQ(child.wait()->signal(), SIGKILL);
  for (const auto& entry : grandchildren) EXPECT_TRUE(eventually([&] { return dead(entry); })) << entry.pid;
  EXPECT_TRUE(running(bystander_entry));

  // No zombie of ours is left behind: the child was reaped, the grandchildren were not ours.
  auto table = proc::ProcessTable::read();
  for (auto pid : table.children(::getpid())) {
    auto entry = proc::read_process(pid);
    EXPECT_TRUE(!entry || entry->state != 'Z') << pid;
  }
}

// The shell forks without pause, so new processes can appear between a scan of /proc and the
// signals that follow it.
TEST_F(TreeGuardTest, WholeGroupEndsAForkStorm) {
  auto child = start("while :; do sleep 100 & done");
  // Copied now, because the number is still needed after the child has been reaped.
  pid_t session = *child.id();
  ASSERT_TRUE(eventually([&] { return proc::ProcessTable::read().group_members(session).size() > 50; }));
  auto guard = guard_for(child);
  kill_process_tree(guard, true);
  EXPECT_EQ(child.wait()->signal(), SIGKILL);
  // Everything started in the child's session is dead.
  EXPECT_TRUE(eventually([&] {
    auto table = proc::ProcessTable::read();
    // Matching on the session also catches processes that are no longer children of the shell.
    // Zombies are left out, since they may linger until their new parent reaps them.
    return std::none_of(table.entries().begin(), table.entries().end(),
                        [&](const proc::ProcessEntry& e) { return e.session == session && e.state != 'Z'; });
  }));
}

TEST_F(TreeGuardTest, LeftoverModeLeavesARunningChildAlone) {
  auto child = start("sleep 100 & echo $! > pids; wait");
  auto member = pids(1).at(0);
  auto child_entry = entry_of(child);
  auto guard = guard_for(child);
  // The child is still in its own group, so the listing comes back empty and nothing is signalled,
  // yet the guard is spent all the same.
  kill_process_tree(guard, false);
  EXPECT_FALSE(guard.active);
  kill_process_tree(guard, true);  // spent: a second release in the other mode does nothing
  EXPECT_TRUE(running(member));
  EXPECT_TRUE(running(child_entry));
  // An empty result after 50 ms means that the child has not exited.
  EXPECT_EQ(child.wait_for(50ms).value(), std::nullopt);

  // The first guard is used up, so ending the tree takes a fresh one for the same pid.
  auto cleanup = guard_for(child);
  kill_process_tree(cleanup, true);
  EXPECT_TRUE(eventually([&] { return dead(member); }));
}

TEST_F(TreeGuardTest, LeftoverModeSweepsWhatAReapedChildLeft) {
  // Without a final `wait` the shell exits at once and leaves both sleeps behind in the group that
  // bears its pid.
  auto child = start("sleep 100 & echo $! > pids; sleep 100 & echo $! >> pids");
  auto guard = guard_for(child);  // made while the child runs, as a launch does
  auto left = pids(2);
  // Leftover mode acts only once the child is gone from the group, so it has to be reaped before
  // the sweep.
  EXPECT_TRUE(child.wait()->success());
  ASSERT_TRUE(running(left[0]) && running(left[1]));
  kill_process_tree(guard, false);
  for (const auto& entry : left) EXPECT_TRUE(eventually([&] { return dead(entry); })) << entry.pid;
}

TEST(ProcessTreeGuard, ComesOnlyFromAUsablePid) {
  EXPECT_EQ(guard_started_process(std::nullopt).error(),
            (base::EngineError{base::ErrorKind::Sandbox, "the provider exited before it was confined"}));
  // 2^31 is one more than the largest 32-bit pid, so it is refused instead of being cut down to
  // another number.
  EXPECT_EQ(guard_started_process(std::int64_t{1} << 31).error(),
            (base::EngineError{base::ErrorKind::Sandbox, "the process id is out of range"}));
  // These values do produce a guard, but an inactive one: the first three are not above 1, and the
  // others name the test itself or its group.
  for (std::int64_t pid : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{1}, std::int64_t{::getpid()},
                           std::int64_t{::getpgrp()}}) {
    auto guard = guard_started_process(pid);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->active) << pid;
    kill_process_tree(*guard, true);  // inert: were it not, this very test would stop
  }
  // The smallest pid that gives an active guard. It is only inspected: the struct has no
  // destructor that acts, so dropping it signals nothing.
  EXPECT_TRUE(guard_started_process(std::int64_t{2}).value().active);

  ProcessTreeGuard a(true, 1234);
  ProcessTreeGuard b(std::move(a));
  EXPECT_FALSE(a.active);  // the duty moves with the guard
  EXPECT_TRUE(b.active);
  b.active = false;

  // 0, 1 and -3 are dropped while 2 and 70000 stay in their order. The filter matters because
  // kill() treats 0 and negative numbers as groups.
  const std::int32_t ids[] = {0, 1, 2, -3, 70000};
  EXPECT_EQ(keep_real_pids(ids), (std::vector<std::int32_t>{2, 70000}));
}

}  // namespace
}  // namespace quorvel::providers
