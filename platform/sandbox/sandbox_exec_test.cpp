// The real tool on this kernel, run as root (as CI does) and as an unprivileged user. The provider
// profile itself is run through the launch that builds it, in local-providers.
#include "platform/sandbox/enforce.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/sandbox/exit_codes.hpp"
#include "platform/sandbox/sandbox_test_support.hpp"
#include "platform/sandbox/test_profiles.hpp"

namespace quorvel::platform::sandbox {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the sandbox tool for real in child processes and judges a profile by what a small probe, a
// shell or git manages to do under it. The parameterised tests run once as root and once as
// nobody; trees they work on are opened to everyone first, so a refusal points at the profile and
// not at file modes. The fixture turns a profile text and a command into one run and returns exit
// status, stdout and stderr. The probe prints ok or an errno name, and control runs or a look at
// the disk back up the answers.
class SandboxExec : public SandboxRuns {};

INSTANTIATE_TEST_SUITE_P(Users, SandboxExec, ::testing::Values(As::Root, As::Nobody),
                         [](const auto& param_info) { return as_name(param_info.param); });

// Probes the same listeners twice, first with the network denied and then allowed.
TEST_P(SandboxExec, DeniedNetworkReachesNoListenerOfAnyKind) {
  open_up(base_);
  Listeners listeners(base_);
  const std::string denied = "(version 1)\n(allow default)\n(deny network*)\n";
  for (const std::string kind : {"tcp", "udp"}) {
    const Outcome o =
        sandbox(denied, {kProbe, kind, kind == "tcp" ? listeners.tcp_port : listeners.udp_port});
    // Status 1 is the probe's own code for a failed call, so the tool did start the program and
    // the refusal came from the kernel.
    EXPECT_EQ(o.status, 1) << kind << o.err;
    // The errno matters: a missing route means the packet had nowhere to go, while ECONNREFUSED
    // would mean that a reachable loopback had merely no listener.
    EXPECT_EQ(o.out, "ENETUNREACH\n") << kind;
  }
  // Has to come before the allowed runs, because their udp probe sends to this same listener.
  EXPECT_FALSE(listeners.udp_received());
  EXPECT_EQ(sandbox(denied, {kProbe, "unix", listeners.local_path}).out, "EACCES\n");

  // The control: without the deny rule each listener answers, so the refusals above were not
  // caused by a dead listener.
  const std::string allowed = "(version 1)\n(allow default)\n";
  EXPECT_EQ(sandbox(allowed, {kProbe, "tcp", listeners.tcp_port}).out, "ok\n");
  EXPECT_EQ(sandbox(allowed, {kProbe, "udp", listeners.udp_port}).out, "ok\n");
  EXPECT_TRUE(listeners.udp_received());
  EXPECT_EQ(sandbox(allowed, {kProbe, "unix", listeners.local_path}).out, "ok\n");
}

TEST_P(SandboxExec, OutsideProcessesCannotBeSignalledOrInspected) {
  // Runs as the same user as the probe, so ordinary Unix permissions would let the probe signal
  // it. The destructor kills it when the test ends.
  Child outside(GetParam(), {"/bin/sleep", "30"});
  const std::string pid = std::to_string(outside.pid());
  const std::string scoped =
      "(version 1)\n(allow default)\n(deny signal)\n(allow signal (target same-sandbox))\n";
  // The probe sends signal 0, which checks permission and delivers nothing, so the sleeper is
  // still there for the later checks. EPERM also shows that the pid was found; an unknown pid
  // would give ESRCH.
  EXPECT_EQ(sandbox(scoped, {kProbe, "kill", pid}).out, "EPERM\n");
  // Here a real SIGTERM goes to a process inside the same sandbox. The background sleep holds the
  // output pipe too, so the run ends promptly only because the signal arrives.
  EXPECT_EQ(sandbox(scoped, {"/bin/sh", "-c", "sleep 5 & kill $! && echo ok"}).out, "ok\n");

  const std::string open = "(version 1)\n(allow default)\n";
  EXPECT_EQ(sandbox(open, {kProbe, "kill", pid}).out, "ok\n");
  // Even a profile that allows everything keeps other processes' environments out of reach.
  const std::string environ = "/proc/" + pid + "/environ";
  EXPECT_EQ(sandbox(open, {kProbe, "read", environ}).out, "EACCES\n");
  // The same read by the same user outside the sandbox succeeds, which pins the EACCES above on
  // the sandbox.
  EXPECT_EQ(run(GetParam(), {kProbe, "read", environ}).out, "ok\n");
}

// Builds one tree and one profile that covers it, then tries one action per case.
TEST_P(SandboxExec, FileRulesOfTheLanguage) {
  const fs::path folder = base_ / "folder";
  const fs::path scratch = base_ / "scratch";
  write_text(folder / "a.txt", "a\n");
  write_text(folder / ".git/config", "[core]\n");
  write_text(folder / "sub/.GIT/x", "x\n");
  write_text(folder / "private/key", "k\n");
  write_text(folder / "private/shared/doc", "d\n");
  write_text(base_ / "outside/file", "o\n");
  fs::create_directories(scratch / "keep");
  // Lies in the writable folder but leads out of it, so a write through it must be judged by the
  // target and not by the path as typed.
  fs::create_symlink(base_ / "outside", folder / "out");
  // Has to follow the creation of the whole tree, since anything made later would keep modes that
  // may shut nobody out.
  open_up(base_);
  const std::string f = folder.string();
  const std::string s = scratch.string();
  // A later matching rule overrides an earlier one. For private/shared/doc, reading is denied by
  // private and then allowed again by shared; writing passes the first write rule, as the file is
  // inside the folder, but the later deny on private refuses it. The regex needs a slash or the
  // end after the name, so /sub/.GIT/x matches and /.gitignore would not.
  const std::string profile =
      "(version 1)\n(allow default)\n"
      "(deny file-read* (subpath \"" +
      f +
      "/private\"))\n"
      "(allow file-read* (subpath \"" +
      f +
      "/private/shared\"))\n"
      "(deny file-write*\n  (require-all\n    (require-not (subpath \"" +
      f +
      "\"))\n"
      "    (require-not (subpath \"" +
      s +
      "\"))\n    (require-not (literal \"/dev/null\"))))\n"
      "(deny file-write* (subpath \"" +
      f +
      "/private\"))\n"
      "(deny file-write-unlink (literal \"" +
      s +
      "/keep\"))\n"
      "(deny file-write* (regex #\"/\\.[Gg][Ii][Tt](/|$)\"))\n"
      "(deny process-exec* (literal \"/usr/bin/id\"))\n";
  const std::vector<Case> cases = {
      {"write in the folder", {kProbe, "write", f + "/a.txt"}, true},
      {"write a new file in scratch", {kProbe, "write", s + "/new"}, true},
      {"write outside", {kProbe, "write", (base_ / "outside/file").string()}, false},
      {"write through a link to outside", {kProbe, "write", f + "/out/file"}, false},
      {"write .git/config", {kProbe, "write", f + "/.git/config"}, false},
      {"write sub/.GIT/x", {kProbe, "write", f + "/sub/.GIT/x"}, false},
      {"read inside a denied folder", {kProbe, "read", f + "/private/key"}, false},
      {"read where allowed again", {kProbe, "read", f + "/private/shared/doc"}, true},
      {"write where reading is allowed again", {kProbe, "write", f + "/private/shared/doc"}, false},
      {"remove a folder that must stay", {kProbe, "rmdir", s + "/keep"}, false},
      {"move a file between folders",
       {"/bin/sh", "-c", "cd '" + s + "' && mkdir a b && echo x > a/f && mv a/f b/f && echo ok"},
       true},
      {"run a denied program", {"/bin/sh", "-c", "/usr/bin/id >/dev/null && echo ok"}, false},
      {"run another program", {"/bin/sh", "-c", "/bin/true && echo ok"}, true},
  };
  for (const Case& c : cases) {
    const Outcome o = sandbox(profile, c.program, f);
    // Exact output decides: a refused case may print an errno name, or nothing when a shell stops
    // at the &&, and both count as not allowed.
    EXPECT_EQ(o.out == "ok\n", c.allowed) << c.what << ": " << o.out << o.err;
  }
  // The write probe truncates the file and writes its own text, so unchanged content proves that
  // no refused write got through, whatever was printed.
  EXPECT_EQ(read_text(base_ / "outside/file"), "o\n");
  EXPECT_EQ(read_text(folder / ".git/config"), "[core]\n");
  EXPECT_TRUE(fs::is_directory(scratch / "keep"));
}

// The folder lies two levels inside home, so the profile has to hide home and still let a program
// work further down.
TEST_P(SandboxExec, CommandProfileSeesOnlyItsFolderInsideHome) {
  const fs::path home = base_ / "home";
  const fs::path folder = home / "src/app";
  const fs::path scratch = base_ / "scratch";
  write_text(home / ".bashrc", "secret\n");
  write_text(home / "src/other/notes", "n\n");
  write_text(folder / "main.c", "int main;\n");
  write_text(folder / ".git/config", "[core]\n");
  fs::create_directories(scratch);
  open_up(base_);
  Listeners listeners(base_);
  // The last argument names the folders on the way from home down to the folder. Listing home/src
  // is expected to fail even though the folder below it is usable.
  const std::string profile = testing::command_profile(home, folder, scratch, {home, home / "src"});
  const std::vector<Case> cases = {
      {"read home", {kProbe, "read", home / ".bashrc"}, false},
      {"read beside the folder", {kProbe, "read", home / "src/other/notes"}, false},
      {"list home", {"/bin/sh", "-c", "ls -A '" + home.string() + "' && echo ok"}, false},
      {"list the way to the folder", {"/bin/sh", "-c", "ls '" + (home / "src").string() + "' && echo ok"}, false},
      {"read in the folder", {kProbe, "read", folder / "main.c"}, true},
      {"write in the folder", {kProbe, "write", folder / "new.c"}, true},
      {"work in the folder",
       {"/bin/sh", "-c", "[ \"$(pwd)\" = '" + folder.string() + "' ] && echo x > rel && echo ok"},
       true},
      {"write .git/config", {kProbe, "write", folder / ".git/config"}, false},
      {"rename the folder",
       {"/bin/sh", "-c", "mv '" + folder.string() + "' '" + folder.string() + ".moved' && echo ok"},
       false},
      {"reach a loopback listener", {kProbe, "tcp", listeners.tcp_port}, false},
  };
  for (const Case& c : cases) {
    const Outcome o = sandbox(profile, c.program, folder);
    EXPECT_EQ(o.out == "ok\n", c.allowed) << c.what << ": " << o.out << o.err;
  }
  EXPECT_EQ(read_text(folder / ".git/config"), "[core]\n");
  EXPECT_EQ(read_text(folder / "rel"), "x\n");
}

TEST_P(SandboxExec, TerminalProfileRunsALoginShell) {
  const fs::path home = base_ / "home";
  const fs::path folder = home / "proj";
  const fs::path scratch = base_ / "scratch";
  write_text(home / ".ssh/config", "Host *\n");
  // Starts empty, so the final check can expect exactly the one line that the append case adds.
  write_text(home / ".bash_history", "");
  write_text(folder / "a.txt", "a\n");
  fs::create_directories(scratch);
  open_up(base_);
  Listeners listeners(base_);
  const std::string profile = testing::terminal_profile(home, folder, scratch, "");
  // Unlike the command profile, this one is expected to let a program reach a loopback listener.
  const std::vector<Case> cases = {
      {"a login shell", {"/bin/sh", "-l", "-c", "echo ok"}, true},
      {"write in the folder", {kProbe, "write", folder / "b.txt"}, true},
      {"append to the shell history", {"/bin/sh", "-c", "echo ls >> ~/.bash_history && echo ok"}, true},
      {"write in home", {kProbe, "write", home / "x"}, false},
      {"read ~/.ssh", {kProbe, "read", home / ".ssh/config"}, false},
      {"reach a loopback listener", {kProbe, "tcp", listeners.tcp_port}, true},
  };
  for (const Case& c : cases) {
    const Outcome o =
        Child(GetParam(), sandboxed(profile, c.program), folder, {"HOME=" + home.string()}).finish();
    EXPECT_EQ(o.out == "ok\n", c.allowed) << c.what << ": " << o.out << o.err;
  }
  EXPECT_EQ(read_text(home / ".bash_history"), "ls\n");
}

TEST_P(SandboxExec, GitRunsUnderItsDenyDefaultProfile) {
  const fs::path folder = base_ / "folder";
  const fs::path scratch = base_ / "scratch";
  fs::create_directories(folder);
  fs::create_directories(scratch);
  // Made outside the sandbox and without a change of user, so in the nobody run the repository
  // belongs to somebody else.
  ASSERT_EQ(run(As::Root, {"/usr/bin/git", "init", "-q", folder.string()}).status, 0);
  write_text(folder / "a.txt", "a\n");
  open_up(base_);
  const std::string profile = testing::git_profile("/usr/bin/git", "/usr/lib/git-core",
                                                   {"/usr/lib", "/lib", "/lib64", "/usr"}, folder, scratch);
  auto git = [&](std::vector<std::string> args) {
    // Options for git itself must stand before the subcommand. Without safe.directory, git refuses
    // a repository owned by another user, and the nobody run would fail for a reason unrelated to
    // the profile.
    args.insert(args.begin(), {"/usr/bin/git", "-c", "safe.directory=*"});
    // System and global configuration are switched off so that the machine's own git settings
    // cannot change the result.
    return Child(GetParam(), sandboxed(profile, args), folder,
                 {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "HOME=" + scratch.string()})
        .finish();
  };
  const Outcome status = git({"status", "--porcelain"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "?? a.txt\n");
  EXPECT_EQ(git({"init", "-q", (scratch / "repo").string()}).status, 0);
  EXPECT_TRUE(fs::exists(scratch / "repo/.git/HEAD"));
  // Writing in the folder and running anything but git are refused.
  EXPECT_NE(git({"add", "a.txt"}).status, 0);
  // An alias starting with ! is run as a command. It would exit 0 if the shell could start, so a
  // non-zero status shows that the exec was refused.
  EXPECT_NE(git({"-c", "alias.sh=!/bin/sh -c true", "sh"}).status, 0);
}

TEST_P(SandboxExec, ExecsInPlaceAndKeepsTheExitStatus) {
  // Namespaces, masks and the socket filter: the heaviest set-up still keeps the pid.
  open_up(base_);
  const std::string profile = testing::command_profile("/nonexistent", base_, base_, {});
  Child child(GetParam(), sandboxed(profile, {kProbe, "ids"}), base_);
  // Taken before finish(), which resets the stored pid to -1.
  const pid_t pid = child.pid();
  const Outcome o = child.finish();
  ASSERT_EQ(o.status, 0) << o.err;
  // The probe prints its pid, process group and session. The child is spawned as a session leader,
  // so all three equal the spawned pid as long as each program on the way replaces itself by exec;
  // a fork or a new pid namespace would change the numbers.
  EXPECT_EQ(o.out, std::to_string(pid) + " " + std::to_string(pid) + " " + std::to_string(pid) + "\n");
  EXPECT_EQ(sandbox(profile, {"/bin/sh", "-c", "exit 7"}).status, 7);
}

TEST_P(SandboxExec, LeavesNoCapabilitiesAndSetsNoNewPrivs) {
  // The probe copies the file it reads to stderr, so o.err holds the kernel's status of the
  // sandboxed process itself.
  const Outcome o =
      sandbox("(version 1)\n(allow default)\n(deny network*)\n", {kProbe, "read", "/proc/self/status"});
  ASSERT_EQ(o.out, "ok\n") << o.err;
  for (std::string_view line :
       {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000", "CapEff:\t0000000000000000",
        "CapBnd:\t0000000000000000", "CapAmb:\t0000000000000000", "NoNewPrivs:\t1"}) {
    if (GetParam() == As::Nobody && line.starts_with("CapBnd")) {
      continue;  // dropping the bounding set needs privilege an ordinary user lacks
    }
    EXPECT_THAT(o.err, HasSubstr(std::string(line))) << line;
  }
}

// A refusal must carry its own exit code and reason, and the command must not have started.
TEST_P(SandboxExec, RefusesBeforeAnythingRuns) {
  const fs::path marker = base_ / "marker";
  open_up(base_);
  // The first two profiles are rejected as text, the third as something that cannot be enforced.
  // Denying signals is accepted elsewhere in these tests when same-sandbox targets are allowed
  // again.
  const struct {
    std::string profile;
    int status;
    std::string reason;
  } cases[] = {
      {"(version 1)\n(allow default)\n(allow file-frobnicate)\n", kExitProfile,
       "unknown operation \"file-frobnicate\""},
      {"(version 1)\n(allow file-read* (regex #\"^/home\"))\n", kExitProfile,
       "an unknown regular expression"},
      {"(version 1)\n(allow default)\n(deny signal)\n", kExitCannotEnforce,
       "cannot deny signals within the sandbox"},
  };
  for (const auto& c : cases) {
    const Outcome o = sandbox(c.profile, {kProbe, "write", marker});
    EXPECT_EQ(o.status, c.status) << c.profile;
    EXPECT_THAT(o.err, StartsWith("sandbox-exec: " + c.reason)) << c.profile;
    EXPECT_EQ(o.out, "");
    // The probe would create this file, so its absence shows that the program never ran.
    EXPECT_FALSE(fs::exists(marker));
  }
  const Outcome usage = run(GetParam(), {kTool, "-f", "x", "/bin/true"});
  EXPECT_EQ(usage.status, kExitUsage);
  EXPECT_THAT(usage.err, StartsWith("sandbox-exec: usage"));
  // The profile is fine here and only the program is missing, which has an exit code of its own.
  const Outcome missing = sandbox("(version 1)\n(allow default)\n", {"/nonexistent/prog"});
  EXPECT_EQ(missing.status, kExitNotFound);
}

TEST_P(SandboxExec, FailsClosedWithoutTheKernelFeatures) {
  const fs::path marker = base_ / "marker";
  open_up(base_);
  const std::string profile = "(version 1)\n(allow default)\n(deny network*)\n";
  const struct {
    std::string feature;
    std::string reason;
  } cases[] = {
      {"landlock", "sandbox-exec: Landlock is not available on this kernel"},
      {"userns", "sandbox-exec: cannot make a user, mount, IPC and network namespace"},
  };
  for (const auto& c : cases) {
    // The command becomes probe, without, feature, tool, -p, profile, probe, write, marker. The
    // outer probe installs a seccomp filter that survives exec, so the tool finds the system call
    // failing: ENOSYS for landlock, EPERM for unshare.
    std::vector<std::string> argv = {kProbe, "without", c.feature};
    for (std::string& a : sandboxed(profile, {kProbe, "write", marker})) {
      argv.push_back(std::move(a));
    }
    const Outcome o = run(GetParam(), argv);
    EXPECT_EQ(o.status, kExitCannotEnforce) << c.feature << o.err;
    EXPECT_THAT(o.err, StartsWith(c.reason)) << c.feature;
    EXPECT_FALSE(fs::exists(marker)) << c.feature;
  }
}

// What the tool needs of this kernel; CI should learn at once when a machine lacks it.
TEST(SandboxKernel, HasLandlockSixAndUnprivilegedUserNamespaces) {
  // Landlock ABI 6 is the first that can scope signals and abstract unix sockets to a sandbox.
  EXPECT_GE(landlock_abi_version(), 6);
  // Only root can switch to nobody, so an ordinary user checks just the Landlock version.
  if (::geteuid() == 0) {
    const Outcome o =
        run(As::Nobody, {"/usr/bin/unshare", "--user", "--map-root-user", "--net", "/bin/true"});
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

}  // namespace
}  // namespace quorvel::platform::sandbox
