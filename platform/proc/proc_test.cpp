/*
 * Checks the stat parser, the table's queries and the live reading of /proc. The first two work on
 * made-up text and entries, so their answers do not depend on the machine; the last spawns a
 * sleeping child and looks it up through both ProcessTable::read and read_process.
 */
#include "platform/proc/proc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/proc/child.hpp"

namespace quorvel::platform::proc {
namespace {

std::string stat_line(std::string_view comm, std::string_view rest) {
  return "4242 (" + std::string(comm) + ") " + std::string(rest);
}

// With S as field 0, field 19 is 987654, the start time expected below; the two numbers after it
// are not split off.
constexpr std::string_view kRest = "S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 5000 100";

TEST(ProcStat, FieldsAreReadAfterTheLastParenthesis) {
  // Stopping at the first ")" of "a) S 1 1 1" would give ppid 1 instead of 17.
  for (std::string_view comm : {"sleep", "a) S 1 1 1", "with space", "((x))", ""}) {
    auto entry = parse_stat(4242, stat_line(comm, kRest));
    ASSERT_TRUE(entry.has_value()) << comm;
    EXPECT_EQ(*entry, (ProcessEntry{.pid = 4242, .state = 'S', .ppid = 17, .pgrp = 4242, .session = 4242,
                                    .start_time = 987654}))
        << comm;
  }
  EXPECT_FALSE(parse_stat(1, "1 (no closing S 0 1 1"));
  EXPECT_FALSE(parse_stat(1, "1 (x)"));
  EXPECT_FALSE(parse_stat(1, stat_line("x", "S 17 4242")));      // cut short
  // All twenty fields are present here, so the refusal comes from the x in the place of ppid.
  EXPECT_FALSE(parse_stat(1, stat_line("x", "S x 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 9")));
}

TEST(ProcTable, GroupsAndChildrenFromEntries) {
  // The entries come out of pid order, so the ascending answers depend on the sorting.
  auto table = ProcessTable::from_entries({
      {.pid = 30, .state = 'S', .ppid = 10, .pgrp = 10, .session = 1, .start_time = 0},
      {.pid = 10, .state = 'S', .ppid = 1, .pgrp = 10, .session = 1, .start_time = 0},
      {.pid = 20, .state = 'S', .ppid = 10, .pgrp = 20, .session = 1, .start_time = 0},
      {.pid = 40, .state = 'Z', .ppid = 20, .pgrp = 10, .session = 1, .start_time = 0},
  });
  EXPECT_EQ(table.group_members(10), (std::vector<pid_t>{10, 30, 40}));
  EXPECT_EQ(table.children(10), (std::vector<pid_t>{20, 30}));
  EXPECT_EQ(table.children(40), std::vector<pid_t>{});
  EXPECT_EQ(table.group_members(99), std::vector<pid_t>{});
}

TEST(ProcTable, SeesARealChildInItsOwnGroup) {
  auto child = spawn_child({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  pid_t pid = *child->id();
  auto table = ProcessTable::read();
  EXPECT_EQ(table.group_members(pid), std::vector<pid_t>{pid});
  // The test process may have other children, so the list is searched rather than compared whole.
  auto mine = table.children(::getpid());
  EXPECT_NE(std::find(mine.begin(), mine.end(), pid), mine.end());
  auto entry = read_process(pid);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ppid, ::getpid());
  EXPECT_EQ(entry->session, pid);
  EXPECT_FALSE(read_process(0).has_value());
}

}  // namespace
}  // namespace quorvel::platform::proc
