/*
 * Checks how the provider catalogue is assembled and read: version parsing, the built-in entries,
 * the settings and preferences laid over them, program lookup and loopback addresses. The
 * catalogue tests fill a ProviderHost, call build_provider_catalogue and then read the published
 * list back, so they judge the finished result and not a step inside the build. Expected entries
 * come from small helpers here instead of the engine's own constructors, so a mistake in those
 * cannot hide itself. The BinarySearch fixture works on real files in a temporary folder.
 */
#include "engine/catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace quorvel::providers {
namespace {

TEST(CliVersions, FirstDottedTripleOfTheText) {
  // A run is passed over as a whole when it fails: 99999999999 does not fit 32 bits, so the next
  // run gives 2.0.0, while 4294967295 is the largest number that fits. In "v1.2-beta.3.4.5" the
  // run "1.2" has two numbers, and ".3.4.5" then gives 3.4.5 because its empty first piece is
  // dropped.
  const std::pair<std::string_view, std::optional<CliVersion>> cases[] = {
      {"codex-cli 0.46.0", CliVersion{0, 46, 0}},
      {"1.2.3.4", CliVersion{1, 2, 3}},
      {"1.2..3", CliVersion{1, 2, 3}},
      {".1.2.3.", CliVersion{1, 2, 3}},
      {"2.10", std::nullopt},
      {"2025 1.0.7", CliVersion{1, 0, 7}},
      {"99999999999.1.1 2.0.0", CliVersion{2, 0, 0}},
      {"4294967295.0.1", CliVersion{4294967295U, 0, 1}},
      {"v1.2-beta.3.4.5", CliVersion{3, 4, 5}},
      {"", std::nullopt},
      {"no version", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_cli_version(text), version) << text;
  EXPECT_EQ(format_version(CliVersion{1, 10, 0}), "1.10.0");
  EXPECT_LT((CliVersion{1, 5, 0}), (CliVersion{1, 5, 1}));
  // The parts compare as numbers: as text, "1.10.0" would sort before "1.5.1".
  EXPECT_LT((CliVersion{1, 5, 1}), (CliVersion{1, 10, 0}));
}

// Whole built-in entries: every field, so a value missing from one entry or leaking into
// another (a login command, models, a balance path, a minimum version, ACP arguments) shows.
ProviderEntry program(std::string id, std::string title, ProviderKind kind, ProviderDriver driver, std::string binary,
                      std::vector<std::string> config_folders) {
  // Fields not set here keep their defaults, so the comparison also demands that the engine leaves
  // them empty and the origin BuiltIn.
  ProviderEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.kind = kind;
  e.driver = std::move(driver);
  e.binary = std::move(binary);
  e.config_folders = std::move(config_folders);
  return e;
}

ProviderEntry endpoint(std::string id, std::string title, ProviderKind kind, std::string base) {
  ProviderEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.kind = kind;
  // The key requirement follows from the kind: true for ApiKey, false for LocalModel.
  e.driver = driver::OpenAiCompatible{std::move(base), kind == ProviderKind::ApiKey};
  return e;
}

// Takes the entry by value and returns the changed copy, so an entry with extra fields can be
// written inline in the expected array.
template <class F>
ProviderEntry with(ProviderEntry e, F change) {
  change(e);
  return e;
}

TEST(Catalogue, FifteenBuiltInsInOrder) {
  using K = ProviderKind;
  using Args = std::vector<std::string>;
  // The position counts: each row is compared with the catalogue entry at the same index, and the
  // next test relies on these indexes too.
  const ProviderEntry expected[] = {
      with(program("antigravity", "Antigravity", K::Subscription, driver::Antigravity{}, "agy", {}),
           [](ProviderEntry& e) { e.minimum_version = CliVersion{1, 5, 1}; }),
      with(program("codex", "Codex", K::Subscription, driver::Codex{}, "codex", {".codex"}),
           [](ProviderEntry& e) {
             e.models = {"gpt-5.5", "gpt-5.5-codex"};
             e.home_variable = "CODEX_HOME";
           }),
      with(program("claude", "Claude Code", K::Subscription, driver::Claude{}, "claude", {".claude", ".claude.json"}),
           [](ProviderEntry& e) {
             e.models = {"sonnet", "opus", "haiku"};
             e.home_variable = "CLAUDE_CONFIG_DIR";
             e.login_command = "claude auth login";
           }),
      program("acp:gemini", "Gemini CLI", K::Acp, driver::Acp{Args{"--acp"}}, "gemini", {".gemini"}),
      program("acp:opencode", "OpenCode", K::Acp, driver::Acp{Args{"acp"}}, "opencode",
              {".config/opencode", ".local/share/opencode"}),
      program("acp:kiro", "Kiro", K::Acp, driver::Acp{Args{"acp", "--agent-engine=v3", "--auth-method=cli"}},
              "kiro-cli", {".kiro", "Library/Application Support/kiro-cli"}),
      with(program("acp:kimi", "Kimi Code", K::Acp, driver::Acp{Args{"acp"}}, "kimi", {".kimi"}),
           [](ProviderEntry& e) {
             e.home_variable = "KIMI_SHARE_DIR";
             e.login_command = "kimi login";
           }),
      endpoint("byok:openrouter", "OpenRouter", K::ApiKey, "https://openrouter.ai/api/v1"),
      endpoint("byok:openai", "OpenAI", K::ApiKey, "https://api.openai.com/v1"),
      endpoint("byok:anthropic", "Anthropic", K::ApiKey, "https://api.anthropic.com/v1"),
      endpoint("byok:google", "Google AI", K::ApiKey, "https://generativelanguage.googleapis.com/v1beta/openai"),
      with(endpoint("byok:moonshot", "Moonshot", K::ApiKey, "https://api.moonshot.ai/v1"),
           [](ProviderEntry& e) { e.balance_path = "users/me/balance"; }),
      endpoint("local:ollama", "Ollama", K::LocalModel, "http://127.0.0.1:11434/v1"),
      endpoint("local:lmstudio", "LM Studio", K::LocalModel, "http://127.0.0.1:1234/v1"),
      endpoint("local:mlx", "MLX", K::LocalModel, "http://127.0.0.1:8080/v1"),
  };
  ProviderHost host;
  build_provider_catalogue(host, {});
  const Catalogue list = read_provider_catalogue(host);
  // Stops the test on a size mismatch; otherwise the loop could read past the end of the expected
  // array.
  ASSERT_EQ(list->size(), std::size(expected));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const ProviderEntry& e = (*list)[i];
    const ProviderEntry& x = expected[i];
    SCOPED_TRACE(x.id);
    // Field by field for a readable failure, then the whole entry for anything else.
    EXPECT_EQ(e.id, x.id);
    EXPECT_EQ(e.title, x.title);
    EXPECT_EQ(e.models, x.models);
    EXPECT_EQ(e.config_folders, x.config_folders);
    EXPECT_EQ(e.binary, x.binary);
    EXPECT_EQ(e.home_override, x.home_override);
    EXPECT_EQ(e.minimum_version, x.minimum_version);
    EXPECT_EQ(e.home_variable, x.home_variable);
    EXPECT_EQ(e.login_command, x.login_command);
    EXPECT_EQ(e.balance_path, x.balance_path);
    EXPECT_EQ(e.origin, x.origin);
    EXPECT_EQ(e.kind, x.kind);
    // The index shows a wrong driver type first. The blocks below read the driver's fields only
    // when both sides hold the same alternative, since std::get throws on a different one.
    EXPECT_EQ(e.driver.index(), x.driver.index());
    if (const auto* acp = std::get_if<driver::Acp>(&x.driver); acp && std::get_if<driver::Acp>(&e.driver)) {
      EXPECT_EQ(std::get<driver::Acp>(e.driver).args, acp->args);
    }
    if (const auto* oai = std::get_if<driver::OpenAiCompatible>(&x.driver);
        oai && std::get_if<driver::OpenAiCompatible>(&e.driver)) {
      EXPECT_EQ(std::get<driver::OpenAiCompatible>(e.driver).base, oai->base);
      EXPECT_EQ(std::get<driver::OpenAiCompatible>(e.driver).needs_key, oai->needs_key);
    }
    EXPECT_TRUE(e == x);
  }
}

TEST(Catalogue, SettingsAndPreferencesApplyInOrder) {
  ProviderHost host;
  host.data_folder = "/home/p/.local/share/quorvel";
  host.settings.acp_agents = {{"my-agent", "My Agent", "my-agent-bin", {"--stdio"}}};
  // The keys are full catalogue ids, so the agent "my-agent" is addressed as
  // "acp:custom:my-agent".
  host.settings.binaries = {{"acp:custom:my-agent", "/opt/agent"}, {"local:ollama", "/opt/ollama"},
                            {"codex", "/opt/codex"}};
  // An endpoint override applies to the local model and is ignored for byok:openai, which keeps
  // its public address.
  host.settings.local_endpoints = {{"local:mlx", "http://localhost:9000/v1"}, {"byok:openai", "http://127.0.0.1:1/v1"}};
  Preferences prefs;
  prefs.servers = {{"custom:1", "Home box", "http://[::1]:8000/v1"}, {"custom:2", "Hosted", "https://llm.example/v1"}};
  // Three of the six profiles survive. Gemini and Antigravity have neither an API key kind nor a
  // home variable, and custom:1 is not a built-in provider.
  prefs.profiles = {{"claude@1", "claude", "Work"},          {"byok:openai@2", "byok:openai", "Team"},
                    {"codex@3", "codex", "Side"},            {"acp:gemini@1", "acp:gemini", "No"},
                    {"antigravity@1", "antigravity", "No"}, {"custom:1@1", "custom:1", "No"}};
  build_provider_catalogue(host, prefs);
  const Catalogue list = read_provider_catalogue(host);
  const auto& l = *list;
  // Fifteen built-ins at 0 to 14, the agent at 15, two servers at 16 and 17, then three profiles
  // at 18 to 20.
  ASSERT_EQ(l.size(), 15u + 1 + 2 + 3);

  const ProviderEntry& agent = l[15];
  EXPECT_EQ(agent.id, "acp:custom:my-agent");
  EXPECT_EQ(agent.kind, ProviderKind::Acp);
  EXPECT_EQ(agent.origin, ProviderOrigin::BuiltIn);
  EXPECT_EQ(agent.binary, "/opt/agent");
  EXPECT_EQ(std::get<driver::Acp>(agent.driver).args, std::vector<std::string>{"--stdio"});

  EXPECT_EQ(l[1].binary, "/opt/codex");
  EXPECT_FALSE(l[12].binary.has_value());  // an endpoint takes no program
  EXPECT_EQ(std::get<driver::OpenAiCompatible>(l[14].driver).base, "http://localhost:9000/v1");
  EXPECT_EQ(std::get<driver::OpenAiCompatible>(l[8].driver).base, "https://api.openai.com/v1");

  // The server's address decides its kind: http on [::1] becomes a local model without a required
  // key, while the https host becomes an ApiKey provider that needs one.
  EXPECT_EQ(l[16].kind, ProviderKind::LocalModel);
  EXPECT_EQ(l[16].origin, ProviderOrigin::Server);
  EXPECT_FALSE(std::get<driver::OpenAiCompatible>(l[16].driver).needs_key);
  EXPECT_EQ(l[17].kind, ProviderKind::ApiKey);
  EXPECT_TRUE(std::get<driver::OpenAiCompatible>(l[17].driver).needs_key);

  const ProviderEntry& work = l[18];
  EXPECT_EQ(work.id, "claude@1");
  EXPECT_EQ(work.title, "Claude Code (Work)");
  // The copy drops the base's config folders and gets a home of its own, built from the profiles
  // folder and the id with "@" turned into "-".
  EXPECT_TRUE(work.config_folders.empty());
  EXPECT_EQ(work.home_override, "/home/p/.local/share/quorvel-profiles/claude-1");
  EXPECT_EQ(work.origin, ProviderOrigin::Profile);
  EXPECT_EQ(work.models, l[2].models);
  const ProviderEntry& team = l[19];
  EXPECT_EQ(team.title, "OpenAI (Team)");
  // OpenAI has no home variable, so its profile gets no separate home folder.
  EXPECT_FALSE(team.home_override.has_value());
  EXPECT_EQ(team.kind, ProviderKind::ApiKey);
  EXPECT_EQ(l[20].binary, "/opt/codex");  // a profile copies the overridden program
}

TEST(Catalogue, ReadersKeepTheListTheyTook) {
  ProviderHost host;
  // Before the first build the list is empty, not null, so a reader may dereference it at once.
  EXPECT_TRUE(read_provider_catalogue(host)->empty());
  build_provider_catalogue(host, {});
  const Catalogue before = read_provider_catalogue(host);
  // A second build publishes a new list of 16 entries, while the list taken earlier must still
  // hold its 15.
  build_provider_catalogue(host, Preferences{{{"custom:1", "x", "https://a.example"}}, {}, {}});
  EXPECT_EQ(before->size(), 15u);
  EXPECT_EQ(read_provider_catalogue(host)->size(), 16u);
  EXPECT_EQ(find_provider(host, "custom:1")->title, "x");
  // Ids match case-sensitively: "codex" exists, "Codex" does not.
  EXPECT_EQ(find_provider(host, "Codex").error().message, "unknown provider");
}

TEST(Catalogue, ProfileFolderNames) {
  EXPECT_EQ(profile_folder_name("byok:openai@2"), "byok-openai-2");
  ProviderHost host;
  // The trailing slash must go before the suffix is added; otherwise the result would be a folder
  // inside the data folder instead of its sibling.
  host.data_folder = "/data/app/";
  EXPECT_EQ(profiles_folder_path(host), "/data/app-profiles");
}

// Lays out three search folders: "c" and "a" hold things named codex that must be passed over, and
// "b" holds the program to be found. The process id in the root's name keeps test processes
// running at the same time apart.
class BinarySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("qv-bin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "a");
    std::filesystem::create_directories(root_ / "b");
    std::filesystem::create_directories(root_ / "c" / "codex");  // a folder named like the program
    write_program(root_ / "a" / "codex", 0644);                  // not executable
    write_program(root_ / "b" / "codex", 0755);
    write_program(root_ / "b" / "real", 0700);
    std::filesystem::create_symlink(root_ / "b" / "real", root_ / "a" / "linked");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static void write_program(const std::filesystem::path& p, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the file exists before chmod,
    // which sets the exact mode regardless of the umask.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  [[nodiscard]] std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  std::filesystem::path root_;
};

TEST_F(BinarySearch, FindsTheFirstExecutableAlongTheSearchPath) {
  // The empty and the relative folder come first and hold a program of the name, taken from the
  // working folder: only skipping them finds the right one.
  std::filesystem::create_directories(root_ / "relative");
  write_program(root_ / "relative" / "codex", 0755);
  write_program(root_ / "codex", 0755);
  // The working folder belongs to the whole process, so it is kept here and put back at the end,
  // before TearDown deletes the folder it points to.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  ProviderHost host;
  // Five places are tried in order: the empty and the relative one are skipped, "c" has a
  // directory, "a" a file without an execute bit, and "b" matches.
  host.search_path = ":relative:" + at("c") + ":" + at("a") + ":" + at("b");
  auto entry = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {});
  EXPECT_EQ(resolve_provider_binary(host, entry), at("b/codex"));

  entry.binary = at("a/codex");  // absolute and not executable: no search follows
  EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt);
  entry.binary = "linked";  // a link to an executable file matches
  // The result is the link's own path, not that of its target b/real.
  EXPECT_EQ(resolve_provider_binary(host, entry), at("a/linked"));
  // "b/codex" exists under the working folder, yet a name with a slash that is not absolute is
  // neither searched for nor resolved.
  for (const char* none : {"", "b/codex", "missing"}) {
    entry.binary = none;
    EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt) << none;
  }
  entry.binary.reset();
  EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt);
  entry.binary = "codex";
  host.search_path = ":relative";
  EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt);
  std::filesystem::current_path(previous);
}

TEST(Catalogue, LoopbackHttpUrls) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:8080/v1", true}, {"http://localhost", true},      {"http://[::1]:9/x", true},
      {"HTTP://LOCALHOST:1/", true},      {"https://127.0.0.1", false},    {"http://user@127.0.0.1", false},
      {"http://:pw@127.0.0.1", false},    {"http://127.0.0.2", false},     {"http://0x7f.0.0.1", true},
      {"http://localhost.", false},       {"not a url", false},            {"http://[0:0::1]/", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_loopback_http_url(text), expected) << text;
}

}  // namespace
}  // namespace quorvel::providers
