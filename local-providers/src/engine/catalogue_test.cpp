#include "engine/catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace quorvel::providers {
namespace {

struct Row {
  std::string_view id, title;
  ProviderKind kind;
  std::vector<std::string> config_folders;
  std::optional<std::string> binary, home_variable, base;
};

TEST(Catalogue, FifteenBuiltInsInOrder) {
  using K = ProviderKind;
  const Row rows[] = {
      {"antigravity", "Antigravity", K::Subscription, {}, "agy", {}, {}},
      {"codex", "Codex", K::Subscription, {".codex"}, "codex", "CODEX_HOME", {}},
      {"claude", "Claude Code", K::Subscription, {".claude", ".claude.json"}, "claude", "CLAUDE_CONFIG_DIR", {}},
      {"acp:gemini", "Gemini CLI", K::Acp, {".gemini"}, "gemini", {}, {}},
      {"acp:opencode", "OpenCode", K::Acp, {".config/opencode", ".local/share/opencode"}, "opencode", {}, {}},
      {"acp:kiro", "Kiro", K::Acp, {".kiro", "Library/Application Support/kiro-cli"}, "kiro-cli", {}, {}},
      {"acp:kimi", "Kimi Code", K::Acp, {".kimi"}, "kimi", "KIMI_SHARE_DIR", {}},
      {"byok:openrouter", "OpenRouter", K::ApiKey, {}, {}, {}, "https://openrouter.ai/api/v1"},
      {"byok:openai", "OpenAI", K::ApiKey, {}, {}, {}, "https://api.openai.com/v1"},
      {"byok:anthropic", "Anthropic", K::ApiKey, {}, {}, {}, "https://api.anthropic.com/v1"},
      {"byok:google", "Google AI", K::ApiKey, {}, {}, {}, "https://generativelanguage.googleapis.com/v1beta/openai"},
      {"byok:moonshot", "Moonshot", K::ApiKey, {}, {}, {}, "https://api.moonshot.ai/v1"},
      {"local:ollama", "Ollama", K::LocalModel, {}, {}, {}, "http://127.0.0.1:11434/v1"},
      {"local:lmstudio", "LM Studio", K::LocalModel, {}, {}, {}, "http://127.0.0.1:1234/v1"},
      {"local:mlx", "MLX", K::LocalModel, {}, {}, {}, "http://127.0.0.1:8080/v1"},
  };
  ProviderHost host;
  build_provider_catalogue(host, {});
  const Catalogue list = read_provider_catalogue(host);
  ASSERT_EQ(list->size(), std::size(rows));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const ProviderEntry& e = (*list)[i];
    const Row& r = rows[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.id, r.id);
    EXPECT_EQ(e.title, r.title);
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.origin, ProviderOrigin::BuiltIn);
    EXPECT_EQ(e.config_folders, r.config_folders);
    EXPECT_EQ(e.binary, r.binary);
    EXPECT_EQ(e.home_variable, r.home_variable);
    EXPECT_FALSE(e.home_override.has_value());
    if (const auto* oai = std::get_if<driver::OpenAiCompatible>(&e.driver)) {
      EXPECT_EQ(oai->base, r.base);
      EXPECT_EQ(oai->needs_key, r.kind == K::ApiKey);
    } else {
      EXPECT_FALSE(r.base.has_value());
    }
  }
  const auto& l = *list;
  EXPECT_EQ(l[0].minimum_version, (CliVersion{1, 5, 1}));
  EXPECT_EQ(l[1].models, (std::vector<std::string>{"gpt-5.5", "gpt-5.5-codex"}));
  EXPECT_EQ(l[2].models, (std::vector<std::string>{"sonnet", "opus", "haiku"}));
  EXPECT_EQ(l[2].login_command, "claude auth login");
  EXPECT_EQ(l[6].login_command, "kimi login");
  EXPECT_EQ(std::get<driver::Acp>(l[3].driver).args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(std::get<driver::Acp>(l[5].driver).args,
            (std::vector<std::string>{"acp", "--agent-engine=v3", "--auth-method=cli"}));
  EXPECT_EQ(l[11].balance_path, "users/me/balance");
  EXPECT_TRUE(std::holds_alternative<driver::Antigravity>(l[0].driver));
  EXPECT_TRUE(std::holds_alternative<driver::Codex>(l[1].driver));
  EXPECT_TRUE(std::holds_alternative<driver::Claude>(l[2].driver));
}

TEST(Catalogue, SettingsAndPreferencesApplyInOrder) {
  ProviderHost host;
  host.data_folder = "/home/p/.local/share/quorvel";
  host.settings.acp_agents = {{"my-agent", "My Agent", "my-agent-bin", {"--stdio"}}};
  host.settings.binaries = {{"acp:custom:my-agent", "/opt/agent"}, {"local:ollama", "/opt/ollama"},
                            {"codex", "/opt/codex"}};
  host.settings.local_endpoints = {{"local:mlx", "http://localhost:9000/v1"}, {"byok:openai", "http://127.0.0.1:1/v1"}};
  Preferences prefs;
  prefs.servers = {{"custom:1", "Home box", "http://[::1]:8000/v1"}, {"custom:2", "Hosted", "https://llm.example/v1"}};
  prefs.profiles = {{"claude@1", "claude", "Work"},          {"byok:openai@2", "byok:openai", "Team"},
                    {"codex@3", "codex", "Side"},            {"acp:gemini@1", "acp:gemini", "No"},
                    {"antigravity@1", "antigravity", "No"}, {"custom:1@1", "custom:1", "No"}};
  build_provider_catalogue(host, prefs);
  const Catalogue list = read_provider_catalogue(host);
  const auto& l = *list;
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

  EXPECT_EQ(l[16].kind, ProviderKind::LocalModel);
  EXPECT_EQ(l[16].origin, ProviderOrigin::Server);
  EXPECT_FALSE(std::get<driver::OpenAiCompatible>(l[16].driver).needs_key);
  EXPECT_EQ(l[17].kind, ProviderKind::ApiKey);
  EXPECT_TRUE(std::get<driver::OpenAiCompatible>(l[17].driver).needs_key);

  const ProviderEntry& work = l[18];
  EXPECT_EQ(work.id, "claude@1");
  EXPECT_EQ(work.title, "Claude Code (Work)");
  EXPECT_TRUE(work.config_folders.empty());
  EXPECT_EQ(work.home_override, "/home/p/.local/share/quorvel-profiles/claude-1");
  EXPECT_EQ(work.origin, ProviderOrigin::Profile);
  EXPECT_EQ(work.models, l[2].models);
  const ProviderEntry& team = l[19];
  EXPECT_EQ(team.title, "OpenAI (Team)");
  EXPECT_FALSE(team.home_override.has_value());
  EXPECT_EQ(team.kind, ProviderKind::ApiKey);
  EXPECT_EQ(l[20].binary, "/opt/codex");  // a profile copies the overridden program
}

TEST(Catalogue, ReadersKeepTheListTheyTook) {
  ProviderHost host;
  EXPECT_TRUE(read_provider_catalogue(host)->empty());
  build_provider_catalogue(host, {});
  const Catalogue before = read_provider_catalogue(host);
  build_provider_catalogue(host, Preferences{{{"custom:1", "x", "https://a.example"}}, {}, {}});
  EXPECT_EQ(before->size(), 15u);
  EXPECT_EQ(read_provider_catalogue(host)->size(), 16u);
  EXPECT_EQ(find_provider(host, "custom:1")->title, "x");
  EXPECT_EQ(find_provider(host, "Codex").error().message, "unknown provider");
}

TEST(Catalogue, ProfileFolderNames) {
  EXPECT_EQ(profile_folder_name("byok:openai@2"), "byok-openai-2");
  ProviderHost host;
  host.data_folder = "/data/app/";
  EXPECT_EQ(profiles_folder_path(host), "/data/app-profiles");
}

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
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  [[nodiscard]] std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  std::filesystem::path root_;
};

TEST_F(BinarySearch, FindsTheFirstExecutableAlongTheSearchPath) {
  ProviderHost host;
  host.search_path = ":relative:" + at("c") + ":" + at("a") + ":" + at("b");
  auto entry = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {});
  EXPECT_EQ(resolve_provider_binary(host, entry), at("b/codex"));

  entry.binary = at("a/codex");  // absolute and not executable: no search follows
  EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt);
  entry.binary = "linked";  // a link to an executable file matches
  EXPECT_EQ(resolve_provider_binary(host, entry), at("a/linked"));
  for (const char* none : {"", "b/codex", "missing"}) {
    entry.binary = none;
    EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt) << none;
  }
  entry.binary.reset();
  EXPECT_EQ(resolve_provider_binary(host, entry), std::nullopt);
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
