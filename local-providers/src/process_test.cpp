/*
 * Checks how a launch becomes confinement rules, a command line and a child environment, mostly by
 * comparing plain data. The first tests feed hand-built ProviderLaunch values to the profile
 * writer and to provider_command, whose result depends on the launch mode. The later ones go one
 * step back and build the launch from a ProviderHost, where the captured environment, the proxy
 * setting, the catalogue and the folders on disk decide the outcome. Those tests share a fixture
 * with a fresh temporary base folder, and any folders or links they need must exist before the
 * launch is built, because paths are resolved at that point.
 */
#include "process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "host.hpp"
#include "launch.hpp"

namespace quorvel::providers {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Clears the home variable that new_cli_entry may have set, so a test names one itself where the
// variable matters.
ProviderEntry cli(std::string id, ProviderDriver driver, std::vector<std::string> config_folders) {
  ProviderEntry e = new_cli_entry(id, id + " CLI", std::move(driver), id, std::move(config_folders));
  e.home_variable.reset();
  return e;
}

// Replaces the whole catalogue with an immutable list. Later changes to a test's local entries do
// not reach the host.
void set_catalogue(ProviderHost& host, std::vector<ProviderEntry> entries) {
  host.catalogue = std::make_shared<const std::vector<ProviderEntry>>(std::move(entries));
}

// The whole text is compared, so rule order, indentation and the final newline all count. The own
// folder with a space shows that quoting alone is enough for it.
TEST(ProviderSandboxProfile, FixedLaunchIsByteExact) {
  const ProviderLaunch launch{
      .program = "/usr/bin/agent",
      .args = {"run"},
      .env = {},
      .cwd = "/t/quorvel-turn-Ab12Cd",
      .home = "/home/p",
      .scratch = "/t/quorvel-turn-Ab12Cd",
      .own_folders = {"/home/p/.codex", "/home/p/alt home"},
      .denied_folders = {"/home/p/.claude", "/var/lib/quorvel"},
  };
  // These paths come from the launch's home, not from its folder lists. They stand ahead of the
  // launch's own denied folders in the same rule.
  std::string expected = R"((version 1)
(allow default)
(deny file-read* file-write*
  (subpath "/home/p/.ssh")
  (subpath "/home/p/.aws")
  (subpath "/home/p/.gnupg")
  (subpath "/home/p/.kube")
  (subpath "/home/p/.docker")
  (subpath "/home/p/.netrc")
  (subpath "/home/p/.git-credentials")
  (subpath "/home/p/.npmrc")
  (subpath "/home/p/.pypirc")
  (subpath "/home/p/.azure")
  (subpath "/home/p/.password-store")
  (subpath "/home/p/.config/gh")
  (subpath "/home/p/.config/gcloud")
  (subpath "/home/p/.config/glab-cli")
  (subpath "/home/p/.mozilla")
  (subpath "/home/p/Library/Application Support/Google/Chrome")
  (subpath "/home/p/Library/Application Support/Chromium")
  (subpath "/home/p/Library/Application Support/BraveSoftware")
  (subpath "/home/p/Library/Application Support/Microsoft Edge")
  (subpath "/home/p/Library/Application Support/Arc")
  (subpath "/home/p/Library/Application Support/Vivaldi")
  (subpath "/home/p/Library/Application Support/Yandex")
  (subpath "/home/p/Library/Application Support/com.operasoftware.Opera")
  (subpath "/home/p/Library/Application Support/Firefox")
  (subpath "/home/p/Library/Safari")
  (subpath "/home/p/Library/Cookies")
  (subpath "/home/p/Library/Containers/com.apple.Safari")
  (subpath "/home/p/Library/Mail")
  (subpath "/home/p/Library/Messages")
  (subpath "/home/p/Documents")
  (subpath "/home/p/Desktop")
  (subpath "/home/p/Downloads")
  (subpath "/home/p/Pictures")
)";
#if defined(__linux__)
  // The Linux additions sit between the common list and the denied folders, so the expected text
  // has to be put together in three pieces.
  expected += R"(  (subpath "/home/p/.config/google-chrome")
  (subpath "/home/p/.config/chromium")
  (subpath "/home/p/.config/BraveSoftware")
  (subpath "/home/p/.config/microsoft-edge")
  (subpath "/home/p/.config/vivaldi")
  (subpath "/home/p/.config/yandex-browser")
  (subpath "/home/p/.config/opera")
  (subpath "/home/p/snap/firefox")
  (subpath "/home/p/.thunderbird")
  (subpath "/home/p/.local/share/evolution")
)";
#endif
  // The delimiter P is needed because the regex line contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early. The second rule denies writes everywhere
  // except in the scratch folder, the own folders and a few devices.
  expected += R"P(  (subpath "/home/p/.claude")
  (subpath "/var/lib/quorvel")
)
(deny file-write*
  (require-all
    (require-not (subpath "/t/quorvel-turn-Ab12Cd"))
    (require-not (subpath "/home/p/.codex"))
    (require-not (subpath "/home/p/alt home"))
    (require-not (literal "/dev/null"))
    (require-not (literal "/dev/zero"))
    (require-not (literal "/dev/dtracehelper"))
    (require-not (regex #"^/dev/(tty|fd/)"))))
)P";
  EXPECT_EQ(provider_sandbox_profile(launch), expected);

  // The profile travels as one argument after -p, followed by the program and its arguments.
  // Direct mode adds nothing around them.
  auto command = provider_command(launch, SandboxExecMode{"/opt/tool"});
  ASSERT_TRUE(command.has_value());
  EXPECT_THAT(*command, ElementsAre("/opt/tool", "-p", expected, "/usr/bin/agent", "run"));
  EXPECT_THAT(provider_command(launch, DirectMode{}).value(), ElementsAre("/usr/bin/agent", "run"));
}

// The session's services (bus, user service manager, keyring, agents) would run or sign
// anything outside the sandbox; the run's own folders inside them stay usable.
TEST(ProviderSandboxProfile, ServicePathsAreKeptOutButForTheRunsFolders) {
  // The scratch folder /run/user/7/q/s lies inside the denied /run/user/7, so that rule has to
  // exempt it. The same exemptions are repeated for the agent socket, although neither folder lies
  // below it.
  const ProviderLaunch launch{.program = "/usr/bin/agent", .home = "/home/p", .scratch = "/run/user/7/q/s",
                              .own_folders = {"/home/p/.codex"},
                              .service_paths = {"/run/user/7", "/tmp/ssh-Xy/agent.9"}};
  auto profile = provider_sandbox_profile(launch);
  ASSERT_TRUE(profile.has_value());
  // Matching the end of the text also fixes the position: the service rules follow the general
  // write rule, one block for each path, in the order given.
  EXPECT_THAT(*profile, ::testing::EndsWith(R"P(    (require-not (regex #"^/dev/(tty|fd/)"))))
(deny file-read* file-write*
  (require-all
    (subpath "/run/user/7")
    (require-not (subpath "/run/user/7/q/s"))
    (require-not (subpath "/home/p/.codex"))))
(deny file-read* file-write*
  (require-all
    (subpath "/tmp/ssh-Xy/agent.9")
    (require-not (subpath "/run/user/7/q/s"))
    (require-not (subpath "/home/p/.codex"))))
)P"));
}

TEST(ProviderSandboxProfile, FolderThatCannotBeQuotedStartsNothing) {
  // A quote would end the quoted path, a backslash would start an escape and a newline would break
  // the line. The result must be a refusal, not an escaped form.
  for (std::string bad : {"/t/a\"b", "/t/new\nline", "/t/back\\slash"}) {
    ProviderHost host;
    host.launch_mode = SandboxExecMode{"/bin/true"};
    // The program and the wrapper are both /bin/true, which keeps a missing executable from being
    // the reason for the refusal.
    ProviderLaunch launch{.program = "/bin/true", .cwd = "/", .home = "/home/p", .scratch = "/t/s"};
    launch.own_folders = {bad};
    auto started = spawn_provider_process(launch, host);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), base::engine_error_new(base::ErrorKind::Sandbox,
                                                      "a sandbox path cannot be expressed safely"));
    // The own folders are emptied first, so the second refusal can come from the scratch path
    // alone.
    launch.own_folders.clear();
    launch.scratch = bad;
    EXPECT_FALSE(provider_sandbox_profile(launch).has_value());
  }
}

TEST(ProviderCommand, ContainerLauncherGetsTheConfinedFolders) {
  // The program lies outside the scratch and own folders, so its folder needs a grant of its own.
  const ProviderLaunch launch{.program = "/home/p/tools/bin/agent", .args = {"acp", "--x"}, .cwd = "/t/s",
                              .home = "/home/p", .scratch = "/t/s", .own_folders = {"/home/p/.agent"},
                              .denied_folders = {"/home/p/.claude"}};
  auto command = provider_command(launch, ContainerMode{"/opt/q/launcher"});
  ASSERT_TRUE(command.has_value()) << command.error().message;
  // The launcher gets a fixed flag and a single encoded argument, however many arguments the
  // program has. Here "acp" and "--x" travel inside the description.
  ASSERT_EQ(command->size(), 3U);
  EXPECT_EQ((*command)[0], "/opt/q/launcher");
  EXPECT_EQ((*command)[1], "--quorvel-sandbox");
  // Decoding the argument and reading it back compares its meaning, so the test does not depend on
  // the JSON's spelling.
  const auto json = base::base64url_decode((*command)[2]);
  ASSERT_TRUE(json.has_value());
  auto description = read_container_launch(std::string(json->begin(), json->end()));
  ASSERT_TRUE(description.has_value());
  const std::vector<std::string> own = {"/home/p/.agent"};
  // The grants list the scratch folder, then the own folders, both with true, and last the folder
  // holding the program with false. The denied folder does not appear in the description, and the
  // container's name is derived from the own folders.
  EXPECT_EQ(*description, (ContainerLaunch{
                              .container = container_name(own),
                              .grants = {{"/t/s", true}, {"/home/p/.agent", true}, {"/home/p/tools/bin", false}},
                              .program = "/home/p/tools/bin/agent",
                              .args = {"acp", "--x"},
                          }));

  // The rows cover a program without a parent folder, a scratch folder under Documents, an own
  // folder under OneDrive, a denied folder inside a granted one, and a path that is not UTF-8. In
  // the fourth row, granting /t/s would open /t/s/inner as well, so the launch is refused.
  const struct {
    ProviderLaunch launch;
    std::string message;
  } refused[] = {
      {{.program = "agent", .home = "/home/p", .scratch = "/t/s"}, "a binary has no folder"},
      {{.program = "/usr/bin/agent", .home = "/home/p", .scratch = "/home/p/Documents/s"},
       "a folder the provider needs cannot be confined safely"},
      {{.program = "/usr/bin/agent", .home = "/home/p", .scratch = "/t/s", .own_folders = {"/home/p/OneDrive/x"}},
       "a folder the provider needs cannot be confined safely"},
      {{.program = "/usr/bin/agent", .home = "/home/p", .scratch = "/t/s", .denied_folders = {"/t/s/inner"}},
       "a folder the provider needs cannot be confined safely"},
      {{.program = "/usr/bin/a\xff", .home = "/home/p", .scratch = "/t/s"}, "a launch path or argument is not Unicode"},
  };
  for (const auto& c : refused) {
    auto result = provider_command(c.launch, ContainerMode{"/opt/q/launcher"});
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().kind, base::ErrorKind::Sandbox);
  }
}

// Holds a host whose home, data folder and search path are set but whose environment and catalogue
// are left to the tests. The home and data folders are just names here: a test that needs them on
// disk creates them.
class LaunchEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "qv-launch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Expected folders are compared as resolved paths, so the base must not contain a link itself.
    base_ = stdfs::canonical(pattern).string();
    host_.home = base_ + "/home";
    host_.data_folder = base_ + "/data";
    host_.search_path = "/opt/agents/bin:/usr/bin:/bin";
  }
  void TearDown() override { stdfs::remove_all(base_); }

  std::string base_;
  ProviderHost host_;
};

TEST_F(LaunchEnvTest, EnvironmentHoldsExactlyTheAllowedNames) {
  // Mixes names to keep, names to drop and names to replace. The lower-case lc_all and http_proxy
  // are kept in their own spelling, while both PATH spellings, TMPDIR and NO_COLOR give way to
  // values set by the launch.
  host_.environment = {
      {"PATH", "/usr/bin"},       {"Path", "/mixed"},          {"HOME", "/home/p"},
      {"LANG", "C.UTF-8"},        {"TERM", "xterm"},           {"SHELL", "/bin/bash"},
      {"USER", "p"},              {"AWS_ACCESS_KEY_ID", "a"},  {"OPENAI_API_KEY", "k"},
      {"GITHUB_TOKEN", "t"},      {"DISPLAY", ":0"},           {"no_proxy", "captured"},
      {"http_proxy", "http://captured:1"}, {"TMPDIR", "/tmp"}, {"NO_COLOR", "0"},
      {"lc_all", "C"},            {"L\xff", "x"},              {"CODEX_HOME", "/home/p/.codex-alt"},
      {"MY_SECRET", "s"},         {"SSH_AUTH_SOCK", "/run/a"},
  };
  ProviderEntry codex = cli("codex", driver::Codex{}, {".codex"});
  codex.home_variable = "CODEX_HOME";
  // The profile is a copy of the same provider that differs in its id and in having a home folder
  // of its own.
  ProviderEntry profile = codex;
  profile.id = "codex@1";
  profile.home_override = base_ + "/profiles/codex-1";
  const std::string scratch = base_ + "/scratch";

  {
    auto launch = build_provider_launch_env(host_, codex, "/usr/bin/codex", {"a"}, scratch, {});
    ASSERT_TRUE(launch.has_value());
    // Order is part of the check: captured variables keep their order, and the launch's own values
    // follow. HOME stays the captured /home/p even though the host's home is a different folder.
    EXPECT_THAT(launch->env,
                ElementsAre(Pair("HOME", "/home/p"), Pair("LANG", "C.UTF-8"), Pair("TERM", "xterm"),
                            Pair("SHELL", "/bin/bash"), Pair("USER", "p"), Pair("no_proxy", "captured"),
                            Pair("http_proxy", "http://captured:1"), Pair("lc_all", "C"),
                            Pair("CODEX_HOME", "/home/p/.codex-alt"), Pair("TMPDIR", scratch), Pair("TMP", scratch),
                            Pair("TEMP", scratch), Pair("NO_COLOR", "1"), Pair("PATH", host_.search_path)));
    EXPECT_EQ(launch->program, "/usr/bin/codex");
    EXPECT_THAT(launch->args, ElementsAre("a"));
    EXPECT_EQ(launch->cwd, scratch);
    EXPECT_EQ(launch->scratch, scratch);
    EXPECT_EQ(launch->home, host_.home);
#if defined(__linux__)
    // SSH_AUTH_SOCK is not passed to the child, but its path is listed as a service path to keep
    // out, next to the user's runtime folder.
    EXPECT_THAT(launch->service_paths,
                ::testing::UnorderedElementsAre("/run/a", "/run/user/" + std::to_string(::getuid())));
#endif
  }
  {
    // With a custom proxy set, the captured no_proxy and http_proxy disappear and the first URL,
    // the one with the login, fills the three proxy variables.
    store_proxy_setting(host_, ProxySetting{CustomProxy{"http://u:pw@proxy:3128", "http://proxy:3128"}});
    auto launch = build_provider_launch_env(host_, profile, "/usr/bin/codex", {}, scratch, {{"term", "dumb"}});
    ASSERT_TRUE(launch.has_value());
    // The extra variable "term" removes the captured TERM despite the different case and goes
    // last. CODEX_HOME now holds the profile's folder, not the captured value.
    EXPECT_THAT(launch->env,
                ElementsAre(Pair("HOME", "/home/p"), Pair("LANG", "C.UTF-8"), Pair("SHELL", "/bin/bash"),
                            Pair("USER", "p"), Pair("lc_all", "C"), Pair("TMPDIR", scratch), Pair("TMP", scratch),
                            Pair("TEMP", scratch), Pair("NO_COLOR", "1"), Pair("PATH", host_.search_path),
                            Pair("HTTPS_PROXY", "http://u:pw@proxy:3128"), Pair("HTTP_PROXY", "http://u:pw@proxy:3128"),
                            Pair("ALL_PROXY", "http://u:pw@proxy:3128"), Pair("NO_PROXY", "localhost,127.0.0.1,::1"),
                            Pair("CODEX_HOME", profile.home_override.value()), Pair("term", "dumb")));
    // The default .codex folder stays an own folder beside the profile's one. The captured
    // /home/p/.codex-alt is absent because the override takes its place.
    EXPECT_EQ(launch->own_folders, (std::vector<std::string>{host_.home + "/.codex", *profile.home_override}));
  }
  {
    const auto error = base::engine_error_new(base::ErrorKind::Unavailable, "the saved proxy setting is invalid");
    // A stored error stops the build and is handed back as it is, so a launch does not go ahead
    // without its proxy.
    store_proxy_setting(host_, error);
    auto launch = build_provider_launch_env(host_, codex, "/usr/bin/codex", {}, scratch, {});
    ASSERT_FALSE(launch.has_value());
    EXPECT_EQ(launch.error(), error);
  }
}

TEST_F(LaunchEnvTest, OwnAndDeniedFolders) {
  // The links must be in place before any lookup. Here .claude leads to .shared, and the data
  // folder leads to real-data.
  stdfs::create_directories(host_.home + "/.shared");
  stdfs::create_directories(base_ + "/real-data");
  stdfs::create_symlink(base_ + "/real-data", host_.data_folder);  // canonical form is what is denied
  stdfs::create_symlink(host_.home + "/.shared", host_.home + "/.claude");
  // The names differ just in case and the order decides: the first match wins, even when its value
  // cannot be used.
  host_.environment = {{"codex_home", "relative/not/used"}, {"Codex_Home", base_ + "/alt"},
                       {"CODEX_HOME", base_ + "/later"}};

  ProviderEntry codex = cli("codex", driver::Codex{}, {".codex"});
  codex.home_variable = "CODEX_HOME";
  // Its .claude folder is a link to .shared, so both names resolve to one path. The needed list
  // keeps that duplicate.
  ProviderEntry claude = cli("claude", driver::Claude{}, {".claude", ".shared"});
  ProviderEntry agy = cli("agy", driver::Antigravity{}, {".gemini", ".shared"});
  set_catalogue(host_, {codex, claude, agy});
  const std::string data = base_ + "/real-data";
  const std::string home = host_.home;

  // The first match is a relative path: no own home from the environment.
  EXPECT_EQ(provider_needed_folders(host_, codex), (std::vector<std::string>{home + "/.codex"}));
  // Removing the relative entry makes Codex_Home the first match, which gives /alt. The later
  // CODEX_HOME with /later still has no effect.
  host_.environment.erase(host_.environment.begin());
  EXPECT_EQ(provider_needed_folders(host_, codex), (std::vector<std::string>{home + "/.codex", base_ + "/alt"}));
  // Links resolved where the folder exists.
  EXPECT_EQ(provider_needed_folders(host_, claude), (std::vector<std::string>{home + "/.shared", home + "/.shared"}));

  auto for_codex = build_provider_launch_env(host_, codex, "/bin/true", {}, base_ + "/s", {});
  ASSERT_TRUE(for_codex.has_value());
  // The denied list is sorted and free of duplicates. It holds both the link .claude and its
  // target .shared, while agy-home, which does not exist, keeps its unresolved spelling. The
  // folders codex needs, .codex and /alt, are left out.
  EXPECT_EQ(for_codex->denied_folders,
            (std::vector<std::string>{host_.data_folder + "/agy-home", home + "/.claude", home + "/.gemini",
                                      home + "/.shared", data}));

  // Antigravity keeps the data folder readable, and its shared folder is its own.
  auto for_agy = build_provider_launch_env(host_, agy, "/bin/true", {}, base_ + "/s", {});
  ASSERT_TRUE(for_agy.has_value());
  EXPECT_EQ(for_agy->own_folders,
            (std::vector<std::string>{home + "/.gemini", home + "/.shared", host_.data_folder + "/agy-home"}));
  // The target .shared is missing because this provider owns it, yet the .claude link to it stays
  // denied. The data folder is missing too, since agy-home lies inside it.
  EXPECT_EQ(for_agy->denied_folders, (std::vector<std::string>{base_ + "/alt", home + "/.claude", home + "/.codex"}));
}

TEST_F(LaunchEnvTest, RequireBinaryNamesTheProvider) {
  ProviderEntry entry = cli("ghost", driver::Claude{}, {});
  // The title differs from both the id and the binary name, which shows that the message is built
  // from the title.
  entry.title = "Ghost CLI";
  entry.binary = "quorvel-no-such-program";
  EXPECT_EQ(require_provider_binary(host_, entry).error(),
            base::engine_error_new(base::ErrorKind::Unavailable, "Ghost CLI is not installed"));
  entry.binary = "sh";
  // With the fixture's longer search path, /usr/bin/sh could be found first. A single folder makes
  // the expected path certain.
  host_.search_path = "/bin";
  EXPECT_EQ(require_provider_binary(host_, entry), "/bin/sh");
}

}  // namespace
}  // namespace quorvel::providers
