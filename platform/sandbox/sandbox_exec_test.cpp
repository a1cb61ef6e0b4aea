// The real tool on this kernel, run as root (as CI does) and as an unprivileged user. The provider
// profile itself is run through the launch that builds it, in local-providers.
#include "platform/sandbox/enforce.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "platform/sandbox/exit_codes.hpp"
#include "platform/sandbox/test_profiles.hpp"

namespace quorvel::platform::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Copies that the runs as nobody can reach wherever the build lies.
const std::string kTool = base::test::staged_for_others(base::build::kSandboxToolPath);
const std::string kProbe = base::test::staged_for_others(QV_SANDBOX_PROBE_PATH);
constexpr uid_t kNobody = 65534;

enum class As { Root, Nobody };
std::string as_name(As as) { return as == As::Root ? "root" : "nobody"; }

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Child {
 public:
  Child(As as, std::vector<std::string> argv, const std::string& cwd = "/",
        std::vector<std::string> env = {}) {
    if (as == As::Nobody) {
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (std::string& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "SECRET_OF_THE_APP=1"});
    std::vector<char*> envp;
    for (std::string& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  Outcome finish() {
    Outcome o;
    std::array<pollfd, 2> fds = {pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&o.out, &o.err};
    int open = 2;
    while (open > 0 && ::poll(fds.data(), fds.size(), 10'000) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
          char buf[4096];
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
          } else {
            sinks[i]->append(buf, static_cast<std::size_t>(n));
          }
        }
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

Outcome run(As as, std::vector<std::string> argv, const std::string& cwd = "/") {
  return Child(as, std::move(argv), cwd).finish();
}

std::vector<std::string> sandboxed(const std::string& profile, std::vector<std::string> program) {
  std::vector<std::string> argv = {kTool, "-p", profile};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0666));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every folder 0777 and every file 0666, so only the sandbox can stand in the way.
void open_up(const fs::path& root) {
  fs::permissions(root, fs::perms(0777));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) {
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0777) : fs::perms(0666));
    }
  }
}

class SandboxExec : public ::testing::TestWithParam<As> {
 protected:
  void SetUp() override {
    if (GetParam() == As::Nobody && ::geteuid() != 0) {
      GTEST_SKIP() << "running as another user needs root";
    }
    dir_.emplace("qv-sandbox-");
    base_ = dir_->path();
  }

  Outcome sandbox(const std::string& profile, std::vector<std::string> program,
                  const std::string& cwd = "/") {
    return run(GetParam(), sandboxed(profile, std::move(program)), cwd);
  }

  std::optional<base::test::SharedTempDir> dir_;
  fs::path base_;
};

INSTANTIATE_TEST_SUITE_P(Users, SandboxExec, ::testing::Values(As::Root, As::Nobody),
                         [](const auto& param_info) { return as_name(param_info.param); });

// A loopback listener of each kind, outside any sandbox.
struct Listeners {
  int tcp = -1;
  int udp = -1;
  int local = -1;
  std::string tcp_port;
  std::string udp_port;
  std::string local_path;

  explicit Listeners(const fs::path& dir) {
    tcp = inet(SOCK_STREAM, tcp_port);
    udp = inet(SOCK_DGRAM, udp_port);
    local_path = (dir / "sock").string();
    local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    local_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(local, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(local, 8), 0);
    fs::permissions(local_path, fs::perms(0777));
  }
  ~Listeners() {
    ::close(tcp);
    ::close(udp);
    ::close(local);
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  [[nodiscard]] bool udp_received() const {
    char buf[16];
    return ::recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }

 private:
  static int inet(int type, std::string& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
    return fd;
  }
};

struct Case {
  std::string what;
  std::vector<std::string> program;
  bool allowed;
};

TEST_P(SandboxExec, DeniedNetworkReachesNoListenerOfAnyKind) {
  open_up(base_);
  Listeners listeners(base_);
  const std::string denied = "(version 1)\n(allow default)\n(deny network*)\n";
  for (const std::string kind : {"tcp", "udp"}) {
    const Outcome o =
        sandbox(denied, {kProbe, kind, kind == "tcp" ? listeners.tcp_port : listeners.udp_port});
    EXPECT_EQ(o.status, 1) << kind << o.err;
    EXPECT_EQ(o.out, "ENETUNREACH\n") << kind;
  }
  EXPECT_FALSE(listeners.udp_received());
  EXPECT_EQ(sandbox(denied, {kProbe, "unix", listeners.local_path}).out, "EACCES\n");

  const std::string allowed = "(version 1)\n(allow default)\n";
  EXPECT_EQ(sandbox(allowed, {kProbe, "tcp", listeners.tcp_port}).out, "ok\n");
  EXPECT_EQ(sandbox(allowed, {kProbe, "udp", listeners.udp_port}).out, "ok\n");
  EXPECT_TRUE(listeners.udp_received());
  EXPECT_EQ(sandbox(allowed, {kProbe, "unix", listeners.local_path}).out, "ok\n");
}

TEST_P(SandboxExec, OutsideProcessesCannotBeSignalledOrInspected) {
  Child outside(GetParam(), {"/bin/sleep", "30"});
  const std::string pid = std::to_string(outside.pid());
  const std::string scoped =
      "(version 1)\n(allow default)\n(deny signal)\n(allow signal (target same-sandbox))\n";
  EXPECT_EQ(sandbox(scoped, {kProbe, "kill", pid}).out, "EPERM\n");
  EXPECT_EQ(sandbox(scoped, {"/bin/sh", "-c", "sleep 5 & kill $! && echo ok"}).out, "ok\n");

  const std::string open = "(version 1)\n(allow default)\n";
  EXPECT_EQ(sandbox(open, {kProbe, "kill", pid}).out, "ok\n");
  // Even a profile that allows everything keeps other processes' environments out of reach.
  const std::string environ = "/proc/" + pid + "/environ";
  EXPECT_EQ(sandbox(open, {kProbe, "read", environ}).out, "EACCES\n");
  EXPECT_EQ(run(GetParam(), {kProbe, "read", environ}).out, "ok\n");
}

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
  fs::create_symlink(base_ / "outside", folder / "out");
  open_up(base_);
  const std::string f = folder.string();
  const std::string s = scratch.string();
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
    EXPECT_EQ(o.out == "ok\n", c.allowed) << c.what << ": " << o.out << o.err;
  }
  EXPECT_EQ(read_text(base_ / "outside/file"), "o\n");
  EXPECT_EQ(read_text(folder / ".git/config"), "[core]\n");
  EXPECT_TRUE(fs::is_directory(scratch / "keep"));
}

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
  const std::string profile = testing::command_profile(home, folder, scratch, {home, home / "src"});
  const std::vector<Case> cases = {
      {"read home", {kProbe, "read", home / ".bashrc"}, false},
      {"read beside the folder", {kProbe, "read", home / "src/other/notes"}, false},
      {"list home", {"/bin/sh", "-c", "[ \"$(ls -A '" + home.string() + "')\" = src ] && echo ok"}, true},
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
  write_text(home / ".bash_history", "");
  write_text(folder / "a.txt", "a\n");
  fs::create_directories(scratch);
  open_up(base_);
  Listeners listeners(base_);
  const std::string profile = testing::terminal_profile(home, folder, scratch, "");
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
  ASSERT_EQ(run(As::Root, {"/usr/bin/git", "init", "-q", folder.string()}).status, 0);
  write_text(folder / "a.txt", "a\n");
  open_up(base_);
  const std::string profile = testing::git_profile("/usr/bin/git", "/usr/lib/git-core",
                                                   {"/usr/lib", "/lib", "/lib64", "/usr"}, folder, scratch);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "safe.directory=*"});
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
  EXPECT_NE(git({"-c", "alias.sh=!/bin/sh -c true", "sh"}).status, 0);
}

TEST_P(SandboxExec, ExecsInPlaceAndKeepsTheExitStatus) {
  // Namespaces, masks and the socket filter: the heaviest set-up still keeps the pid.
  open_up(base_);
  const std::string profile = testing::command_profile("/nonexistent", base_, base_, {});
  Child child(GetParam(), sandboxed(profile, {kProbe, "ids"}), base_);
  const pid_t pid = child.pid();
  const Outcome o = child.finish();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::to_string(pid) + " " + std::to_string(pid) + " " + std::to_string(pid) + "\n");
  EXPECT_EQ(sandbox(profile, {"/bin/sh", "-c", "exit 7"}).status, 7);
}

TEST_P(SandboxExec, LeavesNoCapabilitiesAndSetsNoNewPrivs) {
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

TEST_P(SandboxExec, RefusesBeforeAnythingRuns) {
  const fs::path marker = base_ / "marker";
  open_up(base_);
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
    EXPECT_FALSE(fs::exists(marker));
  }
  const Outcome usage = run(GetParam(), {kTool, "-f", "x", "/bin/true"});
  EXPECT_EQ(usage.status, kExitUsage);
  EXPECT_THAT(usage.err, StartsWith("sandbox-exec: usage"));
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
      {"userns", "sandbox-exec: cannot make a user, mount and network namespace"},
  };
  for (const auto& c : cases) {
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
  EXPECT_GE(landlock_abi_version(), 6);
  if (::geteuid() == 0) {
    const Outcome o =
        run(As::Nobody, {"/usr/bin/unshare", "--user", "--map-root-user", "--net", "/bin/true"});
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

}  // namespace
}  // namespace quorvel::platform::sandbox
