/*
 * Checks that a program in a folder closed to other users can be staged where uid 65534 reaches
 * it. The fixture builds a private tree with a script, its data file and a relative link. The test
 * copies that tree into a shared folder and checks modes, link text, removal at scope end and the
 * per-process copies. Programs are run as the other user under root only, because setpriv needs
 * that right to change ids.
 */
#include "base/test_staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

namespace quorvel::base::test {
namespace {

namespace stdfs = std::filesystem;

// lstat reads the entry itself, so a symbolic link would give its own mode and not its target's.
// The mask drops the file type bits.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A checkout-like folder only its owner enters, holding a script that reads a fixture beside it.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes over the X's in place, so the pattern must be a writable string. It makes the
    // folder with mode 0700, which shuts other users out.
    std::string pattern = (stdfs::temp_directory_path() / "qv-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    private_ = pattern;
    stdfs::create_directories(private_ / "tools/data");
    std::ofstream(private_ / "tools/data/fixture.txt") << "fixture\n";
    std::ofstream(private_ / "tools/run.sh") << "#!/bin/sh\ncat \"$(dirname \"$0\")/data/fixture.txt\"\n";
    stdfs::permissions(private_ / "tools/run.sh", stdfs::perms(0700));
    stdfs::create_symlink("data/fixture.txt", private_ / "tools/link");
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(private_, ignored);
  }

  stdfs::path private_;
};

// What a command prints to standard output, and whether it exited with status 0.
std::pair<std::string, bool> as_nobody(const stdfs::path& program) {
  // The single quotes keep the shell from splitting the path, which must hold no single quote
  // itself.
  const std::string command =
      "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- '" + program.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pipe == nullptr ? -1 : ::pclose(pipe);
  return {out, status == 0};
}

TEST_F(StagingTest, CopiesAreReachableByOthers) {
  EXPECT_FALSE(others_can_enter(private_));
  EXPECT_FALSE(others_can_enter(private_ / "missing"));
  const bool root = ::geteuid() == 0;

  stdfs::path copied;
  {
    SharedTempDir shared("qv-staging-test-");
    copied = shared.path();
    EXPECT_TRUE(others_can_enter(shared.path()));
    // The trailing slash makes filename() of this path empty, yet the copy must still be called
    // "tools".
    const stdfs::path tools = shared.stage(private_ / "tools/");
    EXPECT_EQ(tools, shared.path() / "tools");
    EXPECT_EQ(mode_of(tools), 0755u);
    EXPECT_EQ(mode_of(tools / "run.sh"), 0755u);
    EXPECT_EQ(mode_of(tools / "data/fixture.txt"), 0644u);
    EXPECT_EQ(stdfs::read_symlink(tools / "link"), "data/fixture.txt");
    if (root) {
      EXPECT_EQ(as_nobody(tools / "run.sh"), std::make_pair(std::string("fixture\n"), true));
      EXPECT_FALSE(as_nobody(private_ / "tools/run.sh").second);
    }
  }
  EXPECT_FALSE(stdfs::exists(copied));

  // One copy per source for the whole process, each under its own name.
  const std::string& script = staged_for_others(private_ / "tools/run.sh");
  // Another spelling of the same file; equal addresses show that both calls give one stored
  // string.
  EXPECT_EQ(&script, &staged_for_others(private_ / "tools/../tools/run.sh"));
  EXPECT_EQ(stdfs::path(script).filename(), "run.sh");
  EXPECT_TRUE(others_can_enter(stdfs::path(script).parent_path()));
  std::ofstream(private_ / "run.sh") << "#!/bin/sh\necho other\n";
  stdfs::permissions(private_ / "run.sh", stdfs::perms(0700));
  const std::string& other = staged_for_others(private_ / "run.sh");
  EXPECT_NE(other, script);
  if (root) {
    EXPECT_EQ(as_nobody(other), std::make_pair(std::string("other\n"), true));
  }
}

}  // namespace
}  // namespace quorvel::base::test
