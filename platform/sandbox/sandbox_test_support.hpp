// What the tool's real runs share: starting it as root or as uid 65534 (as CI runs), collecting
// what the program printed, small file and listener fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "platform/sandbox/test_listeners.hpp"

namespace quorvel::platform::sandbox::testing {

namespace fs = std::filesystem;

// Copies that the runs as nobody can reach wherever the build lies.
inline const std::string kTool = base::test::staged_for_others(base::build::kSandboxToolPath);
inline const std::string kProbe = base::test::staged_for_others(QV_SANDBOX_PROBE_PATH);
// The setpriv arguments in Child spell out the same id as text, so the two must change together.
inline constexpr uid_t kNobody = 65534;

// Root means that the user is left as it is; only Nobody causes a switch. Started by an ordinary
// user, the Root runs therefore run as that user.
enum class As { Root, Nobody };
inline std::string as_name(As as) { return as == As::Root ? "root" : "nobody"; }

struct Outcome {
  // A child killed by SIGKILL (9) gives 137, for example.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Started in a session of its own; standard input is `input`, which becomes the controlling
// terminal when it is one.
class Child {
 public:
  // The program is started by path without a search of PATH, so argv must begin with a full path.
  Child(As as, std::vector<std::string> argv, const std::string& cwd = "/",
        std::vector<std::string> env = {}, const std::string& input = "/dev/null") {
    // setpriv replaces itself with the program, so the spawned pid remains the program's pid.
    if (as == As::Nobody) {
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies made on 1 and 2
    // below do not carry the flag.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened without O_NOCTTY after the new session exists, which is what lets a terminal become
    // the controlling one.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDWR, 0);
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
    // Added before the pointers are collected, since growing the vector afterwards could leave
    // them dangling.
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
    // The parent keeps only the read ends. With a write end still open here, finish() would not
    // see the end of the output.
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Does something only when finish() was not called: it kills the child and then reaps it, so
  // that no zombie stays behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Drains both pipes together, so a child that fills one cannot block while the other is being
  // read. Reading stops when both have ended or nothing happens for ten seconds; then the child is
  // reaped. Call it once.
  Outcome finish() {
    Outcome o;
    std::array<pollfd, 2> fds = {pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&o.out, &o.err};
    int open = 2;
    while (open > 0 && ::poll(fds.data(), fds.size(), 10'000) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event counts, as a closed pipe may report only a hang-up; the read then returns 0.
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
          char buf[4096];
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) {
            ::close(fds[i].fd);
            // poll skips negative descriptors, so the finished pipe is left out of later rounds.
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
    // Keeps the destructor from signalling a pid that the kernel may have given to another
    // process.
    pid_ = -1;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

inline Outcome run(As as, std::vector<std::string> argv, const std::string& cwd = "/") {
  return Child(as, std::move(argv), cwd).finish();
}

// Gives tool, -p, profile, then the program with its arguments. It does not run anything, so
// callers can wrap the result or add an environment.
inline std::vector<std::string> sandboxed(const std::string& profile, std::vector<std::string> program) {
  std::vector<std::string> argv = {kTool, "-p", profile};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  // Set explicitly because the umask trims the mode a new file gets.
  fs::permissions(path, fs::perms(0666));
}

// A missing file reads as an empty string.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every folder 0777 and every file 0666, so only the sandbox can stand in the way.
inline void open_up(const fs::path& root) {
  // The iterator visits only what lies below the root, so the root needs its own call.
  fs::permissions(root, fs::perms(0777));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Changing the mode through a link would change its target. Regular files lose their execute
    // bits here, so programs to be run must not lie in this tree.
    if (!e.is_symlink()) {
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0777) : fs::perms(0666));
    }
  }
}

class SandboxRuns : public ::testing::TestWithParam<As> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so base_ is never used while empty.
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

  // Optional because the folder is made only after the skip check.
  std::optional<base::test::SharedTempDir> dir_;
  fs::path base_;
};

struct Case {
  std::string what;
  std::vector<std::string> program;
  // True when the program must print exactly ok and a newline.
  bool allowed;
};

}  // namespace quorvel::platform::sandbox::testing
