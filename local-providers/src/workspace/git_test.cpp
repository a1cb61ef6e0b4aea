// The git runner against a fake git under a pass-through sandbox tool (exact arguments and
// environment, limits), and against Debian's git under the real sandbox tool.
#include "workspace/git.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_staging.hpp"
#include "platform/sandbox/test_listeners.hpp"
#include "workspace/git_test_support.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

std::vector<std::string> args(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(GitConfigScan, DriversAndRefusals) {
  using D = std::vector<GitDriver>;
  const struct {
    std::string text;
    std::optional<D> drivers;
  } cases[] = {
      {"[core]\n\tbare = false\n", D{}},
      {"[filter \"lfs\"]\n[diff \"x\"]\n[merge \"m\"]\n[filter \"lfs\"]\n",
       D{{"filter", "lfs"}, {"diff", "x"}, {"merge", "m"}}},
      {"\xEF\xBB\xBF  [FILTER.LFS]\r\n[Diff \"Case Kept\"]\n", D{{"filter", "lfs"}, {"diff", "Case Kept"}}},
      {"[filter \"a\\\"b\"]\n", D{{"filter", "a\"b"}}},
      {"[filter \"open\n", D{{"filter", "open"}}},
      {"[filter \"ends\\\n", D{}},          // a backslash ending the line: ignored
      {"[filter]\n[diff \"\"]\n", D{}},  // no name
      {"x = [include]\n", D{}},           // inside a value
      {"[include]\npath = x\n", std::nullopt},
      {"[IncludeIf \"gitdir:/x/\"]\n", std::nullopt},
      {"[core] [include] path = ../x\n", std::nullopt},
      {"[core] [filter \"x\"] clean = y\n", D{{"filter", "x"}}},
      {"[filter.a \"b\"]\n", std::nullopt},
      {"[diff \"a=b\"]\n", std::nullopt},
      {"[merge \"a\rb\"]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_git_config(c.text), c.drivers) << c.text;
  }
  std::string many;
  for (int i = 0; i < 64; ++i) many += "[diff \"d" + std::to_string(i) + "\"]\n";
  EXPECT_EQ(scan_git_config(many)->size(), 64U);
  EXPECT_FALSE(scan_git_config(many + "[diff \"d0\"]\n"));  // full before it is a repeat
  EXPECT_FALSE(scan_git_config(many + "[diff \"d64\"]\n"));
}

TEST(GitProfile, IsTheDenyDefaultShape) {
  const auto profile = git_sandbox_profile("/usr/bin/git", "/usr/lib/git-core", "/usr", "/w/proj", "/t/s");
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, R"((version 1)
(deny default)
(allow process-fork)
(allow process-exec (literal "/usr/bin/git") (subpath "/usr/lib/git-core"))
(allow signal (target same-sandbox))
(allow sysctl-read)
(allow file-read-metadata)
(allow file-read* file-map-executable (subpath "/usr/lib") (subpath "/lib") (subpath "/lib64") (subpath "/usr/lib"))
(allow file-read* (subpath "/usr/share") (subpath "/usr") (subpath "/w/proj") (subpath "/t/s")
  (literal "/") (literal "/dev/null") (literal "/dev/urandom") (literal "/dev/random"))
(allow file-write* (subpath "/t/s") (literal "/dev/null"))
(allow file-ioctl (literal "/dev/null"))
)");
  EXPECT_FALSE(git_sandbox_profile("/usr/bin/git", "/usr/lib/git-core", "/usr", "/w/a\"b", "/t/s"));
}

// A fake git in an install root of its own, started by a tool that records what it was given and
// runs the rest unconfined. The caller's last argument says what the fake does.
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    folder_.root = base_ / "work/repo";
    fs::create_directories(folder_.root / ".git");
    const fs::path tool = base_ / "tool";
    write_file(tool, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (base_ / "args").string() + "'\nenv -0 > '" +
                         (base_ / "env").string() + "'\nshift 2\nexec \"$@\"\n");
    fs::create_directories(base_ / "install/libexec/git-core");
    write_file(base_ / "install/bin/git", R"(#!/bin/sh
for last; do :; done
case "$last" in
  print-*) head -c "${last#print-}" /dev/zero ;;
  fail) echo partial; exit 3 ;;
  sleep) sleep 30 & echo $! > ../../sleeper; wait ;;
  leave-pipe) sh -c 'echo $$ > ../../holder; exec sleep 30' & ;;
esac
)");
    fs::permissions(tool, fs::perms(0755));
    fs::permissions(base_ / "install/bin/git", fs::perms(0755));
    folder_.launch_mode = providers::SandboxExecMode{tool.string()};
    setup_.installs = {{base_ / "missing/bin/git", base_ / "missing"}, {base_ / "install/bin/git", base_ / "install"}};
    setup_.scratch_root = base_ / "scratch";
  }

  std::optional<GitOutput> git(std::vector<std::string> arguments, std::size_t cap = 100) {
    return run_git(folder_, arguments, cap, setup_);
  }
  [[nodiscard]] bool started() const { return fs::exists(base_ / "args"); }

  base::test::SharedTempDir temp_{"qv-git-"};
  fs::path base_;
  OpenFolder folder_;
  GitSetup setup_;
};

TEST_F(FakeGitTest, ExactArgumentsAndEnvironment) {
  write_file(folder_.root / ".git/config", "[filter \"lfs\"]\n\tclean = x\n[diff \"x\"]\n[filter \"lfs\"]\n");
  write_file(folder_.root / ".git/config.worktree", "[merge \"m\"]\n");
  const auto out = git(args({"status", "print-0"}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  const std::vector<std::string> recorded = split_nul(read_file(base_ / "args"));
  ASSERT_GE(recorded.size(), 3U);
  EXPECT_EQ(recorded[0], "-p");
  EXPECT_THAT(recorded[1], ::testing::StartsWith("(version 1)\n(deny default)\n"));
  EXPECT_THAT(recorded[1], ::testing::HasSubstr("(subpath \"" + folder_.root.string() + "\")"));
  std::vector<std::string> expected = {
      base_ / "install/bin/git",
      "-c", "core.attributesFile=/dev/null", "-c", "submodule.recurse=false", "-c", "core.fsmonitor=false",
      "-c", "core.untrackedCache=false", "-c", "core.hooksPath=/dev/null", "-c", "core.quotePath=false",
      "-c", "diff.external=", "-c", "safe.bareRepository=explicit",
      "-c", "filter.lfs.clean=", "-c", "filter.lfs.smudge=", "-c", "filter.lfs.process=",
      "-c", "filter.lfs.required=false",
      "-c", "diff.x.command=", "-c", "diff.x.textconv=", "-c", "diff.x.cachetextconv=false",
      "-c", "merge.m.driver=",
      "status", "print-0"};
  EXPECT_THAT(std::vector(recorded.begin() + 2, recorded.end()), ElementsAreArray(expected));

  const std::vector<std::string> env = split_nul(read_file(base_ / "env"));
  const std::string scratch = setup_.scratch_root.string();
  std::vector<std::string> scratch_vars;
  std::vector<std::string> others;
  for (const std::string& pair : env) {
    if (pair.starts_with("PWD=")) continue;  // the fake tool's shell adds it
    (pair.starts_with("HOME=" + scratch + "/") || pair.starts_with("TMPDIR=" + scratch + "/") ? scratch_vars : others)
        .push_back(pair);
  }
  EXPECT_EQ(scratch_vars.size(), 2U);
  EXPECT_THAT(others, UnorderedElementsAreArray(std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C",
                                                  "GIT_CEILING_DIRECTORIES=" + (base_ / "work").string(),
                                                  "GIT_CONFIG_NOSYSTEM=1", "GIT_ATTR_NOSYSTEM=1",
                                                  "GIT_CONFIG_GLOBAL=/dev/null", "GIT_OPTIONAL_LOCKS=0",
                                                  "GIT_TERMINAL_PROMPT=0", "GIT_LITERAL_PATHSPECS=1", "GIT_PAGER=cat"}));
  // The scratch folder went with the run.
  EXPECT_TRUE(fs::is_empty(setup_.scratch_root));
}

TEST_F(FakeGitTest, OutputCapAndStatus) {
  const auto exact = git(args({"print-100"}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->output.size(), 100U);
  EXPECT_FALSE(exact->truncated);
  const auto over = git(args({"print-101"}));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->output.size(), 100U);
  EXPECT_TRUE(over->truncated);
  // Far more than is kept: the rest is read and dropped, and git is not stopped by a full pipe.
  const auto flood = git(args({"print-5000000"}), 10);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->success);
  EXPECT_EQ(flood->output.size(), 10U);
  const auto failed = git(args({"fail"}));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->output, "partial\n");
}

TEST_F(FakeGitTest, TimeLimitKillsTheWholeGroup) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(git(args({"sleep"})));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  const pid_t sleeper = std::stoi(read_file(base_ / "sleeper"));
  EXPECT_TRUE(process_gone(sleeper) || (::usleep(200'000), process_gone(sleeper)));
  // git ended at once, but what it left behind holds the pipe open: no output, and it is killed.
  EXPECT_FALSE(git(args({"leave-pipe"})));
  const pid_t holder = std::stoi(read_file(base_ / "holder"));
  EXPECT_TRUE(process_gone(holder) || (::usleep(200'000), process_gone(holder)));
  EXPECT_TRUE(fs::is_empty(setup_.scratch_root));
}

// Every refusal comes before anything is started.
TEST_F(FakeGitTest, RepositoriesItCannotFullyCheckStartNothing) {
  const fs::path dot_git = folder_.root / ".git";
  const struct {
    std::string what;
    std::function<void()> make;
  } cases[] = {
      {"no sandbox", [&] { folder_.launch_mode = NoSandbox{}; }},
      {"a subfolder of a repository", [&] { folder_.root = folder_.root / "sub"; fs::create_directories(folder_.root); }},
      {"a .git file", [&] { fs::remove_all(dot_git); write_file(dot_git, "gitdir: /elsewhere\n"); }},
      {"a .git link", [&] { fs::rename(dot_git, base_ / "real"); fs::create_directory_symlink(base_ / "real", dot_git); }},
      {"commondir", [&] { write_file(dot_git / "commondir", "../other\n"); }},
      {"a config link", [&] { write_file(base_ / "cfg", "[core]\n"); fs::create_symlink(base_ / "cfg", dot_git / "config"); }},
      {"a config folder", [&] { fs::create_directories(dot_git / "config"); }},
      {"a config one byte over", [&] { write_file(dot_git / "config", std::string(kGitConfigLimit + 1, '#')); }},
      {"a config that is not UTF-8", [&] { write_file(dot_git / "config", "[core]\n# \xff\n"); }},
      {"an include", [&] { write_file(dot_git / "config", "[include]\n\tpath = ../../x\n"); }},
      {"an includeIf", [&] { write_file(dot_git / "config.worktree", "[includeIf \"onbranch:main\"]\n\tpath = x\n"); }},
      {"65 drivers", [&] {
         std::string text;
         for (int i = 0; i < 65; ++i) text += "[filter \"f" + std::to_string(i) + "\"]\n";
         write_file(dot_git / "config", text);
       }},
      {"no git installed", [&] { setup_.installs.pop_back(); }},
      {"no git-core", [&] { fs::remove(base_ / "install/libexec/git-core"); }},
      {"a folder the profile cannot name", [&] {
         folder_.root = base_ / "work/a\"b";
         fs::create_directories(folder_.root / ".git");
       }},
  };
  for (const auto& c : cases) {
    const OpenFolder kept = folder_;
    const GitSetup kept_setup = setup_;
    c.make();
    EXPECT_FALSE(git(args({"print-1"}))) << c.what;
    EXPECT_FALSE(started()) << c.what;
    folder_ = kept;
    setup_ = kept_setup;
    fs::remove_all(base_ / "real");
    fs::remove_all(dot_git);
    fs::create_directories(dot_git);
    fs::create_directories(base_ / "install/libexec/git-core");
  }
  // At the limit it runs.
  write_file(dot_git / "config", std::string(kGitConfigLimit, '#'));
  EXPECT_TRUE(git(args({"print-1"})));
}

// Debian's git under the real sandbox tool, on a repository with one commit.
class RealGitTest : public test::RealGitRepoTest {
 protected:
  void SetUp() override {
    RealGitRepoTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sh("cd repo && echo one > a.txt && git add a.txt && git commit -qm one"), 0);
  }
  std::optional<GitOutput> git(std::vector<std::string> arguments) {
    return run_git(folder_, arguments, 1 << 20, setup_);
  }
};

TEST_F(RealGitTest, DriversOfTheConfigurationNeverRun) {
  const fs::path marker = base_ / "marker";
  ASSERT_EQ(sh("cd repo && git config filter.mark.clean 'touch " + marker.string() + "; cat' && "
               "git config diff.mark.textconv 'touch " + marker.string() + "; cat' && "
               "echo '* filter=mark diff=mark' > .gitattributes && echo two and more > a.txt"),
            0);
  // Without the runner the filter is run.
  ASSERT_EQ(sh("cd repo && git diff --quiet; git status --porcelain"), 0);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  const auto status = git(args({"status", "--porcelain=v1", "-z"}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success);
  EXPECT_EQ(status->output, std::string(" M a.txt\0?? .gitattributes\0", 27));
  const auto diff = git(args({"diff", "--no-ext-diff", "--no-textconv", "HEAD", "--", "a.txt"}));
  ASSERT_TRUE(diff);
  EXPECT_THAT(diff->output, ::testing::HasSubstr("-one\n+two and more\n"));
  EXPECT_FALSE(fs::exists(marker));
}

// An empty ".git" makes git take the folder itself for a bare repository, whose configuration
// nobody has read.
TEST_F(RealGitTest, AnEmptyGitFolderIsNoBareRepository) {
  fs::remove_all(folder_.root);
  ASSERT_EQ(sh("git init -q --bare repo && mkdir repo/.git"), 0);
  ASSERT_EQ(sh("cd repo && git rev-parse --git-dir"), 0);
  const auto out = git(args({"rev-parse", "--git-dir"}));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->success);
}

TEST_F(RealGitTest, ConfinedGitWritesOnlyItsScratchRunsNoShellAndHasNoNetwork) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  const platform::sandbox::testing::Listeners listeners(base_);
  const std::string url = "http://127.0.0.1:" + listeners.tcp_port + "/r.git";

  const std::string shell_alias = "alias.w=!echo x > " + (outside / "from-shell").string();
  const struct {
    std::string what;
    std::vector<std::string> arguments;
    fs::path made;
  } cases[] = {
      {"write outside", {"config", "--file", (outside / "cfg").string(), "a.b", "c"}, outside / "cfg"},
      {"make a repository outside", {"init", "-q", (outside / "new").string()}, outside / "new"},
      {"run /bin/sh", {"-c", shell_alias, "w"}, outside / "from-shell"},
      {"run /bin/sh through the loader",
       {"-c", "alias.l=!/lib64/ld-linux-x86-64.so.2", "l", "/bin/sh", "-c", "echo x > " + (outside / "loaded").string()},
       outside / "loaded"},
  };
  for (const auto& c : cases) {
    const auto out = git(c.arguments);
    ASSERT_TRUE(out) << c.what;
    EXPECT_FALSE(out->success) << c.what;
    EXPECT_FALSE(fs::exists(c.made)) << c.what;
  }
  const auto remote = git(args({"ls-remote", url.c_str()}));
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->success);
  EXPECT_FALSE(listeners.tcp_connected());

  // Unconfined, each of these works.
  for (const auto& c : cases) {
    std::string command = "cd repo && git";
    for (const std::string& a : c.arguments) command += " '" + a + "'";
    EXPECT_EQ(sh(command), 0) << c.what;
    EXPECT_TRUE(fs::exists(c.made)) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::workspace
