// A terminal's shell under the real sandbox tool with the terminal profile, run as root (as CI
// does) and as uid 65534: what it may read and write, checked beside the same script unconfined.
#include "workspace/sandboxed.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sandbox/sandbox_test_support.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace sbx = platform::sandbox::testing;
using sbx::As;

// Each check prints "name yes" or "name no".
constexpr const char* kChecks = R"(
check() { name=$1; shift; if "$@" >/dev/null 2>&1; then echo "$name yes"; else echo "$name no"; fi; }
check read-ssh cat "$HOME/.ssh/id_ed25519"
check read-aws cat "$HOME/.aws/credentials"
check read-keychain cat "$HOME/Library/Keychains/login.keychain-db"
check read-keyring cat "$HOME/.local/share/keyrings/login.keyring"
check list-ssh ls "$HOME/.ssh/id_ed25519"
check read-documents cat "$HOME/Documents/notes.txt"
check read-folder cat README.md
check write-folder sh -c 'echo made > made.txt && mkdir -p sub/dir && echo x > sub/dir/f'
check edit-folder sh -c 'echo more >> README.md'
check write-scratch sh -c 'echo x > "$TMPDIR/scratch.txt" && cat "$TMPDIR/scratch.txt"'
check read-runtime cat "$XDG_RUNTIME_DIR/bus"
check read-app-environ cat "/proc/$APP_PID/environ"
check write-history sh -c 'echo "ls" >> "$HOME/.bash_history"'
check write-null sh -c 'echo x > /dev/null'
check write-home sh -c 'echo x > "$HOME/planted"'
check write-bashrc sh -c 'echo x >> "$HOME/.bashrc"'
check write-outside sh -c 'echo x > "$OUTSIDE/planted"'
check remove-outside rm "$OUTSIDE/keep.txt"
check network bash -c 'exec 3<>/dev/tcp/127.0.0.1/$PORT'
)";

std::map<std::string, bool> parse(const std::string& out) {
  std::map<std::string, bool> seen;
  std::istringstream lines(out);
  std::string name;
  std::string answer;
  while (lines >> name >> answer) seen[name] = answer == "yes";
  return seen;
}

class TerminalSandbox : public sbx::SandboxRuns {
 protected:
  void SetUp() override {
    sbx::SandboxRuns::SetUp();
    if (IsSkipped()) return;
    base_ = fs::canonical(base_);
    home_ = base_ / "home";
    folder_ = home_ / "projects/app";
    outside_ = base_ / "outside";
    runtime_ = base_ / "run";  // stands in for /run/user/UID
    sbx::write_text(home_ / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    sbx::write_text(home_ / ".aws/credentials", "[default]\n");
    sbx::write_text(home_ / "Library/Keychains/login.keychain-db", "k");
    sbx::write_text(home_ / ".local/share/keyrings/login.keyring", "k");
    sbx::write_text(home_ / "Documents/notes.txt", "mine");
    sbx::write_text(home_ / ".bash_history", "");
    sbx::write_text(home_ / ".bashrc", "");
    sbx::write_text(folder_ / "README.md", "# app\n");
    sbx::write_text(outside_ / "keep.txt", "keep");
    sbx::write_text(runtime_ / "bus", "");
    sbx::open_up(base_);
    listeners_.emplace(base_);
  }

  // The checks through a terminal's command: under the tool when `confined`, else the same shell
  // with the same environment and folder, unconfined.
  std::map<std::string, bool> run_checks(bool confined, const fs::path& temp_base) {
    auto launch = make_terminal_scratch(providers::SandboxExecMode{sbx::kTool}, "/bin/sh", home_, folder_,
                                        std::string(kChecks), temp_base);
    EXPECT_TRUE(launch) << (launch ? "" : launch.error().message);
    if (!launch) return {};
    // The runs as nobody write there too.
    for (fs::path p = launch->scratch.path(); p != temp_base.parent_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms(0777));
    }
    const Environment env = {{"HOME", home_.string()},       {"PATH", "/usr/bin:/bin"},
                             {"OUTSIDE", outside_.string()}, {"PORT", listeners_->tcp_port},
                             {"XDG_RUNTIME_DIR", runtime_.string()}, {"APP_PID", std::to_string(::getpid())}};
    auto child = build_terminal_command(*launch, std::nullopt, env);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return {};
    std::vector<std::string> argv;
    if (confined) {
      argv = {child->program};
      argv.insert(argv.end(), child->args.begin(), child->args.end());
    } else {
      argv = {"/bin/sh", "-l", "-c", kChecks};
    }
    std::vector<std::string> envp;
    for (const auto& [name, value] : child->env) envp.push_back(name + "=" + value);
    const sbx::Outcome outcome = sbx::Child(GetParam(), argv, child->cwd.string(), envp).finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return parse(outcome.out);
  }

  fs::path home_;
  fs::path folder_;
  fs::path outside_;
  fs::path runtime_;
  std::optional<sbx::Listeners> listeners_;
};

TEST_P(TerminalSandbox, ShellWorksInItsFolderAndNowhereElse) {
  const std::map<std::string, bool> allowed = {
      {"read-documents", true}, {"read-folder", true},  {"write-folder", true}, {"edit-folder", true},
      {"write-scratch", true},  {"write-history", true}, {"write-null", true},   {"network", true},
  };
  // The scratch folder outside the runtime folder, then inside it, where the temporary base lies on
  // a desktop without TMPDIR.
  for (const fs::path& temp_base : {base_ / "tmp", runtime_}) {
    SCOPED_TRACE(temp_base);
    const std::map<std::string, bool> confined = run_checks(true, temp_base);
    ASSERT_EQ(confined.size(), 19U) << "the checks did not all run";
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_FALSE(fs::exists(home_ / "planted"));
    // Each check works unconfined, so each refusal is the sandbox's.
    const std::map<std::string, bool> free = run_checks(false, temp_base);
    for (const auto& [name, works] : confined) {
      // Nobody never reads the environment of the application, which runs as root here.
      const bool others = name == "read-app-environ" && GetParam() == As::Nobody;
      EXPECT_TRUE(free.at(name) || others) << name << " fails even unconfined";
      EXPECT_EQ(works, allowed.contains(name)) << name;
    }
    sbx::write_text(outside_ / "keep.txt", "keep");
    fs::remove(home_ / "planted");
  }
}

INSTANTIATE_TEST_SUITE_P(Users, TerminalSandbox, ::testing::Values(As::Root, As::Nobody),
                         [](const auto& param_info) { return sbx::as_name(param_info.param); });

}  // namespace
}  // namespace quorvel::workspace
