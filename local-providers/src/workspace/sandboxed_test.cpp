#include "workspace/sandboxed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "base/test_staging.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A home folder and folders around it in a private temporary folder.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    home_ = base_ / "home";
    for (const char* sub : {"home/projects/app", "home/.config/x", "home/Library/Caches", "home/bin", "home/LIBRARY/x",
                            "home/AppData", "home/dot.folder", "outside/work"}) {
      fs::create_directories(base_ / sub);
    }
    fs::create_directory_symlink(home_ / "projects/app", home_ / "link-to-project");
    std::ofstream(base_ / "outside/file.txt") << "x";
  }

  base::test::SharedTempDir temp_{"qv-launch-"};
  fs::path base_;
  fs::path home_;
};

TEST_F(LaunchTest, FoldersThatMayBeASandbox) {
  EXPECT_EQ(check_terminal_sandbox_folder(home_ / "projects/app", home_).value(), home_ / "projects/app");
  EXPECT_EQ(check_terminal_sandbox_folder(base_ / "outside/work", home_).value(), base_ / "outside/work");
  EXPECT_EQ(check_terminal_sandbox_folder(home_ / "dot.folder", home_).value(), home_ / "dot.folder");
  // The home folder given through a link still names the same folders.
  fs::create_directory_symlink(home_, base_ / "home-link");
  EXPECT_FALSE(check_terminal_sandbox_folder(home_ / ".config/x", base_ / "home-link"));
  EXPECT_TRUE(check_terminal_sandbox_folder(home_ / "projects/app", base_ / "missing-home"));

  for (const fs::path& refused : {home_, base_, fs::path("/"), home_ / ".config", home_ / ".config/x",
                                  home_ / "Library/Caches", home_ / "bin", home_ / "LIBRARY/x", home_ / "AppData",
                                  home_ / "link-to-project", home_ / "projects/../projects/app", fs::path("relative/x"),
                                  fs::path(""), base_ / "missing", base_ / "outside/file.txt"}) {
    auto checked = check_terminal_sandbox_folder(refused, home_);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().kind, base::ErrorKind::Sandbox);
    EXPECT_EQ(checked.error().message, kNotASandboxFolder);
  }
  for (const char* name : {"tab\there", "del\x7F", "nel\xC2\x85x"}) {
    fs::create_directories(base_ / "outside" / name);
    EXPECT_FALSE(check_terminal_sandbox_folder(base_ / "outside" / name, home_)) << name;
  }
}

TEST(LaunchHome, HomeAndLoginShell) {
  for (const Environment& env : {Environment{}, Environment{{"HOME", ""}}, Environment{{"HOME", "relative"}}}) {
    auto found = home_folder(env);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, base::ErrorKind::Sandbox);
    EXPECT_EQ(found.error().message, kHomeUnknown);
  }
  EXPECT_EQ(home_folder({{"HOME", "/h"}, {"SHELL", "/bin/sh"}})->shell, "/bin/sh");
  EXPECT_EQ(home_folder({{"HOME", "/h"}, {"SHELL", "/bin/sh"}})->home, "/h");
  // Not executable, a folder, not text or absent: the account's shell, else /bin/sh.
  std::string account = "/bin/sh";
  if (const passwd* me = ::getpwuid(::getuid()); me != nullptr && ::access(me->pw_shell, X_OK) == 0) account = me->pw_shell;
  for (const char* shell : {"/etc/passwd", "/bin", "/bin/sh\xFF", "/no/such/shell"}) {
    EXPECT_EQ(home_folder({{"HOME", "/h"}, {"SHELL", shell}})->shell, account) << shell;
  }
  EXPECT_EQ(home_folder({{"HOME", "/h"}})->shell, account);
}

TEST_F(LaunchTest, TerminalCommandUnderTheSandboxTool) {
  auto launch = make_terminal_scratch(providers::SandboxExecMode{"/opt/tool"}, "/bin/bash", home_, home_ / "projects/app",
                                      std::nullopt, base_ / "tmp");
  ASSERT_TRUE(launch) << launch.error().message;
  const fs::path scratch = launch->scratch.path();
  EXPECT_EQ(scratch.parent_path(), base_ / "tmp" / kTerminalScratchRoot);
  EXPECT_TRUE(fs::is_directory(scratch));

  const Environment env = {{"PATH", "/usr/bin"},      {"QUORVEL_DESKTOP_DEV", "1"}, {"QUORVEL", "kept"},
                           {"quorvel_x", "kept"},      {"QUORVEL_", "gone"},          {"TERM", "dumb"},
                           {"OPENAI_API_KEY", "sk-x"}, {"TMPDIR", "/elsewhere"}};
  auto child = build_terminal_command(*launch, fs::path("/dev/pts/7"), env);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->program, "/opt/tool");
  ASSERT_EQ(child->args.size(), 4U);
  EXPECT_EQ(child->args[0], "-p");
  EXPECT_EQ(child->args[1], *terminal_sandbox_profile(home_ / "projects/app", scratch, home_, fs::path("/dev/pts/7"),
                                                      terminal_denied_folders(env)));
  EXPECT_EQ(child->args[2], "/bin/bash");
  EXPECT_EQ(child->args[3], "-l");
  EXPECT_EQ(child->cwd, home_ / "projects/app");
  std::string account = "/bin/sh";
  if (const passwd* me = ::getpwuid(::getuid()); me != nullptr && ::access(me->pw_shell, X_OK) == 0) account = me->pw_shell;
  EXPECT_EQ(child->env, (Environment{{"PATH", "/usr/bin"},
                                     {"QUORVEL", "kept"},
                                     {"quorvel_x", "kept"},
                                     {"TERM", "xterm-256color"},
                                     {"OPENAI_API_KEY", "sk-x"},
                                     {"TMPDIR", scratch.string()},
                                     {"SHELL", account},
                                     {"COLORTERM", "truecolor"},
                                     {"TMP", scratch.string()},
                                     {"TEMP", scratch.string()}}));

  launch->command = "make test";
  EXPECT_THAT(build_terminal_command(*launch, std::nullopt, {{"SHELL", "/bin/zsh"}})->args,
              ElementsAre("-p", ::testing::_, "/bin/bash", "-l", "-c", "make test"));
  EXPECT_EQ(build_terminal_command(*launch, std::nullopt, {{"SHELL", "/bin/zsh"}})->env.front(),
            (std::pair<std::string, std::string>{"SHELL", "/bin/zsh"}));

  launch->mode = NoSandbox{};
  EXPECT_EQ(build_terminal_command(*launch, std::nullopt, env).error().message, kNoTerminalSandbox);
  // The folder is checked again when the command is built.
  launch->mode = providers::SandboxExecMode{"/opt/tool"};
  fs::rename(home_ / "projects/app", home_ / "projects/moved");
  EXPECT_EQ(build_terminal_command(*launch, std::nullopt, env).error().message, kNotASandboxFolder);
  // Dropping the launch removes its scratch folder.
  { const TerminalLaunch dropped = std::move(*launch); }
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(make_terminal_scratch(NoSandbox{}, "/bin/sh", home_, home_, std::nullopt, base_ / "tmp").error().message,
            kNotASandboxFolder);
}

TEST(TerminalProfile, TextLineForLine) {
  auto profile = terminal_sandbox_profile("/w/app", "/t/scratch", "/h", fs::path("/dev/pts/3"));
  ASSERT_TRUE(profile);
  const std::string head =
      "(version 1)\n(allow default)\n(deny mach-lookup\n"
      "  (global-name \"com.apple.SecurityServer\")\n"
      "  (global-name \"com.apple.securityd.xpc\"))\n"
      "(deny user-preference-write)\n(deny file-read*\n";
  EXPECT_EQ(head.size(), 178U);
  std::string expected = head;
  for (std::string_view root : terminal_protected_roots()) expected += "  (subpath \"/h/" + std::string(root) + "\")\n";
  expected += ")\n(deny file-write*\n  (require-all\n"
              "    (require-not (subpath \"/w/app\"))\n"
              "    (require-not (subpath \"/t/scratch\"))\n";
  for (const char* file : {".zsh_history", ".zsh_history.new", ".zsh_history.LOCK", ".bash_history", ".sh_history"}) {
    expected += "    (require-not (literal \"/h/" + std::string(file) + "\"))\n";
  }
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/dtracehelper", "/dev/tty", "/dev/ptmx", "/dev/pts/3"}) {
    expected += "    (require-not (literal \"" + std::string(dev) + "\"))\n";
  }
  expected += "    (require-not (regex #\"^/dev/fd/\"))))\n";
  EXPECT_EQ(*profile, expected);
  EXPECT_EQ(terminal_sandbox_profile("/w/app", "/t/scratch", "/h", std::nullopt)->find("/dev/pts/3"), std::string::npos);
  EXPECT_EQ(terminal_sandbox_profile("/w/a\"pp", "/t", "/h", std::nullopt).error().message,
            "a sandbox path cannot be expressed safely");

  // A denied folder outside home; what lies in it of the folder and the scratch stays readable.
  const std::vector<fs::path> denied = {"/run/user/1000"};
  const std::string with_runtime = *terminal_sandbox_profile("/w/app", "/run/user/1000/q/s", "/h", std::nullopt, denied);
  EXPECT_NE(with_runtime.find("  (subpath \"/h/Library/Keychains\")\n"), std::string::npos);
  EXPECT_NE(with_runtime.find("  (subpath \"/run/user/1000\")\n)\n(allow file-read* (subpath \"/run/user/1000/q/s\"))\n"
                              "(deny file-write*\n"),
            std::string::npos)
      << with_runtime;
  EXPECT_EQ(with_runtime.find("(allow file-read* (subpath \"/w/app\"))"), std::string::npos);

  // The protected roots: the engine's credential and browser roots in its order, not the person's
  // documents, then the keychains.
  const std::vector<std::string_view> roots = terminal_protected_roots();
  ASSERT_GE(roots.size(), 30U);
  EXPECT_EQ(roots[0], ".ssh");
  EXPECT_EQ(roots[14], ".mozilla");
  EXPECT_EQ(roots[15], "Library/Application Support/Google/Chrome");
  EXPECT_EQ(roots[28], "Library/Messages");
  for (const char* readable : {"Documents", "Desktop", "Downloads", "Pictures"}) {
    EXPECT_EQ(std::ranges::find(roots, readable), roots.end()) << readable;
  }
  EXPECT_NE(std::ranges::find(roots, "Library/Keychains"), roots.end());
}

TEST(TerminalProfile, TheRuntimeFolderIsDenied) {
#if defined(__linux__)
  EXPECT_EQ(terminal_denied_folders({{"XDG_RUNTIME_DIR", "/run/user/1000"}}), std::vector<fs::path>{"/run/user/1000"});
  const std::vector<fs::path> own = {fs::path("/run/user") / std::to_string(::getuid())};
  EXPECT_EQ(terminal_denied_folders({}), own);
  EXPECT_EQ(terminal_denied_folders({{"XDG_RUNTIME_DIR", "relative"}}), own);
  EXPECT_EQ(terminal_denied_folders({{"XDG_RUNTIME_DIR", "/run/../tmp"}}), own);
#else
  EXPECT_TRUE(terminal_denied_folders({{"XDG_RUNTIME_DIR", "/run/user/1000"}}).empty());
#endif
}

TEST(ContainerForm, GrantsAndArguments) {
  auto terminal = build_container_launch(ContainerRequest{
      .folder = "/w/app",
      .scratch = "/t/s",
      .home = "/h",
      .program = "/h/.local/bin/zsh",
      .launcher = "/opt/quorvel/quorvel-desktop",
      .command = "make test",
      .agent = false,
  });
  ASSERT_TRUE(terminal) << terminal.error().message;
  EXPECT_EQ(terminal->grants, (std::vector<providers::Grant>{{"/w/app", true}, {"/t/s", true}, {"/h/.local/bin", false}}));
  EXPECT_THAT(terminal->args, ElementsAre("/d", "/s", "/c"));
  EXPECT_EQ(terminal->raw, "\"make test\"");
  EXPECT_EQ(terminal->program, "/h/.local/bin/zsh");
  EXPECT_TRUE(terminal->console);
  EXPECT_TRUE(terminal->network);
  const std::array<std::string, 2> named = {"terminal", "/w/app"};
  EXPECT_EQ(terminal->container, providers::container_name(named));

  auto agent = build_container_launch(ContainerRequest{
      .folder = "/w/app", .scratch = "/t/s", .home = "/h", .program = "/bin/sh", .launcher = "/h/apps/q", .command = {}, .agent = true});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->grants, (std::vector<providers::Grant>{{"/w/app", true}, {"/t/s", true}, {"/h/apps", false}}));
  EXPECT_TRUE(agent->args.empty());
  EXPECT_EQ(agent->raw, std::nullopt);
  EXPECT_FALSE(agent->console);
  EXPECT_FALSE(agent->network);
  const std::array<std::string, 2> agent_named = {"agent", "/w/app"};
  EXPECT_EQ(agent->container, providers::container_name(agent_named));
  EXPECT_TRUE(providers::encode_container_launch(*agent));

  const struct {
    ContainerRequest request;
    std::string_view message;
  } refused[] = {
      {{.folder = "/h", .scratch = "/t", .home = "/h", .program = "/bin/sh", .launcher = "/q/x"}, kCannotConfine},
      {{.folder = "/", .scratch = "/t", .home = "/h", .program = "/bin/sh", .launcher = "/q/x"}, kCannotConfine},
      {{.folder = "/w/../x", .scratch = "/t", .home = "/h", .program = "/bin/sh", .launcher = "/q/x"}, kCannotConfine},
      {{.folder = "w", .scratch = "/t", .home = "/h", .program = "/bin/sh", .launcher = "/q/x"}, kCannotConfine},
      {{.folder = "/w", .scratch = "/h/t/..", .home = "/h", .program = "/bin/sh", .launcher = "/q/x"}, kCannotConfine},
      {{.folder = "/w/\xFF", .scratch = "/t", .home = "/h", .program = "/bin/sh", .launcher = "/q/x"},
       "a launch path or argument is not Unicode"},
      {{.folder = "/w", .scratch = "/t", .home = "/h", .program = "sh", .launcher = "/q/x"}, "a binary has no folder"},
  };
  for (const auto& c : refused) {
    auto built = build_container_launch(c.request);
    ASSERT_FALSE(built) << c.request.folder;
    EXPECT_EQ(built.error().kind, base::ErrorKind::Sandbox);
    EXPECT_EQ(built.error().message, c.message) << c.request.folder << " " << c.request.home;
  }
}

}  // namespace
}  // namespace quorvel::workspace
