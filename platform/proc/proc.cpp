/*
 * Turns the stat files under /proc into ProcessEntry records and answers which processes share a
 * group or a parent. A single pid goes through read_entry, read_small_file and parse_stat;
 * ProcessTable::read sends the numeric names in /proc down the same path and hands the results to
 * from_entries. That sorts the entries by pid and builds two sorted pair indexes, which lookup
 * searches by key. A table is a snapshot: nothing refreshes it once it is built.
 */
#include "platform/proc/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/fd.hpp"

namespace quorvel::platform::proc {
namespace {

// The whole field has to be consumed, so "12x", an empty field and a number too large for T all
// fail. After a failure out may have changed: "12x" leaves 12 in it.
template <class T>
bool parse_number(std::string_view field, T& out) {
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc{} && end == field.data() + field.size();
}

// Splits at single blanks; /proc writes exactly one between fields.
std::vector<std::string_view> split_fields(std::string_view text, std::size_t wanted) {
  // The views point into the caller's text and are valid as long as its buffer is.
  std::vector<std::string_view> fields;
  while (!text.empty() && fields.size() < wanted) {
    auto blank = text.find(' ');
    fields.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return fields;
}

std::optional<std::string> read_small_file(int dirfd, const char* name) {
  base::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    // /proc writes a stat file in one piece, so a short read is the whole of it.
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return text;
}

std::optional<ProcessEntry> read_entry(int proc_fd, pid_t pid) {
  std::string name = std::to_string(pid) + "/stat";
  auto text = read_small_file(proc_fd, name.c_str());
  if (!text) return std::nullopt;
  return parse_stat(pid, *text);
}

using Index = std::vector<std::pair<pid_t, pid_t>>;  // (key, pid), sorted

// Pairs compare by key first and pid second, so the pids of one key form one ascending run.
Index make_index(const std::vector<ProcessEntry>& entries, pid_t ProcessEntry::*key) {
  Index index;
  index.reserve(entries.size());
  for (const auto& entry : entries) index.emplace_back(entry.*key, entry.pid);
  std::sort(index.begin(), index.end());
  return index;
}

std::vector<pid_t> lookup(const Index& index, pid_t key) {
  // Pid 0 sorts before the pids that read() accepts, so the search lands on the first pair of the
  // key. With (10,10), (10,30), (10,40), (20,20) and key 10 the loop yields 10, 30, 40 and stops
  // at key 20.
  auto first = std::lower_bound(index.begin(), index.end(), std::pair{key, pid_t{0}});
  std::vector<pid_t> ids;
  for (auto it = first; it != index.end() && it->first == key && ids.size() < kListLimit; ++it) {
    ids.push_back(it->second);
  }
  return ids;
}

}  // namespace

std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view text) {
  auto close = text.rfind(')');
  // "1 (x)" has its ")" at 4 and a length of 5, so 4 + 2 > 5 refuses it before remove_prefix could
  // run past the end.
  if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
  text.remove_prefix(close + 2);  // ") "
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime ...
  auto fields = split_fields(text, 20);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.state = fields[0][0];
  // Counted from state as 0, starttime is field 19, the last of the twenty split off.
  if (!parse_number(fields[1], entry.ppid) || !parse_number(fields[2], entry.pgrp) ||
      !parse_number(fields[3], entry.session) || !parse_number(fields[19], entry.start_time)) {
    return std::nullopt;
  }
  return entry;
}

std::optional<ProcessEntry> read_process(pid_t pid) {
  if (pid < 1) return std::nullopt;
  base::UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd) return std::nullopt;
  return read_entry(proc_fd.get(), pid);
}

ProcessTable ProcessTable::read() {
  std::vector<ProcessEntry> entries;
  base::UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd) return {};
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
  // proc_fd stays open for the openat calls.
  int listing = ::dup(proc_fd.get());
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return {};
  }
  while (const dirent* item = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(item->d_name), pid) || pid < 1) continue;
    if (auto entry = read_entry(proc_fd.get(), pid)) entries.push_back(*entry);
  }
  ::closedir(dir);
  return from_entries(std::move(entries));
}

ProcessTable ProcessTable::from_entries(std::vector<ProcessEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ProcessTable table;
  // Both indexes copy what they need before entries is moved into the table.
  table.by_group_ = make_index(entries, &ProcessEntry::pgrp);
  table.by_parent_ = make_index(entries, &ProcessEntry::ppid);
  table.entries_ = std::move(entries);
  return table;
}

std::vector<pid_t> ProcessTable::group_members(pid_t pgid) const { return lookup(by_group_, pgid); }

std::vector<pid_t> ProcessTable::children(pid_t pid) const { return lookup(by_parent_, pid); }

}  // namespace quorvel::platform::proc
