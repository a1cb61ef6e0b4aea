// The real executable on a display and a session bus of the test's own (no keychain answers on
// it), started with exactly the environment each case gives it, its requests for the chat host
// kept on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testing/services.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private scratch folder (mode 0700, so it serves as the temporary base as it is), a display and
// a session bus.
class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-exe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    auto display = platform::testing::VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb could not be started";
    display_.emplace(std::move(*display));
    fs::create_directory(scratch_ / "bus");
    auto bus = platform::testing::PrivateBus::start(scratch_ / "bus");
    ASSERT_TRUE(bus) << "dbus-daemon could not be started";
    bus_.emplace(std::move(*bus));
  }
  void TearDown() override {
    bus_.reset();
    display_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // What every start gets besides `extra`: the display, the bus, the scratch as TMPDIR.
  [[nodiscard]] std::vector<std::string> environment(std::vector<std::string> extra) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "TMPDIR=" + scratch_.string(),
                                    "DISPLAY=" + display_->name(),
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                    // The toolkit's caches are never freed.
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    // The update check and the chat origin's probe follow the
                                    // environment's proxy: a loopback port where nothing listens,
                                    // so no request leaves the machine.
                                    "https_proxy=http://127.0.0.1:1", "http_proxy=http://127.0.0.1:1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  [[nodiscard]] pid_t start(std::vector<std::string> env_text) const {
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = QV_APP_EXE;
    char* argv[] = {exe.data(), nullptr};
    const auto err_path = scratch_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }
  [[nodiscard]] std::string error_output() const {
    std::ifstream in(scratch_ / "stderr");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Past setup once its window's web view has started the browser engine's processes.
  [[nodiscard]] static bool window_open(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
      if (!platform::proc::ProcessTable::read().children(pid).empty()) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path scratch_;
  std::optional<platform::testing::VirtualDisplay> display_;
  std::optional<platform::testing::PrivateBus> bus_;
};

// Exit status, or -1 when it was still running after `limit` (then it is ended with SIGKILL).
int status_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(Executable, RunsUntilAskedToStop) {
  fs::create_directories(scratch_ / "home");
  for (const int sig : {SIGTERM, SIGINT}) {
    const pid_t pid = start(environment({"HOME=" + (scratch_ / "home").string()}));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(window_open(pid)) << error_output();
    ::kill(pid, sig);
    EXPECT_EQ(status_within(pid, 20s), 0) << sig << error_output();
  }
}

// With no XDG_* variable the folders come from HOME or the account; setup's HOME check decides.
TEST_F(Executable, FatalHomeAndSilentBrokenFiles) {
  const std::string fatal = "Failed to setup app: Sandbox: the home directory is unknown\n";
  for (const auto& home_var : std::vector<std::string>{"", "HOME=", "HOME=relative/home"}) {
    std::vector<std::string> extra;
    if (!home_var.empty()) extra.push_back(home_var);
    const pid_t pid = start(environment(extra));
    ASSERT_GT(pid, 0);
    const int status = status_within(pid, 20s);
    EXPECT_GT(status, 0) << home_var;
    EXPECT_EQ(error_output(), fatal) << home_var;
  }

  const fs::path home = scratch_ / "home";
  const fs::path data = home / ".local/share" / std::string(base::build::kAppIdentifier);
  fs::create_directories(data);
  std::ofstream(data / "desktop-providers.json") << R"({"binaries":{"codex":"relative/codex"}})";
  std::ofstream(data / "preferences.json") << "{broken";
  // A FIFO with no writer where a file is read at start would hold a blocking open forever.
  ASSERT_EQ(::mkfifo((data / ".window-state.json").c_str(), 0600), 0);
  const pid_t pid = start(environment({"HOME=" + home.string()}));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(window_open(pid)) << error_output();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(status_within(pid, 20s), 0);
  EXPECT_EQ(error_output(), "");
}

}  // namespace
}  // namespace quorvel::app
