/*
 * Checks the search path functions on plain lists and links, then whole engine starts on a
 * throwaway folder. The fixture prepares inputs that start successfully, so each test changes only
 * what it is about: the environment and tool for fatal errors, or the files and saved proxy for
 * what may merely fall back. The key store runs on a memory backend, and a test must save to it
 * before starting, because the proxy is loaded during the start.
 */
#include "app/engine_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.hpp"
#include "engine/proxy.hpp"
#include "platform/keychain/memory_backend.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

TEST(SearchPath, FoldersFromTheFirstPathInAnyCase) {
  EXPECT_EQ(search_folders_from({{"HOME", "/h"}}), std::vector<std::string>{});
  // "Path" stands first and so wins over "PATH"; its double and trailing colons each give an empty
  // folder.
  EXPECT_EQ(search_folders_from({{"Path", "/a::/b:"}, {"PATH", "/c"}}),
            (std::vector<std::string>{"/a", "", "/b", ""}));
  // "PATHS" is passed over because the whole name must match. An empty value still gives one empty
  // folder, while a missing variable gives none.
  EXPECT_EQ(search_folders_from({{"PATHS", "/x"}, {"PATH", ""}}), std::vector<std::string>{""});
}

TEST(SearchPath, CandidatesAppendedOnce) {
  // The candidates in the order they are added, without the last, "/usr/local/bin", which the
  // first two cases already contain; the second has it with a trailing slash, which still counts
  // as present.
  const std::string home_tail = ":/h/.local/bin:/h/.npm-global/bin:/h/.bun/bin:/h/.cargo/bin:/h/.volta/bin"
                                ":/h/AppData/Roaming/npm:/opt/homebrew/bin";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/usr/bin", "/usr/local/bin"}, "/usr/bin:/usr/local/bin" + home_tail},
      {{"/usr/bin", "/usr/local/bin/"}, "/usr/bin:/usr/local/bin/" + home_tail},
      {{"", "/h/.cargo/bin"},
       ":/h/.cargo/bin:/h/.local/bin:/h/.npm-global/bin:/h/.bun/bin:/h/.volta/bin:/h/AppData/Roaming/npm"
       ":/opt/homebrew/bin:/usr/local/bin"},
      {{}, home_tail.substr(1) + ":/usr/local/bin"},
  };
  // The expected texts rely on "/h" not resolving to something else; when there is no such folder,
  // it is used as written.
  for (const auto& [folders, expected] : cases) EXPECT_EQ(complete_search_path(folders, "/h"), expected);
}

TEST(SearchPath, HomeIsResolvedAndAColonEmptiesThePath) {
  auto made = base::fs::make_unique_dir(::testing::TempDir(), "search-path-");
  ASSERT_TRUE(made.has_value());
  const fs::path dir = *made;
  fs::create_directory(dir / "real:home");
  // The link's name has no colon but its target's has, so the colon appears only once the home is
  // resolved.
  fs::create_directory_symlink(dir / "real:home", dir / "link");
  fs::create_directory(dir / "plain");
  fs::create_directory_symlink(dir / "plain", dir / "plain-link");

  EXPECT_EQ(complete_search_path({"/usr/bin"}, (dir / "link").string()), "");
  const auto path = complete_search_path({}, (dir / "plain-link").string());
  // The whole path is resolved, so this holds only while `dir` itself contains no links.
  EXPECT_TRUE(path.starts_with((dir / "plain" / ".local/bin").string() + ":")) << path;
  (void)base::fs::remove_tree(dir);
}

class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::fs::make_unique_dir(::testing::TempDir(), "engine-start-");
    ASSERT_TRUE(made.has_value());
    dir_ = *made;
    fs::create_directory(dir_ / "data");
    fs::create_directory(dir_ / "home");
    // An empty file is enough, as the start looks for the tool but does not run it.
    std::ofstream(dir_ / "sandbox-tool") << "";
    // Both folders are the same here, which lets write() serve the settings and the preferences
    // alike.
    inputs_ = EngineSetupInputs{
        .config_folder = dir_ / "data",
        .data_folder = dir_ / "data",
        .app_version = "0.2.2",
        .environment = {{"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}},
        .temp_base = dir_ / "tmp",
        .sandbox_tool = (dir_ / "sandbox-tool").string(),
    };
  }
  void TearDown() override { (void)base::fs::remove_tree(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / "data" / name) << text; }
  [[nodiscard]] base::Result<EngineStart> start() { return start_engine(inputs_, keys_); }

  fs::path dir_;
  EngineSetupInputs inputs_;
  // Declared before keys_, which is built from it; members are initialised in order of
  // declaration.
  std::shared_ptr<platform::keychain::MemoryBackend> backend_ = std::make_shared<platform::keychain::MemoryBackend>();
  providers::KeyStore keys_{backend_, "test.byok"};
};

TEST_F(EngineStartTest, FatalChecks) {
  const auto home_unknown = base::engine_error_new(base::ErrorKind::Sandbox, "the home directory is unknown");
  const auto tool_missing = base::engine_error_new(base::ErrorKind::Sandbox, "sandbox-exec is missing");
  const std::string good_home = (dir_ / "home").string();
  // The lower-case "home" shows that the name must match exactly. The row with both a relative
  // home and an absent tool fixes the order of the checks, the home first. In the last row the
  // tool is a folder, which counts as missing.
  const struct {
    EnvironmentList environment;
    std::string tool;
    base::EngineError error;
  } cases[] = {
      {{{"PATH", "/bin"}}, inputs_.sandbox_tool, home_unknown},
      {{{"HOME", ""}}, inputs_.sandbox_tool, home_unknown},
      {{{"HOME", "home/me"}}, inputs_.sandbox_tool, home_unknown},
      {{{"home", good_home}}, inputs_.sandbox_tool, home_unknown},
      {{{"HOME", "relative"}}, (dir_ / "absent").string(), home_unknown},
      {{{"HOME", good_home}}, (dir_ / "absent").string(), tool_missing},
      {{{"HOME", good_home}}, (dir_ / "home").string(), tool_missing},
  };
  for (const auto& c : cases) {
    inputs_.environment = c.environment;
    inputs_.sandbox_tool = c.tool;
    const auto started = start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST_F(EngineStartTest, HostFromTheFilesAndTheSavedProxy) {
  write("desktop-providers.json", R"({"acp_agents":[["mine","Mine","/opt/mine"]]})");
  write("preferences.json", R"({"servers":[["custom:1","Lab","https://llm.example/v1"],["custom:2","Bad","https://llm.example/"]],
                                "default_models":{"codex":"gpt-5","claude":"bad model"}})");
  // The text goes into the key store as it is; nothing judges it as a proxy until the engine
  // starts.
  ASSERT_TRUE(keys_.save(providers::kProxyAccount, base::SecretString("not a proxy")).has_value());

  const auto started = start();
  ASSERT_TRUE(started.has_value()) << base::display(started.error());
  const auto& host = *started->host;
  EXPECT_EQ(host.home, (dir_ / "home").string());
  EXPECT_EQ(host.turn_scratch_root, (dir_ / "tmp" / "quorvel-desktop-turns").string());
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));  // made by the first turn, not here
  EXPECT_EQ(host.launch_mode, providers::LaunchMode{providers::SandboxExecMode{inputs_.sandbox_tool}});
  EXPECT_EQ(host.environment, inputs_.environment);
  // Only the beginning is compared, because the added folders depend on the temporary home.
  EXPECT_TRUE(host.search_path.starts_with("/usr/bin:/bin:")) << host.search_path;
  EXPECT_EQ(host.app_version, "0.2.2");
  EXPECT_EQ(host.settings.acp_agents.size(), 1u);
  // The server "custom:2" and the model name with a blank are dropped one by one; the good entries
  // beside them stay.
  EXPECT_EQ(started->preferences.servers, (std::vector<providers::Server>{{"custom:1", "Lab", "https://llm.example/v1"}}));
  EXPECT_EQ(started->preferences.default_models, (std::map<std::string, std::string>{{"codex", "gpt-5"}}));

  const auto proxy = providers::read_proxy_setting(host);
  // The start succeeded despite the bad proxy text, and the error comes out only now, when the
  // setting is read.
  ASSERT_FALSE(proxy.has_value());
  EXPECT_EQ(proxy.error().message, "the saved proxy setting is invalid");

  EXPECT_TRUE(providers::find_provider(host, "acp:custom:mine").has_value());
  // Present only because the catalogue was built again with the stored preferences; the first
  // build had none.
  EXPECT_TRUE(providers::find_provider(host, "custom:1").has_value());
  EXPECT_FALSE(providers::find_provider(host, "custom:2").has_value());
}

TEST_F(EngineStartTest, BrokenFilesStartWithTheBuiltInsOnly) {
  // Differs from the working file above only in the capital letter of the agent's id, and that is
  // enough to lose the settings.
  write("desktop-providers.json", R"({"acp_agents":[["Mine","Mine","/opt/mine"]]})");
  // The fourth element in the server's row discards the preferences as a whole, unlike a bad
  // address, which costs only its own entry.
  write("preferences.json", R"({"servers":[["custom:1","Lab","https://llm.example/v1","x"]]})");
  const auto started = start();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->host->settings, providers::Settings{});
  EXPECT_EQ(started->preferences, providers::Preferences{});
  EXPECT_EQ(*providers::read_provider_catalogue(*started->host), providers::built_in_providers());
  // Nothing was saved in the key store, and that means the system proxy and not an error.
  EXPECT_EQ(*providers::read_proxy_setting(*started->host), providers::ProxySetting{providers::SystemProxy{}});
}

}  // namespace
}  // namespace quorvel::app
