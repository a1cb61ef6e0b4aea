#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/shell.hpp"
#include "base/build_settings.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

// The real start-up on the headless shell, launched with `args`.
class Setup : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    folder_ = fs::temp_directory_path() / ("qv-setup-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    options.launch_args = std::move(args);
    headless_ = std::make_unique<shell::HeadlessShell>(options);
    loop_ = std::thread([this] { status_ = run_app_on(*headless_); });
    ASSERT_TRUE(headless_->wait_until_running());
    headless_->sync();
  }
  void TearDown() override {
    if (headless_) {
      headless_->exit(0);
      loop_.join();
    }
    fs::remove_all(folder_);
  }
  [[nodiscard]] std::string main_history_start() {
    const auto view = headless_->webview("main");
    return view && !view->history.empty() ? view->history.front() : "";
  }

  fs::path folder_;
  std::unique_ptr<shell::HeadlessShell> headless_;
  std::thread loop_;
  base::Result<int> status_ = 0;
};

TEST_F(Setup, OpensMainOnTheStartPageWithTheFirstTrayMenu) {
  start({"quorvel"});
  const auto view = headless_->webview("main");
  ASSERT_TRUE(view);
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
  EXPECT_EQ(view->size, (shell::Size{1200, 700}));
  EXPECT_EQ(view->min_size, (shell::Size{400, 520}));
  EXPECT_EQ(view->title, "Quorvel");

  const auto tray = headless_->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quorvel");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->menu, (shell::Menu{shell::menu_item("open", "Открыть Quorvel"), shell::menu_item("quit", "Выйти")}));

  const auto types = headless_->action_types();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].id, "desktop-update-ready");
  ASSERT_EQ(types[0].actions.size(), 1u);
  EXPECT_EQ(types[0].actions[0].id, "restart-and-update");
  EXPECT_EQ(types[0].actions[0].title, "Перезапустить и обновить");
  EXPECT_EQ(types[0].actions[0].title.size(), 46u);
  EXPECT_TRUE(types[0].actions[0].foreground);
}

TEST_F(Setup, StartPageCarriesTheLaunchLink) {
  start({"quorvel", "https://elsewhere.test/x", "quorvel://chat/settings?tab=a", "quorvel://chat/pricing"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry/settings?tab=a");
}

TEST_F(Setup, ALaunchLinkToAnUnknownPageStartsOnTheRoot) {
  start({"quorvel", "quorvel://chat/../../etc"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
}

struct Run {
  int status = 0;
  std::string err;
};

// The executable with exactly `env`, stopped after a while when it keeps running.
Run run_executable(std::vector<std::string> env_text, const fs::path& scratch) {
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = QV_QUORVEL_EXE;
  char* argv[] = {exe.data(), nullptr};
  const auto err_path = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Run run;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) return {-1, "not started"};
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  for (int i = 0; i < 30 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGTERM);
    (void)waitpid(pid, &status, 0);
    run.status = -2;  // still running
  } else {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -3;
  }
  std::ifstream in(err_path);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

TEST(SetupProcess, FatalHomeAndSilentBrokenFiles) {
  const auto scratch = fs::temp_directory_path() / ("qv-setup-exe-" + std::to_string(::getpid()));
  const auto home = scratch / "home";
  const auto data = home / ".local/share" / std::string(base::build::kAppIdentifier);
  fs::create_directories(data);
  // No XDG_* variable: the folders come from HOME or the account, the temporary base from TMPDIR.
  const std::string tmpdir = "TMPDIR=" + scratch.string();
  const std::string fatal = "Failed to setup app: Sandbox: the home directory is unknown\n";

  for (const auto& home_var : std::vector<std::string>{"", "HOME=", "HOME=relative/home"}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", tmpdir};
    if (!home_var.empty()) env.push_back(home_var);
    const auto run = run_executable(env, scratch);
    EXPECT_GT(run.status, 0) << home_var;
    EXPECT_EQ(run.err, fatal) << home_var;
  }

  std::ofstream(data / "desktop-providers.json") << R"({"binaries":{"codex":"relative/codex"}})";
  std::ofstream(data / "preferences.json") << "{broken";
  const auto run = run_executable({"HOME=" + home.string(), "PATH=/usr/bin:/bin", tmpdir}, scratch);
  EXPECT_EQ(run.status, -2) << run.err;
  EXPECT_EQ(run.err, "");
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace quorvel::app
