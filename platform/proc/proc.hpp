// Process lists read from /proc: the members of a process group and the children of a process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::proc {

// One query never answers with more ids than this.
inline constexpr std::size_t kListLimit = 65'536;

struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', 'T', 'Z', ...
  pid_t ppid = 0;    // the parent's thread-group id, so children forked by threads count
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: tells a reused pid apart

  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Parses the text of /proc/PID/stat. The command name sits in parentheses and may itself hold
// blanks and ")", so the fields are read after the last ")".
[[nodiscard]] std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view text);

// The entry of one process now, or nothing when it no longer exists.
[[nodiscard]] std::optional<ProcessEntry> read_process(pid_t pid);

// One scan of /proc. Processes that end during the scan are left out.
class ProcessTable {
 public:
  [[nodiscard]] static ProcessTable read();
  [[nodiscard]] static ProcessTable from_entries(std::vector<ProcessEntry> entries);

  // In ascending pid order, at most kListLimit ids each.
  [[nodiscard]] std::vector<pid_t> group_members(pid_t pgid) const;
  [[nodiscard]] std::vector<pid_t> children(pid_t pid) const;

  [[nodiscard]] const std::vector<ProcessEntry>& entries() const noexcept { return entries_; }

 private:
  std::vector<ProcessEntry> entries_;                 // sorted by pid
  std::vector<std::pair<pid_t, pid_t>> by_group_;     // (pgrp, pid), sorted
  std::vector<std::pair<pid_t, pid_t>> by_parent_;    // (ppid, pid), sorted
};

}  // namespace quorvel::platform::proc
