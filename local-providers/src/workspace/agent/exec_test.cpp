#include "workspace/agent/exec.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "base/test_staging.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Members of process group `group` that have not ended (zombies have).
std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') found.push_back(std::stoi(name));
  }
  return found;
}

bool group_ends_soon(pid_t group) {
  for (int i = 0; i < 100; ++i) {
    if (live_group_members(group).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ExecEnvironment, OnlyPassedNamesReachTheCommand) {
  const Environment app = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/p"}, {"http_proxy", "http://p:1"},
                           {"HTTPS_PROXY", "http://p:1"}, {"OPENAI_API_KEY", "k"}, {"QUORVEL_X", "1"},
                           {"GITHUB_TOKEN", "t"}, {"Lang", "C"}, {"CODEX_HOME", "/c"}, {"EDITOR", "vi"},
                           {"git_config_global", "/x"}, {"PA\xFFTH", "/bad"}};
  const Environment expected = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/p"}, {"Lang", "C"},
                                {"TMPDIR", "/s"}, {"TMP", "/s"}, {"TEMP", "/s"}, {"NO_COLOR", "1"},
                                {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  EXPECT_EQ(command_environment(app, "/s"), expected);
}

TEST(ExecProfile, ParentFoldersOfAllowedRootsInDeniedOnes) {
  const std::vector<fs::path> denied = {"/Users/p", "/private/tmp", "/private/var/folders"};
  const std::vector<fs::path> allowed = {"/Users/p/code/app", "/private/var/folders/ab/T/s"};
  EXPECT_EQ(collect_parent_folders(denied, allowed),
            (std::vector<fs::path>{"/Users/p", "/Users/p/code", "/private/var/folders", "/private/var/folders/ab",
                                   "/private/var/folders/ab/T"}));
  // Letter case counts; an allowed root equal to a denied one adds only the root.
  EXPECT_TRUE(collect_parent_folders(denied, std::vector<fs::path>{"/users/p/code"}).empty());
  EXPECT_EQ(collect_parent_folders(denied, std::vector<fs::path>{"/private/tmp", "/private/tmp/x/y"}),
            (std::vector<fs::path>{"/private/tmp", "/private/tmp/x"}));
}

TEST(ExecProfile, MacosProfileReadsAsWritten) {
  EXPECT_EQ(exec_profile_head().size(), 133U);
  auto profile = command_sandbox_profile("/Users/p", "/Users/p/app", "/private/var/folders/x/T/s",
                                         macos_command_table());
  ASSERT_TRUE(profile) << profile.error().message;
  const std::string& text = *profile;
  EXPECT_TRUE(text.starts_with(exec_profile_head()));
  const std::string_view expected_tail =
      ")\n(deny file-read*\n  (subpath \"/Users/p\")\n  (subpath \"/private/tmp\")\n  (subpath \"/private/var/tmp\")\n"
      "  (subpath \"/private/var/folders\")\n)\n(allow file-read-metadata\n  (literal \"/Users/p\")\n"
      "  (literal \"/private/var/folders\")\n  (literal \"/private/var/folders/x\")\n"
      "  (literal \"/private/var/folders/x/T\")\n)\n(allow file-read*\n  (subpath \"/Users/p/app\")\n"
      "  (subpath \"/private/var/folders/x/T/s\")\n"
      "  (regex #\"^/private/var/folders/[^/]+/[^/]+/T/xcrun_db$\")\n)\n(deny file-write*\n  (require-all\n"
      "    (require-not (subpath \"/Users/p/app\"))\n    (require-not (subpath \"/private/var/folders/x/T/s\"))\n"
      "    (require-not (literal \"/dev/null\"))\n    (require-not (literal \"/dev/zero\"))\n"
      "    (require-not (literal \"/dev/dtracehelper\"))\n    (require-not (regex #\"^/dev/fd/\"))))\n"
      "(deny file-write-unlink\n  (literal \"/Users/p/app\")\n  (literal \"/private/var/folders/x/T/s\")\n)\n"
      "(deny file-write*\n  (regex #\"/\\.[Gg][Ii][Tt](/|$)\"))\n";
  EXPECT_TRUE(text.ends_with(expected_tail)) << text;
  EXPECT_NE(text.find("(allow mach-lookup\n  (global-name \"com.apple.system.opendirectoryd.libinfo\")\n"),
            std::string::npos);
  EXPECT_NE(text.find("(deny process-exec*\n  (literal \"/usr/bin/open\")\n"), std::string::npos);
  EXPECT_NE(text.find("  (literal \"/usr/bin/pbpaste\")\n)\n(deny file-read*"), std::string::npos);
  EXPECT_FALSE(command_sandbox_profile("/Users/p", "/Users/p/a\"b", "/s", macos_command_table()));
}

// Commands under the real sandbox tool in a folder below a made-up home folder.
class ExecRun : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    home_ = base_ / "home";
    folder_.id = 3;
    folder_.name = "app";
    folder_.root = home_ / "code/app";
    folder_.home = home_;
    folder_.launch_mode = providers::SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    fs::create_directories(folder_.root);
    write_file(home_ / "secret.txt", "mine");
    setup_.scratch_root = base_ / "tmp" / kAgentScratchRoot;
    setup_.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"HTTP_PROXY", "http://127.0.0.1:9"},
                          {"OPENAI_API_KEY", "sk-test"}, {"QUORVEL_TOKEN", "q"},
                          {"XDG_RUNTIME_DIR", (base_ / "run").string()}};
    setup_.approve = [this](CommandRun run) -> boost::asio::awaitable<base::Result<void>> {
      asked_.push_back(run);
      if (!approve_) co_return base::fail(ErrorKind::ToolDenied, "the person declined");
      co_return base::Result<void>{};
    };
  }

  base::Result<ExecResult> run(std::string command, std::optional<std::uint64_t> timeout = {},
                               GrantMode mode = GrantMode::Ask) {
    ExecInput input{.workspace = {}, .command = std::move(command), .timeout_seconds = timeout};
    auto done = runtime_.block_on(run_exec_tool(std::move(input), folder_, mode, setup_));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : base::fail(ErrorKind::Protocol, "the task was lost");
  }

  std::size_t scratch_folders() const {
    if (!fs::exists(setup_.scratch_root)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(setup_.scratch_root), {}));
  }

  base::test::SharedTempDir temp_{"qv-exec-"};
  fs::path base_;
  fs::path home_;
  OpenFolder folder_;
  ExecSetup setup_;
  bool approve_ = true;
  std::vector<CommandRun> asked_;
  base::async::Runtime runtime_;
};

void expect_error(const base::Result<ExecResult>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

TEST_F(ExecRun, ExitStatusesSignalsAndTheEnvironment) {
  auto exited = run("  echo \"$HOME|$PATH|$HTTP_PROXY|$OPENAI_API_KEY|$QUORVEL_TOKEN|$NO_COLOR\"; exit 3  ", 5);
  ASSERT_TRUE(exited) << exited.error().message;
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_EQ(exited->stdout_text, home_.string() + "|/usr/bin:/bin||||1\n");
  EXPECT_FALSE(exited->timed_out);
  EXPECT_FALSE(exited->truncated);
  ASSERT_EQ(asked_.size(), 1U);
  EXPECT_EQ(asked_[0].command, "  echo \"$HOME|$PATH|$HTTP_PROXY|$OPENAI_API_KEY|$QUORVEL_TOKEN|$NO_COLOR\"; exit 3  ");
  EXPECT_EQ(asked_[0].timeout, 5U);

  auto killed = run("echo gone >&2; kill -KILL $$");
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_FALSE(killed->timed_out);
  EXPECT_EQ(killed->stderr_text, "gone\n");
  EXPECT_EQ(asked_[1].timeout, kDefaultCommandSeconds);
  EXPECT_EQ(scratch_folders(), 0U);
}

TEST_F(ExecRun, TimeLimitEndsTheWholeGroup) {
  const auto started = std::chrono::steady_clock::now();
  auto result = run("echo $$ > pid; sleep 200 & sleep 200", 1);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, std::nullopt);
  const pid_t group = std::stoi(read_file(folder_.root / "pid"));
  EXPECT_TRUE(group_ends_soon(group));
  EXPECT_EQ(scratch_folders(), 0U);
}

TEST_F(ExecRun, WhatTheCommandLeavesRunningEnds) {
  // The background sleep keeps both pipes open; only its end lets the readers finish.
  const auto started = std::chrono::steady_clock::now();
  auto result = run("echo $$ > pid; sleep 200 & echo started");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->stdout_text, "started\n");
  EXPECT_FALSE(result->truncated);
  EXPECT_TRUE(group_ends_soon(std::stoi(read_file(folder_.root / "pid"))));
}

TEST_F(ExecRun, OutputIsCappedAndKeyMaterialHidden) {
  auto flood = run("head -c 100000 /dev/zero | tr '\\0' a; echo done >&2");
  ASSERT_TRUE(flood) << flood.error().message;
  EXPECT_EQ(flood->stdout_text, std::string(kExecOutputCap, 'a'));
  EXPECT_TRUE(flood->truncated);
  EXPECT_EQ(flood->stderr_text, "done\n");
  EXPECT_EQ(flood->exit_code, 0);

  auto exact = run("head -c 65536 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_text.size(), kExecOutputCap);
  EXPECT_FALSE(exact->truncated);

  auto key = run("printf -- '-----BEGIN RSA PRIVATE KEY-----\\nMIIB\\n'; printf 'ok\\377' >&2");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->stdout_text, kOutputHoldsKey);
  EXPECT_EQ(key->stderr_text, "ok\xEF\xBF\xBD");
}

TEST_F(ExecRun, TheSandboxKeepsTheCommandInItsFolder) {
  write_file(folder_.root / ".git/config", "[core]\n");
  auto result = run(
      "echo made > made.txt && echo ok-folder; "
      "echo x > \"$TMPDIR/t\" && echo ok-scratch; "
      "cat \"$HOME/secret.txt\" 2>/dev/null || echo no-home-read; "
      "(echo x > \"$HOME/planted\") 2>/dev/null || echo no-home-write; "
      "(echo x >> .git/config) 2>/dev/null || echo no-git-write; "
      "mv \"$PWD\" ../moved 2>/dev/null || echo no-folder-removal");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout_text,
            "ok-folder\nok-scratch\nno-home-read\nno-home-write\nno-git-write\nno-folder-removal\n");
  EXPECT_EQ(read_file(folder_.root / "made.txt"), "made\n");
  EXPECT_FALSE(fs::exists(home_ / "planted"));
  EXPECT_EQ(read_file(folder_.root / ".git/config"), "[core]\n");
}

TEST_F(ExecRun, AScratchFolderHoldingGitIsKeptAndNamed) {
  auto result = run("mkdir \"$TMPDIR/.git\"; printf 'note' >&2");
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(scratch_folders(), 1U);
  const fs::path kept = *fs::directory_iterator(setup_.scratch_root);
  EXPECT_EQ(result->stderr_text, "note\n[scratch preserved at " + kept.string() +
                                     " because it contains a .git entry or could not be verified safely]");
  fs::remove_all(kept);
}

TEST_F(ExecRun, RefusalsComeBeforeAnythingRuns) {
  expect_error(run("touch ran", {}, GrantMode::ReadOnly), ErrorKind::ToolDenied, kReadOnlyFolder);
  EXPECT_FALSE(fs::exists(setup_.scratch_root));  // refused before any scratch folder is made
  for (const std::string& command : {std::string(), std::string(" \n\t "), std::string(1'501, 'x')}) {
    expect_error(run(command), ErrorKind::InvalidRequest, kBadCommand);
  }
  for (std::uint64_t timeout : {0U, 121U}) expect_error(run("true", timeout), ErrorKind::InvalidRequest, kBadTimeout);
  EXPECT_TRUE(asked_.empty());

  // The longest command and both ends of the time limit pass.
  auto longest = run(": " + std::string(1'498, 'x'), 120);
  ASSERT_TRUE(longest) << longest.error().message;
  EXPECT_EQ(longest->exit_code, 0);
  EXPECT_TRUE(run("true", 1));

  approve_ = false;
  expect_error(run("touch ran"), ErrorKind::ToolDenied, "the person declined");
  EXPECT_FALSE(fs::exists(folder_.root / "ran"));

  folder_.launch_mode = NoSandbox{};
  expect_error(run("touch ran"), ErrorKind::Sandbox, kNoCommandSandbox);
  EXPECT_EQ(scratch_folders(), 0U);
}

TEST_F(ExecRun, ADroppedCallEndsItsCommand) {
  auto task = runtime_.spawn(run_exec_tool(ExecInput{{}, "echo $$ > pid; sleep 200", 60}, folder_, GrantMode::Ask,
                                           setup_));
  for (int i = 0; i < 200 && read_file(folder_.root / "pid").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pid = read_file(folder_.root / "pid");
  ASSERT_FALSE(pid.empty());
  task.abort();
  EXPECT_FALSE(task.wait());
  EXPECT_TRUE(group_ends_soon(std::stoi(pid)));
  EXPECT_EQ(scratch_folders(), 0U);
}

}  // namespace
}  // namespace quorvel::workspace
