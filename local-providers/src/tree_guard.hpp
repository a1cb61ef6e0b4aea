// Ending a started program's whole process tree: every process found is stopped at once, the
// listing is repeated until nothing new turns up, and then everything is killed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::providers {

// Owned by whoever owns the child, and released by that owner. Moving hands the duty over;
// a guard acts at most once.
struct ProcessTreeGuard {
  bool active = false;
  std::int32_t pid = 0;

  ProcessTreeGuard() = default;
  ProcessTreeGuard(bool is_active, std::int32_t child_pid) : active(is_active), pid(child_pid) {}
  ProcessTreeGuard(ProcessTreeGuard&& other) noexcept
      : active(std::exchange(other.active, false)), pid(other.pid) {}
  ProcessTreeGuard& operator=(ProcessTreeGuard&& other) noexcept {
    active = std::exchange(other.active, false);
    pid = other.pid;
    return *this;
  }
  ProcessTreeGuard(const ProcessTreeGuard&) = delete;
  ProcessTreeGuard& operator=(const ProcessTreeGuard&) = delete;
};

// A guard for a started child from its process id, or nothing when it has already been reaped.
// The guard is active only for a pid above 1 that is neither ours nor our process group's.
[[nodiscard]] base::Result<ProcessTreeGuard> guard_started_process(std::optional<std::int64_t> pid);

// Ends the tree and spends the guard; never fails.
//
// whole_group: the child, every member of the process group it leads and all their
// descendants. The child must not have been reaped yet, or its pid could name someone else's
// group by now (a platform::proc::Child that has not been waited for keeps it reserved).
//
// Leftover mode (whole_group false), after the child has been waited for: the members of the
// group named by its pid and their descendants, but only when the child itself is no longer
// among them; while it still runs, nothing is signalled.
void kill_process_tree(ProcessTreeGuard& guard, bool whole_group);

// The processes of the tree as found now, in the order found: the already frozen ones, the
// group's members (none in leftover mode while `pid` is one of them), then, breadth first,
// the children of each.
[[nodiscard]] std::vector<std::int32_t> list_process_tree_pids(std::int32_t pid, bool whole_group,
                                                               std::span<const std::int32_t> frozen);

// Stops `pid` unless it is below 2, ours, our group's or already stopped. True when it was
// stopped now (a failed SIGSTOP counts as stopped).
bool freeze_process(std::int32_t pid, std::int32_t self_pid, std::int32_t self_group,
                    std::unordered_set<std::int32_t>& frozen, std::vector<std::int32_t>& frozen_order);

// The ids above 1, in order.
[[nodiscard]] std::vector<std::int32_t> keep_real_pids(std::span<const std::int32_t> ids);

}  // namespace quorvel::providers
