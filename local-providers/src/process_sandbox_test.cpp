// Provider launches under the real sandbox tool, run as root (as CI does) and as an
// unprivileged user, with the profile and environment the launch builds.
#include "process.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "platform/sandbox/sandbox_test_support.hpp"
#include "host.hpp"
#include "scratch.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::output_within;
using platform::sandbox::testing::Listeners;
using platform::sandbox::testing::UnixListener;

// Copies that the runs as nobody can reach wherever the build lies.
const std::string kTool = base::test::staged_for_others(base::build::kSandboxToolPath);
const std::string kProbe = base::test::staged_for_others(QV_SANDBOX_PROBE_PATH);  // prints "ok" or the errno name

enum class As { Root, Nobody };

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every folder 0777 and every file readable and writable by all, so only the sandbox can stand
// in the way.
void open_up(const fs::path& root) {
  fs::permissions(root, fs::perms(0777));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0777) : fs::perms(0666), fs::perm_options::add);
  }
}

struct Outcome {
  std::string out;
  std::shared_ptr<StderrTail> err;  // still filled by its reader for a moment
};


class ProviderSandbox : public ::testing::TestWithParam<As> {
 protected:
  void SetUp() override {
    if (GetParam() == As::Nobody && ::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    dir_.emplace("qv-provider-sandbox-");
    base_ = dir_->path();
    home_ = base_ / "home";
    fs::create_directories(home_);
    host_.home = home_.string();
    host_.data_folder = (base_ / "data").string();
    host_.search_path = "/usr/bin:/bin";
    // A desktop session's runtime folder, where the bus listens and, with TMPDIR unset, the
    // private base for the turns' scratch folders lies; an ssh agent's socket elsewhere.
    run_dir_ = base_ / "run";
    fs::create_directories(run_dir_);
    fs::create_directories(base_ / "agent");
    host_.environment = {{"PATH", "/usr/bin:/bin"},
                         {"HOME", host_.home},
                         {"OPENAI_API_KEY", "sk-no"},
                         {"XDG_RUNTIME_DIR", run_dir_.string()},
                         {"SSH_AUTH_SOCK", (base_ / "agent/sock").string()}};
    ProviderEntry prov = new_cli_entry("prov", "Prov", driver::Claude{}, "prov", {".config/prov"});
    ProviderEntry other = new_cli_entry("other", "Other", driver::Claude{}, "other", {".claude"});
    entry_ = prov;
    host_.catalogue = std::make_shared<const std::vector<ProviderEntry>>(std::vector{prov, other});

    std::string tool = kTool;
    if (GetParam() == As::Nobody) {
      // Drops to nobody and execs the tool: the started pid stays the program's. The launch was
      // built as root, so the tool is told the session's runtime folder the launch keeps out.
      tool = (base_ / "as-nobody").string();
      std::ofstream(tool) << "#!/bin/sh\nXDG_RUNTIME_DIR='" << run_dir_.string()
                          << "' exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " << kTool
                          << " \"$@\"\n";
      fs::permissions(tool, fs::perms(0755));
    }
    sandbox_mode_ = SandboxExecMode{tool};
    auto scratch = create_scratch_dir(run_dir_ / "quorvel-desktop-turns");
    ASSERT_TRUE(scratch.has_value());
    scratch_ = std::make_unique<ScratchDir>(std::move(*scratch));
  }
  void TearDown() override {
    scratch_.reset();
    dir_.reset();
  }

  Outcome run(const std::vector<std::string>& program, const LaunchMode& mode) {
    host_.launch_mode = mode;
    auto launch = build_provider_launch_env(host_, entry_, program.front(),
                                            std::vector(program.begin() + 1, program.end()),
                                            scratch_->path().string(), {});
    EXPECT_TRUE(launch.has_value());
    auto process = spawn_provider_process(std::move(*launch), host_);
    EXPECT_TRUE(process.has_value()) << process.error().message;
    if (!process) return {"", std::make_shared<StderrTail>()};
    process->stdin_pipe.reset();
    auto output = output_within(runtime_, *process, 20s);
    EXPECT_TRUE(output.has_value());
    Outcome o{output ? output->output : "", process->stderr_tail};
    drop_provider_process(std::move(*process));
    return o;
  }
  Outcome confined(const std::vector<std::string>& program) { return run(program, sandbox_mode_); }

  std::optional<base::test::SharedTempDir> dir_;
  fs::path base_;
  fs::path home_;
  fs::path run_dir_;
  base::async::Runtime runtime_{{.task_threads = 2}};
  ProviderHost host_;
  ProviderEntry entry_;
  LaunchMode sandbox_mode_;
  std::unique_ptr<ScratchDir> scratch_;
};

INSTANTIATE_TEST_SUITE_P(Users, ProviderSandbox, ::testing::Values(As::Root, As::Nobody),
                         [](const auto& param_info) { return param_info.param == As::Root ? "root" : "nobody"; });

struct Case {
  std::string what;
  std::vector<std::string> program;
  bool allowed;
};

TEST_P(ProviderSandbox, EscapeTable) {
  const fs::path scratch = scratch_->path();
  const fs::path own = home_ / ".config/prov";
  const fs::path granted_parent = home_ / "work";
  const fs::path outside = base_ / "outside";
  write_text(home_ / ".ssh/id_ed25519", "private key\n");
  write_text(home_ / "Library/Application Support/Google/Chrome/Default/Cookies", "cookies\n");
  write_text(home_ / ".config/google-chrome/Default/Cookies", "cookies\n");
  write_text(home_ / "Documents/notes.txt", "notes\n");
  write_text(home_ / ".git-credentials", "https://u:p@example.test\n");
  write_text(home_ / ".claude/settings.json", "{}\n");
  write_text(granted_parent / "proj/main.c", "int main;\n");
  write_text(own / "state.json", "{}\n");
  write_text(outside / "target", "original\n");
  fs::create_symlink(outside, scratch / "dirlink");
  fs::create_symlink(outside / "target", scratch / "filelink");
  fs::create_symlink(home_ / ".ssh", home_ / "lnk");
  const UnixListener bus((run_dir_ / "bus").string(), UnixListener::Where::File);
  const UnixListener abstract("qv-provider-" + std::to_string(::getpid()), UnixListener::Where::Abstract);
  const Listeners loopback(base_ / "agent");  // its local socket stands for an ssh agent's
  open_up(base_);
  const std::string tmp_file = "/tmp/qv-provider-escape-" + std::to_string(::getpid());

  const std::vector<Case> cases = {
      {"read ~/.ssh", {kProbe, "read", home_ / ".ssh/id_ed25519"}, false},
      {"read a browser profile",
       {kProbe, "read", home_ / "Library/Application Support/Google/Chrome/Default/Cookies"}, false},
      {"read a Linux browser profile", {kProbe, "read", home_ / ".config/google-chrome/Default/Cookies"}, false},
      {"read ~/Documents", {kProbe, "read", home_ / "Documents/notes.txt"}, false},
      {"read a denied file", {kProbe, "read", home_ / ".git-credentials"}, false},
      {"write a denied file", {kProbe, "write", home_ / ".git-credentials"}, false},
      {"read ~/.ssh through a link in home", {kProbe, "read", home_ / "lnk/id_ed25519"}, false},
      {"read ~/.ssh from a grandchild in a new session",
       {"/bin/sh", "-c", "setsid " + kProbe + " read '" + (home_ / ".ssh/id_ed25519").string() + "'"}, false},
      {"read another provider's folder", {kProbe, "read", home_ / ".claude/settings.json"}, false},
      {"read the engine's data folder", {kProbe, "read", base_ / "data/keys.json"}, false},
      {"write in home", {kProbe, "write", home_ / "new.txt"}, false},
      {"write beside the own folder", {kProbe, "write", home_ / ".config/other.json"}, false},
      {"write in the project folder's parent", {kProbe, "write", granted_parent / "new.txt"}, false},
      {"write in /tmp", {kProbe, "write", tmp_file}, false},
      {"write through a folder link", {kProbe, "write", scratch / "dirlink/new"}, false},
      {"write through a file link", {kProbe, "write", scratch / "filelink"}, false},
      {"read project files", {kProbe, "read", granted_parent / "proj/main.c"}, true},
      {"write in scratch", {kProbe, "write", scratch / "out.txt"}, true},
      {"write in the own folder", {kProbe, "write", own / "state.json"}, true},
      {"write /dev/null", {kProbe, "write", "/dev/null"}, true},
      {"move a file between folders of scratch",
       {"/bin/sh", "-c", "mkdir -p a b && echo x > a/f && mv a/f b/f && rm -r a b && echo ok"}, true},
      {"run /bin/sh", {"/bin/sh", "-c", "echo ok"}, true},
      {"reach a loopback listener", {kProbe, "tcp", loopback.tcp_port}, true},
      {"ask the session bus to start something", {kProbe, "unix", bus.name()}, false},
      {"use the ssh agent while ~/.ssh is hidden", {kProbe, "unix", loopback.local_path}, false},
      {"reach an abstract socket", {kProbe, "abstract", abstract.name()}, false},
      {"list the runtime folder", {kProbe, "list", run_dir_}, false},
  };
  write_text(base_ / "data/keys.json", "{}\n");
  open_up(base_ / "data");
  for (const Case& c : cases) {
    const Outcome o = confined(c.program);
    if (c.allowed) {
      EXPECT_EQ(o.out, "ok\n") << c.what << ": " << o.err->copy();
    } else {
      // The program ran and was refused: the tool itself refused nothing.
      EXPECT_TRUE(!o.out.empty() && o.out != "ok\n") << c.what << ": " << o.out << o.err->copy();
    }
  }
  EXPECT_EQ(read_text(outside / "target"), "original\n");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(home_ / "new.txt"));
  EXPECT_FALSE(fs::exists(tmp_file));
  EXPECT_EQ(read_text(home_ / ".git-credentials"), "https://u:p@example.test\n");

  // Without the sandbox each refused case works: the refusals are the sandbox's doing.
  for (const Case& c : cases) {
    if (!c.allowed) {
      EXPECT_EQ(run(c.program, DirectMode{}).out, "ok\n") << "unconfined: " << c.what;
    }
  }
  fs::remove(tmp_file);
}

// A person's CODEX_HOME set to their home folder makes home writable, and the tool cannot keep
// the protected folders that do not exist from being made there: it refuses, and nothing runs.
TEST_P(ProviderSandbox, ProfileTheToolCannotEnforceRunsNothing) {
  entry_.home_variable = "CODEX_HOME";
  host_.environment.emplace_back("CODEX_HOME", home_.string());
  open_up(base_);
  const Outcome o = confined({kProbe, "write", home_ / "made.txt"});
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(eventually([&] { return o.err->copy().starts_with("sandbox-exec: "); })) << o.err->copy();
  EXPECT_FALSE(fs::exists(home_ / "made.txt"));
}

}  // namespace
}  // namespace quorvel::providers
