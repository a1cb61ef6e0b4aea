/*
 * Ends a process tree by freezing it before killing it. guard_started_process turns a pid into a
 * guard; kill_process_tree spends it and alternates list_process_tree_pids with freeze_process
 * until a pass stops nothing new. The frozen pids are carried from pass to pass and seed the next
 * listing.
 */
#include "tree_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "platform/proc/proc.hpp"

namespace quorvel::providers {
namespace {

// Bounds the passes, so a tree that keeps growing cannot hold the caller; the kill then goes ahead
// with what was found.
constexpr int kMaxPasses = 8;

}  // namespace

base::Result<ProcessTreeGuard> guard_started_process(std::optional<std::int64_t> pid) {
  if (!pid) return base::fail(base::ErrorKind::Sandbox, "the provider exited before it was confined");
  // Checked before the cast, which would turn 2^31 into a negative number.
  if (*pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max()) {
    return base::fail(base::ErrorKind::Sandbox, "the process id is out of range");
  }
  auto id = static_cast<std::int32_t>(*pid);
  bool active = id > 1 && id != ::getpid() && id != ::getpgrp();
  return ProcessTreeGuard(active, id);
}

std::vector<std::int32_t> keep_real_pids(std::span<const std::int32_t> ids) {
  std::vector<std::int32_t> kept;
  for (auto id : ids) {
    if (id > 1) kept.push_back(id);
  }
  return kept;
}

std::vector<std::int32_t> list_process_tree_pids(std::int32_t pid, bool whole_group,
                                                 std::span<const std::int32_t> frozen) {
  // One scan of /proc answers every query of this pass.
  auto table = platform::proc::ProcessTable::read();
  auto members = keep_real_pids(table.group_members(pid));
  if (!whole_group && std::find(members.begin(), members.end(), pid) != members.end()) members.clear();

  std::vector<std::int32_t> found;
  std::unordered_set<std::int32_t> seen;
  std::deque<std::int32_t> queue;
  auto visit = [&](std::int32_t id) {
    if (seen.insert(id).second) {
      found.push_back(id);
      queue.push_back(id);
    }
  };
  // Starting from the frozen ids finds their children even when they have left the group.
  for (auto id : frozen) visit(id);
  for (auto id : members) visit(id);
  while (!queue.empty()) {
    auto id = queue.front();
    queue.pop_front();
    for (auto child : keep_real_pids(table.children(id))) visit(child);
  }
  return found;
}

bool freeze_process(std::int32_t pid, std::int32_t self_pid, std::int32_t self_group,
                    std::unordered_set<std::int32_t>& frozen, std::vector<std::int32_t>& frozen_order) {
  if (pid < 2 || pid == self_pid || pid == self_group || frozen.contains(pid)) return false;
  frozen.insert(pid);
  ::kill(pid, SIGSTOP);  // a process that ended meanwhile is fine
  frozen_order.push_back(pid);
  return true;
}

void kill_process_tree(ProcessTreeGuard& guard, bool whole_group) {
  bool was_active = std::exchange(guard.active, false);
  if (!was_active) return;
  const std::int32_t pid = guard.pid;
  const std::int32_t self_pid = ::getpid();
  const std::int32_t self_group = ::getpgrp();
  std::unordered_set<std::int32_t> frozen;
  std::vector<std::int32_t> order;

  // Stopping the child before the first scan keeps it from forking while /proc is read.
  if (whole_group) freeze_process(pid, self_pid, self_group, frozen, order);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool stopped_new = false;
    for (auto id : list_process_tree_pids(pid, whole_group, order)) {
      if (!whole_group && id == pid) continue;
      // The call stands left of || so that it runs for every id; the other way round, the first
      // success would skip the rest.
      stopped_new = freeze_process(id, self_pid, self_group, frozen, order) || stopped_new;
    }
    if (!stopped_new) break;
  }
  // Also reaches group members that no pass listed. SIGKILL works on stopped processes, so none
  // has to be resumed.
  if (whole_group) ::killpg(pid, SIGKILL);
  for (auto it = order.rbegin(); it != order.rend(); ++it) ::kill(*it, SIGKILL);
}

}  // namespace quorvel::providers
