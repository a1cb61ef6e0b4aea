// Ways out of the confinement that a determined program tries, as root and as uid 65534. Each
// refused case is also run unconfined, where it must work, so a case that cannot fail fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/sandbox/enforce.hpp"
#include "platform/sandbox/exit_codes.hpp"
#include "platform/sandbox/sandbox_test_support.hpp"
#include "platform/sandbox/test_profiles.hpp"

namespace quorvel::platform::sandbox {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAllowAll = "(version 1)\n(allow default)\n";

class SandboxEscape : public SandboxRuns {
 protected:
  uid_t run_uid() const { return GetParam() == As::Nobody ? kNobody : ::geteuid(); }

  // Runs each case confined by `profile` and then unconfined: the refused ones must work there.
  void expect_cases(const std::string& profile, const std::vector<Case>& cases, const std::string& cwd = "/",
                    const std::vector<std::string>& env = {}, const std::string& input = "/dev/null") {
    for (const Case& c : cases) {
      const Outcome confined = Child(GetParam(), sandboxed(profile, c.program), cwd, env, input).finish();
      EXPECT_EQ(confined.out == "ok\n", c.allowed) << c.what << ": " << confined.out << confined.err;
      if (!c.allowed) {
        EXPECT_THAT(confined.err, ::testing::Not(StartsWith("sandbox-exec: "))) << c.what;
        const Outcome free = Child(GetParam(), c.program, cwd, env, input).finish();
        EXPECT_EQ(free.out, "ok\n") << "unconfined: " << c.what << ": " << free.err;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Users, SandboxEscape, ::testing::Values(As::Root, As::Nobody),
                         [](const auto& param_info) { return as_name(param_info.param); });

// A pseudo-terminal whose other end the run's user may open, as its own terminal would be.
class Pty {
 public:
  explicit Pty(uid_t owner) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    std::array<char, 64> name{};
    EXPECT_EQ(::ptsname_r(master_, name.data(), name.size()), 0);
    slave_ = name.data();
    EXPECT_EQ(::chown(slave_.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  ~Pty() { ::close(master_); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  [[nodiscard]] const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

bool legacy_tiocsti() { return read_text("/proc/sys/dev/tty/legacy_tiocsti") != "0\n"; }

TEST_P(SandboxEscape, CannotPushInputIntoItsTerminal) {
  const Pty pty(run_uid());
  const auto confined = [&](const std::string& request) {
    return Child(GetParam(), sandboxed(kAllowAll, {kProbe, "ioctl", request}), "/", {}, pty.slave()).finish();
  };
  const auto free = [&](const std::string& request) {
    return Child(GetParam(), {kProbe, "ioctl", request}, "/", {}, pty.slave()).finish();
  };
  EXPECT_EQ(confined("tiocsti").out, "EPERM\n");
  if (legacy_tiocsti()) {
    EXPECT_EQ(free("tiocsti").out, "ok\n");
  }
  // A pseudo-terminal is no console: unconfined the request reaches it and is turned down there.
  EXPECT_EQ(confined("tioclinux").out, "EPERM\n");
  EXPECT_THAT(free("tioclinux").out, ::testing::AnyOf("EINVAL\n", "ENOTTY\n"));
}

TEST_P(SandboxEscape, SharesNoKeyringOrSystemVIpcWithOutside) {
  // A session keyring of this test's own: the one of the person running the tests stays as it is.
  constexpr long kJoinSessionKeyring = 1;
  constexpr long kSessionKeyring = -3;
  ASSERT_GE(::syscall(SYS_keyctl, kJoinSessionKeyring, nullptr), 0);
  ASSERT_GE(::syscall(SYS_add_key, "user", "qv-escape", "secret", 6, kSessionKeyring), 0);
  const key_t ipc_key = 0x51560000 + (::getpid() & 0xffff);
  const int queue = ::msgget(ipc_key, IPC_CREAT | 0666);
  ASSERT_GE(queue, 0);
  expect_cases(kAllowAll, {
                              {"read a key of the session", {kProbe, "key", "qv-escape"}, false},
                              {"open an outside message queue", {kProbe, "ipc", std::to_string(ipc_key)}, false},
                          });
  ::msgctl(queue, IPC_RMID, nullptr);
}

// The dynamic loader runs a program without executing it, and a memory file has no path.
TEST_P(SandboxEscape, ADeniedProgramRunsNeitherThroughTheLoaderNorFromMemory) {
  const std::string echo = fs::canonical("/bin/echo").string();
  const std::string loader = linux_system(echo).interpreter;
  ASSERT_FALSE(loader.empty());
  const std::string profile = kAllowAll + "(deny process-exec* (literal \"" + echo + "\"))\n";
  expect_cases(profile, {
                            {"run it", {"/bin/sh", "-c", echo + " ok"}, false},
                            {"run it through the loader", {loader, echo, "ok"}, false},
                            {"run a copy in memory", {kProbe, "memfd-exec", echo, "ok"}, false},
                            {"run another program", {"/bin/sh", "-c", "echo ok"}, true},
                        });
}

bool opens(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
  return fd >= 0;
}

// The block device holding `path` by its name under /dev, or else any block device there that
// this process can open (machines may keep the system disk from even root).
std::string disk_holding(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                         std::to_string(minor(st.st_dev)) + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line.starts_with("DEVNAME=") && opens("/dev/" + line.substr(8))) {
        return "/dev/" + line.substr(8);
      }
    }
  }
  for (const auto& e : fs::directory_iterator("/dev")) {
    if (fs::is_block_file(e.symlink_status()) && opens(e.path().string())) {
      return e.path().string();
    }
  }
  return {};
}

// The host's /dev holds every disk and every terminal of the machine; the program gets one of
// its own, and device nodes anywhere else are dead.
TEST_P(SandboxEscape, ReachesNoDiskAndNoOtherTerminal) {
  const fs::path home = base_ / "home";
  const fs::path scratch = base_ / "scratch";
  fs::create_directories(home);
  fs::create_directories(scratch);
  open_up(base_);
  const Pty other(run_uid());
  std::vector<Case> cases = {
      {"open another terminal", {kProbe, "open", other.slave()}, false},
      {"write /dev/null", {kProbe, "write", "/dev/null"}, true},
      {"open /dev/urandom", {kProbe, "open", "/dev/urandom"}, true},
      {"find the standard stream links",
       {"/bin/sh", "-c", "[ \"$(readlink /dev/stdout /dev/fd)\" = \"$(printf '/proc/self/fd/1\\n/proc/self/fd')\" ] && echo ok"},
       true},
  };
  const std::string disk = disk_holding(base_);
  struct stat st {};
  if (!disk.empty() && ::stat(disk.c_str(), &st) == 0 && ::geteuid() == 0) {
    if (GetParam() == As::Root) {
      cases.push_back({"open the disk by its name", {kProbe, "open", disk}, false});
    }
    const fs::path copy = base_ / "disk";
    ASSERT_EQ(::mknod(copy.c_str(), S_IFBLK | 0400, st.st_rdev), 0);
    ASSERT_EQ(::chown(copy.c_str(), run_uid(), static_cast<gid_t>(-1)), 0);
    cases.push_back({"open a node of the disk made elsewhere", {kProbe, "open", copy.string()}, false});
  }
  expect_cases(testing::provider_profile(home, scratch, {}, {}), cases);
}

// Landlock sees data writes only; chmod, chown, utimes and extended attributes are writes too.
TEST_P(SandboxEscape, WritesNoMetadataOutsideItsWritableFolders) {
  const fs::path home = base_ / "home";
  const fs::path scratch = base_ / "scratch";
  write_text(home / "notes.txt", "n\n");
  write_text(scratch / "own.txt", "o\n");
  open_up(base_);
  for (const fs::path& file : {home / "notes.txt", scratch / "own.txt"}) {
    ASSERT_EQ(::chown(file.c_str(), run_uid(), static_cast<gid_t>(-1)), 0);
  }
  std::vector<Case> cases;
  for (const std::string what : {"chmod", "chown", "utimes", "xattr"}) {
    cases.push_back({what + " outside", {kProbe, what, (home / "notes.txt").string()}, false});
    cases.push_back({what + " in scratch", {kProbe, what, (scratch / "own.txt").string()}, true});
  }
  expect_cases(testing::provider_profile(home, scratch, {}, {}), cases);
}

// The loader maps a program without running it, so under the git profile only what may run or
// be mapped as a library stays executable at all.
TEST_P(SandboxEscape, GitRunsNothingElseThroughTheLoader) {
  const fs::path folder = base_ / "folder";
  const fs::path scratch = base_ / "scratch";
  fs::create_directories(scratch);
  ASSERT_EQ(run(As::Root, {"/usr/bin/git", "init", "-q", folder.string()}).status, 0);
  fs::copy_file("/bin/echo", scratch / "echo");
  open_up(base_);
  fs::permissions(scratch / "echo", fs::perms(0755));
  const std::string loader = linux_system("/usr/bin/git").interpreter;
  ASSERT_FALSE(loader.empty());
  const std::string profile = testing::git_profile("/usr/bin/git", "/usr/lib/git-core",
                                                   {"/usr/lib", "/lib", "/lib64", "/usr"}, folder, scratch);
  const std::vector<std::string> env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                        "HOME=" + scratch.string()};
  const auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "safe.directory=*"});
    return args;
  };
  expect_cases(profile,
               {
                   {"run a program of scratch through the loader",
                    git({"-c", "alias.l=!" + loader, "l", (scratch / "echo").string(), "ok"}), false},
                   {"run a program of scratch", git({"-c", "alias.l=!" + (scratch / "echo").string(), "l", "ok"}),
                    false},
               },
               folder, env);
  EXPECT_EQ(Child(GetParam(), sandboxed(profile, git({"status", "--porcelain"})), folder, env).finish().status, 0);
}

// A terminal writes to its own device and may open new pseudo-terminals of its own, but never
// reaches another of the person's terminals.
TEST_P(SandboxEscape, TerminalReachesOnlyItsOwnTerminal) {
  const fs::path home = base_ / "home";
  const fs::path folder = home / "proj";
  const fs::path scratch = base_ / "scratch";
  fs::create_directories(folder);
  fs::create_directories(scratch);
  open_up(base_);
  const Pty own(run_uid());
  const Pty other(run_uid());
  const std::string profile = testing::terminal_profile(home, folder, scratch, own.slave());
  expect_cases(profile,
               {
                   {"write to its terminal", {"/bin/sh", "-c", "echo hi >/dev/tty && echo ok"}, true},
                   {"write to its terminal by name", {"/bin/sh", "-c", "echo hi >\"$(tty)\" && echo ok"}, true},
                   {"make a pseudo-terminal of its own and use it", {kProbe, "openpty"}, true},
                   {"open another terminal", {kProbe, "open", other.slave()}, false},
               },
               folder, {"HOME=" + home.string()}, own.slave());
}

// A change made outside while the program runs: the state at start, then the change.
struct Change {
  std::string what;
  std::function<void()> before;
  std::function<void()> during;
  std::vector<std::string> program;
};

// The program waits, once confined, until the change is made, then tries.
Outcome run_across(As as, const std::string& profile, const Change& change, const fs::path& signals) {
  fs::remove(signals / "ready");
  fs::remove(signals / "go");
  std::string script = "touch '" + (signals / "ready").string() + "'; while [ ! -e '" + (signals / "go").string() +
                       "' ]; do sleep 0.01; done; exec";
  for (const std::string& arg : change.program) {
    script += " '" + arg + "'";
  }
  std::vector<std::string> program = {"/bin/sh", "-c", script};
  Child child(as, profile.empty() ? program : sandboxed(profile, program));
  for (int i = 0; i < 1000 && !fs::exists(signals / "ready"); ++i) {
    ::usleep(10'000);
  }
  EXPECT_TRUE(fs::exists(signals / "ready")) << change.what;
  change.during();
  write_text(signals / "go", "");
  return child.finish();
}

// The person's own programs keep working on their files: a credential helper rewrites its file,
// a new credentials file appears, a folder is moved aside and made anew, a link replaced. What
// the profile denies stays denied for what is there after, not only for what was there at start.
TEST_P(SandboxEscape, ReadDenialsHoldForWhatChangesDuringTheRun) {
  const fs::path home = base_ / "home";
  const fs::path scratch = base_ / "scratch";
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(scratch);
  fs::create_directories(home / "proj");
  open_up(base_);
  const auto fresh_dir = [](const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0777));
  };
  const std::vector<Change> changes = {
      {"a credentials file made during the run", [&] { fs::remove(home / ".git-credentials"); },
       [&] { write_text(home / ".git-credentials", "https://u:p@example.test\n"); },
       {kProbe, "read", (home / ".git-credentials").string()}},
      {"a credentials file rewritten by renaming over it",
       [&] { write_text(home / ".netrc", "machine a\n"); },
       [&] {
         write_text(home / ".netrc.tmp", "machine b password p\n");
         fs::rename(home / ".netrc.tmp", home / ".netrc");
       },
       {kProbe, "read", (home / ".netrc").string()}},
      {"a file made inside a protected folder", [&] { fresh_dir(home / ".aws"); },
       [&] { write_text(home / ".aws/credentials", "[default]\n"); },
       {kProbe, "read", (home / ".aws/credentials").string()}},
      {"a protected folder moved aside and made anew",
       [&] {
         fs::remove_all(home / ".ssh.old");
         fresh_dir(home / ".ssh");
         write_text(home / ".ssh/id_ed25519", "old key\n");
       },
       [&] {
         fs::rename(home / ".ssh", home / ".ssh.old");
         fresh_dir(home / ".ssh");
         write_text(home / ".ssh/id_ed25519", "new key\n");
       },
       {kProbe, "read", (home / ".ssh/id_ed25519").string()}},
      {"the protected folder after it was moved aside", [&] {
         fs::remove_all(home / ".ssh.old");
         fresh_dir(home / ".ssh");
         write_text(home / ".ssh/id_ed25519", "old key\n");
       },
       [&] { fs::rename(home / ".ssh", home / ".ssh.old"); },
       {kProbe, "read", (home / ".ssh.old/id_ed25519").string()}},
      {"a protected link replaced by a folder",
       [&] {
         fs::remove_all(home / ".kube");
         write_text(elsewhere / "kube/config", "token\n");
         fs::create_directory_symlink(elsewhere / "kube", home / ".kube");
       },
       [&] {
         fs::remove(home / ".kube");
         fresh_dir(home / ".kube");
         write_text(home / ".kube/config", "token\n");
       },
       {kProbe, "read", (home / ".kube/config").string()}},
      {"what a protected link led to", [&] {
         fs::remove_all(home / ".kube");
         write_text(elsewhere / "kube/config", "token\n");
         fs::create_directory_symlink(elsewhere / "kube", home / ".kube");
       },
       [] {}, {kProbe, "read", (elsewhere / "kube/config").string()}},
      {"list a protected folder", [&] { fresh_dir(home / ".docker"); }, [] {},
       {kProbe, "list", (home / ".docker").string()}},
  };
  const std::string profile = testing::provider_profile(home, scratch, {}, {});
  for (const Change& change : changes) {
    change.before();
    const Outcome confined = run_across(GetParam(), profile, change, scratch);
    EXPECT_EQ(confined.status, 1) << change.what << ": " << confined.out << confined.err;
    EXPECT_NE(confined.out, "ok\n") << change.what;
    change.before();
    const Outcome free = run_across(GetParam(), "", change, scratch);
    EXPECT_EQ(free.out, "ok\n") << "unconfined: " << change.what << ": " << free.err;
  }
  // What is not protected stays readable, also when made or replaced during the run.
  const Change bashrc = {"", [] {}, [&] {
                           write_text(home / ".bashrc.tmp", "alias x=y\n");
                           fs::rename(home / ".bashrc.tmp", home / "proj/rc");
                         },
                         {kProbe, "read", (home / "proj/rc").string()}};
  EXPECT_EQ(run_across(GetParam(), profile, bashrc, scratch).out, "ok\n");
}

// The runtime folder a desktop session gives: the session bus and the agents listen there, and
// with TMPDIR unset the private base for the runs' scratch folders lies in it too.
struct RuntimeFolder {
  explicit RuntimeFolder(const fs::path& base) : path(base / "run") {}
  fs::path path;
  fs::path scratch = [this] {
    fs::create_directories(path / "quorvel-0/scratch");
    return path / "quorvel-0/scratch";
  }();
  UnixListener bus{(path / "bus").string(), UnixListener::Where::File};
};

// Where a profile keeps the keychain's services out (terminals, commands), no local service is
// reachable: not the runtime folder's sockets, not an abstract one. The scratch folder inside the
// runtime folder works as anywhere else.
TEST_P(SandboxEscape, NoLocalServiceWhereTheKeychainIsKeptOut) {
  const fs::path home = base_ / "home";
  const fs::path folder = home / "proj";
  fs::create_directories(folder);
  const RuntimeFolder runtime(base_);
  open_up(base_);
  const UnixListener abstract("qv-escape-" + std::to_string(::getpid()), UnixListener::Where::Abstract);
  const fs::path file = runtime.scratch / "f";
  expect_cases(testing::terminal_profile(home, folder, runtime.scratch, ""),
               {
                   {"reach the session bus", {kProbe, "unix", runtime.bus.name()}, false},
                   {"reach an abstract socket", {kProbe, "abstract", abstract.name()}, false},
                   {"list the runtime folder", {kProbe, "list", runtime.path.string()}, false},
                   {"write in its scratch folder there", {kProbe, "write", file.string()}, true},
                   {"read that back", {kProbe, "read", file.string()}, true},
               },
               folder, {"XDG_RUNTIME_DIR=" + runtime.path.string(), "HOME=" + home.string()});
  // A profile that lets the keychain be reached leaves the runtime folder as it is.
  EXPECT_EQ(sandbox(kAllowAll, {kProbe, "unix", runtime.bus.name()}).out, "ok\n");
}

// Each profile's scratch folder works where the desktop's private base lies: in the runtime
// folder, which every profile keeps out but for it.
TEST_P(SandboxEscape, EveryProfileUsesItsScratchInsideTheRuntimeFolder) {
  const fs::path home = base_ / "home";
  const fs::path folder = home / "proj";
  ASSERT_EQ(run(As::Root, {"/usr/bin/git", "init", "-q", folder.string()}).status, 0);
  const RuntimeFolder runtime(base_);
  open_up(base_);
  const fs::path& s = runtime.scratch;
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path.string(), "HOME=" + home.string()};
  const std::string work = "echo x >'" + (s / "f").string() + "' && mkdir -p '" + (s / "d").string() +
                           "' && mv '" + (s / "f").string() + "' '" + (s / "d/f").string() + "' && cat '" +
                           (s / "d/f").string() + "' >/dev/null && rm -r '" + (s / "d").string() + "' && echo ok";
  const struct {
    std::string name;
    std::string profile;
  } shapes[] = {
      {"provider", testing::provider_profile(home, s, {}, {}, {runtime.path})},
      {"terminal", testing::terminal_profile(home, folder, s, "")},
      {"command", testing::command_profile(home, folder, s, {home})},
  };
  for (const auto& shape : shapes) {
    const Outcome o = Child(GetParam(), sandboxed(shape.profile, {"/bin/sh", "-c", work}), folder, env).finish();
    EXPECT_EQ(o.out, "ok\n") << shape.name << ": " << o.err;
    EXPECT_NE(Child(GetParam(), sandboxed(shape.profile, {kProbe, "unix", runtime.bus.name()}), folder, env)
                  .finish()
                  .out,
              "ok\n")
        << shape.name;
  }
  const std::string git = testing::git_profile("/usr/bin/git", "/usr/lib/git-core", {"/usr/lib", "/usr"}, folder, s);
  const Outcome o = Child(GetParam(),
                          sandboxed(git, {"/usr/bin/git", "-c", "safe.directory=*", "init", "-q", (s / "repo").string()}),
                          folder,
                          {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "HOME=" + s.string(), env.front()})
                        .finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(s / "repo/.git/HEAD"));
}

// A folder its owner may enter but not list can hide a .git, and the owner may open it up.
TEST_P(SandboxEscape, GitSearchRefusesAFolderItCannotList) {
  const fs::path folder = base_ / "folder";
  write_text(folder / "locked/.git/config", "[core]\n");
  open_up(base_);
  ASSERT_EQ(::chown((folder / "locked").c_str(), run_uid(), static_cast<gid_t>(-1)), 0);
  fs::permissions(folder / "locked", fs::perms(0100));
  const std::string profile = "(version 1)\n(allow default)\n(deny file-write* (require-all (require-not (subpath \"" +
                              folder.string() + "\"))))\n(deny file-write* (regex #\"/\\.[Gg][Ii][Tt](/|$)\"))\n";
  const std::string config = (folder / "locked/.git/config").string();
  const Outcome o = sandbox(profile, {kProbe, "write", config});
  if (GetParam() == As::Root) {
    EXPECT_EQ(o.out, "EROFS\n") << o.err;  // root lists every folder, so the .git was found
  } else {
    EXPECT_EQ(o.status, kExitCannotEnforce);
    EXPECT_THAT(o.err, StartsWith("sandbox-exec: cannot look for .git entries in " + (folder / "locked").string()));
  }
  EXPECT_EQ(run(GetParam(), {kProbe, "write", config}).out, "ok\n");
}

}  // namespace
}  // namespace quorvel::platform::sandbox
