// Ways out of the confinement that a determined program tries, as root and as uid 65534. Each
// refused case is also run unconfined, where it must work, so a case that cannot fail fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sandbox/enforce.hpp"
#include "platform/sandbox/exit_codes.hpp"
#include "platform/sandbox/sandbox_test_support.hpp"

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
