/*
 * Runs the view builders and the listing against a real catalogue, an in-memory key store and a
 * temporary folder. The fixture builds the catalogue from empty preferences, and a test that needs
 * more entries rebuilds it before listing. JSON is compared as exact text, so key order and null
 * values are part of what is checked. Several tests pick views by position (1 is codex, 2 is
 * claude, 15 and up are added entries), so a change in the order or number of built-ins means
 * changing those numbers too.
 */
#include "engine/views.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/async/runtime.hpp"
#include "engine/turns.hpp"
#include "host.hpp"
#include "openai_compat.hpp"
#include "platform/keychain/memory_backend.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;

std::string json_of(const ProviderView& view) {
  std::string out;
  write_provider_view_json(view, out);
  return out;
}

class Views : public ::testing::Test {
 protected:
  Views() {
    engine_.host = std::make_shared<ProviderHost>();
    engine_.keys =
        std::make_shared<KeyStore>(std::make_shared<platform::keychain::MemoryBackend>(), "test.byok");
    engine_.turns = std::make_shared<TurnTable>();
    engine_.turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    engine_.preferences = std::make_shared<SharedPreferences>();
    build_provider_catalogue(*engine_.host, {});
  }
  void TearDown() override {
    // folder_ is empty when a test never called folder(), and then there is nothing to remove.
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  // A private folder for programs and paths; made on first use.
  fs::path folder() {
    if (folder_.empty()) {
      auto base = base::fs::private_temp_base();
      // A failed base passes its error on into `made`, so one EXPECT covers both steps. On failure
      // folder_ stays empty: the test carries on to its own checks, the next call tries again, and
      // TearDown removes nothing.
      auto made = base ? base::fs::make_unique_dir(*base, "qv-views-") : std::unexpected(base.error());
      EXPECT_TRUE(made);
      folder_ = made.value_or(fs::path());
    }
    return folder_;
  }
  [[nodiscard]] ProviderEntry entry(std::string_view id) const {
    return find_provider(*engine_.host, id).value();
  }
  // Blocking here keeps engine_ alive for the whole listing, which holds it by reference.
  std::vector<ProviderView> list() { return runtime_.block_on(list_providers(engine_)).value(); }

  base::async::Runtime runtime_{{.task_threads = 2}};
  EngineHandles engine_;
  fs::path folder_;
};

TEST_F(Views, TheListingsCodexViewWhenItsProgramIsMissing) {
  const auto views = list();
  // Empty preferences add no servers or profiles, so 15 is the number of built-ins.
  ASSERT_EQ(views.size(), 15u);
  // The models come from the catalogue entry, so they are listed although the program is missing.
  EXPECT_EQ(
      json_of(views[1]),
      R"({"id":"codex","title":"Codex","kind":"subscription","health":{"state":"not_installed"},)"
      R"("models":["gpt-5.5","gpt-5.5-codex"],"default_model":null,"origin":"built_in","profiles":true,)"
      R"("account":null})");
}

TEST_F(Views, EachHealthStatesJsonAndSupplierState) {
  using namespace health;
  struct Case {
    ProviderHealth health;
    std::string_view state, json;
  };
  // Ready is here twice because its version key is written either way, as null or as text. The
  // five states without data must write nothing beyond "state".
  const Case cases[] = {
      {Ready{}, "ready", R"({"state":"ready","version":null})"},
      {Ready{"2.1.0"}, "ready", R"({"state":"ready","version":"2.1.0"})"},
      {NotInstalled{}, "not_installed", R"({"state":"not_installed"})"},
      {Outdated{"1.4.9", "1.5.1"}, "outdated", R"({"state":"outdated","version":"1.4.9","minimum":"1.5.1"})"},
      {NeedsSignIn{}, "needs_sign_in", R"({"state":"needs_sign_in"})"},
      {NeedsKey{}, "needs_key", R"({"state":"needs_key"})"},
      {Unreachable{}, "unreachable", R"({"state":"unreachable"})"},
      {Unsupported{}, "unsupported", R"({"state":"unsupported"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::write_json(c.health), c.json);
    // One entry serves every state, since build_provider_view takes the health as given and does
    // not check it against the entry's driver.
    const auto view = build_provider_view(engine_, entry("byok:openai"), c.health, {}, std::nullopt);
    EXPECT_EQ(provider_summary_for_relay(view),
              (relay::SupplierEntry{"byok:openai", "OpenAI", "api_key", std::string(c.state)}));
  }
}

TEST_F(Views, AccountsWriteEveryKeyWithNullForWhatIsUnknown) {
  // An empty account still writes "limits" as [], being a vector and not an optional. The full one
  // covers the top of the percent range, a window with neither length nor reset time, and a
  // negative balance, where -1250 stays a whole number of cents.
  const std::pair<ProviderAccount, std::string_view> cases[] = {
      {ProviderAccount{}, R"({"email":null,"organization":null,"plan":null,"limits":[],"balance":null})"},
      {ProviderAccount{"a@b.example",
                       "Org",
                       "pro",
                       {{100, 300, 1767225600}, {7, std::nullopt, std::nullopt}},
                       ProviderBalance{-1250, "USD"}},
       R"({"email":"a@b.example","organization":"Org","plan":"pro","limits":[)"
       R"({"used_percent":100,"window_minutes":300,"resets_at":1767225600},)"
       R"({"used_percent":7,"window_minutes":null,"resets_at":null}],"balance":{"cents":-1250,"currency":"USD"}})"},
  };
  for (const auto& [account, text] : cases) {
    // The model list passed in, {"m"}, takes the place of codex's own, and a ready health is
    // accepted without looking for the program.
    const auto view = build_provider_view(engine_, entry("codex"), health::Ready{"0.9.0"}, {"m"}, account);
    // "account" is the last key, so the expected text is the fixed start, the account's JSON and
    // one closing brace.
    EXPECT_EQ(json_of(view),
              R"({"id":"codex","title":"Codex","kind":"subscription",)"
              R"("health":{"state":"ready","version":"0.9.0"},"models":["m"],"default_model":null,)"
              R"("origin":"built_in","profiles":true,"account":)" +
                  std::string(text) + "}");
  }
}

TEST_F(Views, ProfilesAndDefaultModelsByEntry) {
  Preferences preferences;
  preferences.servers = {{"custom:1", "Mine", "https://models.example/v1"}};
  preferences.profiles = {{"codex@1", "codex", "Work"}};
  // Keyed by provider id. Neither codex nor its profile codex@1 has an entry, so the profile's
  // default is expected to be unset.
  preferences.default_models = {{"claude", "opus"}, {"custom:1", "m-1"}};
  build_provider_catalogue(*engine_.host, preferences);
  {
    // The same preferences go to the catalogue and to the engine's shared copy, so the listing
    // sees the added entries together with the saved default models. The shared value is replaced
    // under its mutex.
    std::lock_guard lock(engine_.preferences->mutex);
    engine_.preferences->value = preferences;
  }
  const auto views = list();
  // 15 built-ins plus one server and one profile; the server comes first at 15, the profile at 16.
  ASSERT_EQ(views.size(), 17u);
  std::vector<std::string> with_profiles;
  for (const auto& view : views) {
    if (view.profiles) with_profiles.push_back(view.id);
  }
  // codex@1 is absent, so a profile cannot be the base of another profile, and neither can the
  // added server.
  EXPECT_EQ(with_profiles,
            (std::vector<std::string>{"codex", "claude", "acp:kimi", "byok:openrouter", "byok:openai",
                                      "byok:anthropic", "byok:google", "byok:moonshot"}));
  EXPECT_EQ(views[2].default_model, "opus");
  EXPECT_EQ(views[15].id, "custom:1");
  EXPECT_EQ(views[15].default_model, "m-1");
  EXPECT_EQ(views[15].origin, ProviderOrigin::Server);
  EXPECT_EQ(views[16].id, "codex@1");
  EXPECT_EQ(views[16].origin, ProviderOrigin::Profile);
  EXPECT_EQ(views[16].default_model, std::nullopt);
}

// Built-ins only, nothing installed but one program and no key saved: the agents are ready or
// not installed and nothing is started; each endpoint carries the health its listing check gives.
TEST_F(Views, TheListingFindsProgramsWithoutStartingThem) {
  const fs::path bin = folder() / "bin";
  // Either script would create this file if it ran, so its absence at the end shows that the
  // listing started neither.
  const fs::path marker = folder() / "ran";
  fs::create_directories(bin);
  // codex is written with mode 0644: a file of the right name without the execute bit must still
  // count as not installed.
  for (const auto& [name, mode] : {std::pair{"claude", 0755}, std::pair{"codex", 0644}}) {
    std::ofstream(bin / name) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    ::chmod((bin / name).c_str(), static_cast<mode_t>(mode));
  }
  // The folder that does not exist comes first, so the search has to go on past it to find claude.
  engine_.host->search_path = "/nonexistent:" + bin.string();

  const auto views = list();
  ASSERT_EQ(views.size(), 15u);
  const auto catalogue = read_provider_catalogue(*engine_.host);
  std::vector<std::string> agents;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ProviderEntry& entry = (*catalogue)[i];
    EXPECT_EQ(views[i].id, entry.id);
    EXPECT_EQ(views[i].models, entry.models);
    EXPECT_EQ(views[i].account, std::nullopt);
    if (std::holds_alternative<driver::OpenAiCompatible>(entry.driver)) {
      // Repeats the check the listing makes, with the same `false`, so the expected health is not
      // fixed here.
      const auto checked = runtime_.block_on(list_endpoint_models(engine_, entry, false)).value();
      EXPECT_EQ(views[i].health, checked.health) << entry.id;
    } else {
      agents.push_back(entry.id + " " + std::string(health_state_name(views[i].health)));
    }
  }
  EXPECT_EQ(agents,
            (std::vector<std::string>{"antigravity not_installed", "codex not_installed", "claude ready",
                                      "acp:gemini not_installed", "acp:opencode not_installed",
                                      "acp:kiro not_installed", "acp:kimi not_installed"}));
  // Comparing with Ready{} also shows that the version is unset, which the name "ready" alone
  // would not.
  EXPECT_EQ(views[2].health, ProviderHealth(health::Ready{}));
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(base::write_json(provider_summary_for_relay(views[2])),
            R"({"id":"claude","title":"Claude Code","kind":"subscription","state":"ready"})");
}

TEST_F(Views, PathExistsFollowsLinks) {
  const fs::path dir = folder();
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "to-file");
  // A link can be made before its target exists; this one keeps pointing at nothing.
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(path_exists(dir.string()));
  EXPECT_TRUE(path_exists((dir / "file").string()));
  EXPECT_TRUE(path_exists((dir / "to-file").string()));
  EXPECT_FALSE(path_exists((dir / "dangling").string()));
  EXPECT_FALSE(path_exists((dir / "missing").string()));

  EXPECT_TRUE(profile_folder_removal_error(base::fs::remove_tree(dir / "to-file")));
  // Removing a path that is not there is an easy way to get a real failure from remove_tree, which
  // must come out as the fixed error.
  const auto failed = profile_folder_removal_error(base::fs::remove_tree(dir / "missing"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), base::engine_error_new(base::ErrorKind::Unavailable,
                                                   "the profile's folder could not be removed"));
}

}  // namespace
}  // namespace quorvel::providers
