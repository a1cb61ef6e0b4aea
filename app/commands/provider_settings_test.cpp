#include "app/commands/provider_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include "app/commands/settings_files.hpp"
#include "app/page_shell_testing.hpp"
#include "app/test_support.hpp"
#include "base/http/test_server.hpp"
#include "base/json_value.hpp"
#include "base/test_staging.hpp"
#include "engine/turns.hpp"
#include "host.hpp"

namespace quorvel::app::commands {
namespace {

namespace fs = std::filesystem;
using providers::Preferences;
using providers::Profile;
using providers::Server;
using testing::error_reply;

// The eight commands through the page-command frame, on an engine whose data folder, home and
// keychain are the test's own.
class ProviderSettings : public testing::PageShellTest {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    data_ = base_ / "Quorvel";
    profiles_ = base_ / "Quorvel-profiles";
    engine_.host = std::make_shared<providers::ProviderHost>();
    engine_.host->data_folder = data_.string();
    engine_.host->home = (base_ / "home").string();
    engine_.keys = std::make_shared<providers::KeyStore>(backend_, "test.byok");
    engine_.preferences = std::make_shared<providers::SharedPreferences>();
    providers::build_provider_catalogue(*engine_.host, {});
    auto state = std::make_shared<ShellState>();
    state->engine = engine_;
    CommandBodies bodies;
    add_provider_settings_commands(bodies);
    start_shell(base_, std::move(bodies), std::move(state), {kPageCommands.begin(), kPageCommands.end()});
  }

  // The answer's JSON: the resolved value or the error reply.
  std::string call(const std::string& command, const std::string& args = "{}") {
    return PageShellTest::call(command, args).payload;
  }
  std::string add_server(const std::string& title, const std::string& base_url, const std::string& key_json = "null") {
    return call("add_custom_server", R"({"title":")" + title + R"(","baseUrl":")" + base_url + R"(","key":)" +
                                         key_json + "}");
  }
  static std::string id_of(const std::string& view) {
    auto parsed = base::parse_json_value(view);
    if (!parsed || !parsed->contains("id")) return "not a view: " + view;
    return (*parsed)["id"].get<std::string>();
  }
  std::optional<std::string> stored_key(std::string_view account) const {
    auto loaded = engine_.keys->load(account);
    if (!loaded || !*loaded) return std::nullopt;
    return std::string((*loaded)->text());
  }
  Preferences held() const {
    std::lock_guard lock(engine_.preferences->mutex);
    return engine_.preferences->value;
  }
  Preferences on_disk() const { return load_stored_preferences(data_ / "preferences.json"); }
  std::uint64_t changes() const { return *changed_.borrow(); }
  bool in_catalogue(std::string_view id) const { return providers::find_provider(*engine_.host, id).has_value(); }

  base::test::SharedTempDir temp_{"qv-provider-settings-"};
  fs::path base_;
  fs::path data_;
  fs::path profiles_;
  std::shared_ptr<platform::keychain::MemoryBackend> backend_ = std::make_shared<platform::keychain::MemoryBackend>();
  providers::EngineHandles engine_;
  base::async::CounterReceiver changed_ = engine_.providers_changed.subscribe();
};

constexpr std::string_view kNameError = "a name takes 1 to 48 characters";
constexpr std::string_view kKeyError = "the key must be 8 to 512 visible characters";
constexpr std::string_view kAddressError =
    "a server address is https://... or http://127.0.0.1:<port>/... without a password";

TEST_F(ProviderSettings, ServersAreAddedNumberedAndRemoved) {
  const std::string first = add_server("  Lab  ", "http://127.0.0.1:1/v1/", R"(" sk-test-1234 ")");
  EXPECT_TRUE(first.starts_with(R"({"id":"custom:1","title":"Lab","kind":)")) << first;
  EXPECT_TRUE(first.contains(R"("health":{"state":"unreachable"})")) << first;  // nothing listens there
  EXPECT_TRUE(first.contains(R"("origin":"server")")) << first;
  EXPECT_EQ(stored_key("custom:1"), "sk-test-1234");
  EXPECT_EQ(on_disk().servers, (std::vector<Server>{{"custom:1", "Lab", "http://127.0.0.1:1/v1"}}));
  EXPECT_EQ(held(), on_disk());
  EXPECT_TRUE(in_catalogue("custom:1"));
  EXPECT_EQ(changes(), 1u);

  EXPECT_EQ(id_of(add_server("Two", "http://localhost:1", R"("   ")")), "custom:2");  // blanks: no key
  EXPECT_EQ(stored_key("custom:2"), std::nullopt);
  EXPECT_EQ(id_of(add_server("Three", "http://127.0.0.1:1/llm")), "custom:3");
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"custom:1"})"), "null");
  EXPECT_FALSE(in_catalogue("custom:1"));
  EXPECT_EQ(stored_key("custom:1"), std::nullopt);
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"custom:2"})"), "null");
  // The smallest free numbers come back, without the old keys.
  EXPECT_EQ(id_of(add_server("Again", "http://127.0.0.1:1/v1")), "custom:1");
  EXPECT_EQ(stored_key("custom:1"), std::nullopt);
  EXPECT_EQ(id_of(add_server("Back", "http://127.0.0.1:1/v1", R"("sk-other-5678")")), "custom:2");
  EXPECT_EQ(stored_key("custom:2"), "sk-other-5678");
  const auto titles = on_disk().servers;
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0].id, "custom:3");  // kept in the order added
  EXPECT_EQ(changes(), 7u);
}

// The new server is probed live, with the key it was added with; the reply is the probe's view.
TEST_F(ProviderSettings, ANewServerIsProbedWithItsKey) {
  using base::http::testing::TestServer;
  TestServer::Options options;
  options.names = {"llm.test"};
  TestServer server(
      [](const TestServer::Request&) {
        return TestServer::reply(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})", {{"Content-Type", "application/json"}});
      },
      options);
  engine_.host->network = std::make_shared<base::http::NetworkOverrides>(server.overrides_for("llm.test"));
  const std::string view = add_server("Lab", "https://llm.test/v1/", R"("sk-test-1234")");
  EXPECT_EQ(view, R"({"id":"custom:1","title":"Lab","kind":"api_key","health":{"state":"ready","version":null},)"
                  R"("models":["m-1","m-2"],"default_model":null,"origin":"server","profiles":false,"account":null})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-1234");
}

// Each refusal with its message, the first check that fails deciding; none changes anything.
TEST_F(ProviderSettings, RefusalsInTheirOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {add_server("", "nonsense", R"("x")"), error_reply("invalid_request", kNameError)},
      {add_server("A\\u0007", "http://127.0.0.1:1"), error_reply("invalid_request", kNameError)},
      {add_server(std::string(49, 'n'), "http://127.0.0.1:1"), error_reply("invalid_request", kNameError)},
      {add_server("Lab", "http://192.168.1.2:8080", R"("x")"), error_reply("invalid_request", kAddressError)},
      {add_server("Lab", "https://user:pw@a.example"), error_reply("invalid_request", kAddressError)},
      {add_server("Lab", "http://127.0.0.1:1", R"("sk-1234")"), error_reply("invalid_request", kKeyError)},
      {add_server("Lab", "http://127.0.0.1:1", R"("sk-12 34567")"), error_reply("invalid_request", kKeyError)},
      {call("remove_added_provider", R"({"providerId":"codex"})"),
       error_reply("invalid_request", "a built-in provider cannot be removed")},
      {call("remove_added_provider", R"({"providerId":"custom:9"})"), error_reply("invalid_request", "unknown provider")},
      {call("add_account_profile", R"({"providerId":"acp:gemini","name":""})"),
       error_reply("invalid_request", "this provider takes no profiles")},
      {call("add_account_profile", R"({"providerId":"nobody","name":""})"),
       error_reply("invalid_request", "unknown provider")},
      {call("add_account_profile", R"({"providerId":"codex","name":" "})"), error_reply("invalid_request", kNameError)},
      {call("save_default_model", R"({"providerId":"nobody","model":"bad model"})"),
       error_reply("invalid_request", "unknown provider")},
      {call("save_default_model", R"({"providerId":"codex","model":"bad model"})"),
       error_reply("invalid_request", "the model id is not a plain model name")},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(answer, expected);
  EXPECT_EQ(held(), Preferences{});
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(backend_->size(), 0u);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ProviderSettings, SixteenOfEachAtMost) {
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(id_of(add_server("S", "http://127.0.0.1:1")), "custom:" + std::to_string(i));
  EXPECT_EQ(add_server("S", "http://127.0.0.1:1", R"("sk-test-1234")"),
            error_reply("invalid_request", "at most 16 servers can be added"));
  EXPECT_EQ(stored_key("custom:17"), std::nullopt);
  for (int i = 1; i <= 16; ++i) {
    ASSERT_EQ(id_of(call("add_account_profile", R"({"providerId":"byok:openai","name":"P"})")),
              "byok:openai@" + std::to_string(i));
  }
  EXPECT_EQ(call("add_account_profile", R"({"providerId":"claude","name":"P"})"),
            error_reply("invalid_request", "at most 16 profiles can be added"));
  EXPECT_FALSE(fs::exists(profiles_));
  EXPECT_EQ(on_disk().servers.size(), 16u);
  EXPECT_EQ(on_disk().profiles.size(), 16u);
}

// Adds that run at once take turns on the preferences: sixteen get distinct ids, the rest the limit.
TEST_F(ProviderSettings, ConcurrentAddsKeepTheLimitAndUniqueIds) {
  std::vector<std::future<platform::shell::PageCallOutcome>> pending;
  for (int i = 0; i < 24; ++i) {
    pending.push_back(invoke("add_custom_server", R"({"title":"S","baseUrl":"http://127.0.0.1:1"})"));
    pending.push_back(invoke("add_account_profile", R"({"providerId":"claude","name":"P"})"));
  }
  std::set<std::string> ids;
  int refused = 0;
  for (auto& call : pending) {
    const auto outcome = answer(call);
    if (outcome.kind == platform::shell::PageMessage::Kind::Resolve) {
      EXPECT_TRUE(ids.insert(id_of(outcome.payload)).second) << outcome.payload;
    } else {
      EXPECT_TRUE(outcome.payload.contains("at most 16")) << outcome.payload;
      ++refused;
    }
  }
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(refused, 16);
  EXPECT_TRUE(ids.contains("custom:16") && ids.contains("claude@16"));
  EXPECT_EQ(on_disk(), held());
  EXPECT_EQ(changes(), 32u);
}

TEST_F(ProviderSettings, ProfilesGetTheirOwnHomeAndKeySlot) {
  // A key left behind under the id the next profile takes is not inherited.
  ASSERT_TRUE(engine_.keys->save("byok:openai@2", base::SecretString(std::string_view("sk-stale-1234"))));
  const std::string claude = call("add_account_profile", R"({"providerId":"claude","name":" Work "})");
  EXPECT_TRUE(claude.starts_with(R"x({"id":"claude@1","title":"Claude Code (Work)","kind":"subscription",)x"))
      << claude;
  EXPECT_TRUE(claude.contains(R"("origin":"profile","profiles":false)")) << claude;
  const fs::path home = profiles_ / "claude-1";
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(profiles_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(id_of(call("add_account_profile", R"({"providerId":"byok:openai","name":"Side"})")), "byok:openai@2");
  EXPECT_EQ(stored_key("byok:openai@2"), std::nullopt);
  EXPECT_FALSE(fs::exists(profiles_ / "byok-openai-2"));  // a key provider's profile has no home
  EXPECT_EQ(call("add_account_profile", R"({"providerId":"claude@1","name":"Nested"})"),
            error_reply("invalid_request", "this provider takes no profiles"));
  EXPECT_EQ(on_disk().profiles,
            (std::vector<Profile>{{"claude@1", "claude", "Work"}, {"byok:openai@2", "byok:openai", "Side"}}));

  std::ofstream(home / "credentials.json") << "{}";
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"claude@1"})"), "null");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(in_catalogue("claude@1"));
  // A profile whose home has already gone is removed all the same.
  EXPECT_EQ(id_of(call("add_account_profile", R"({"providerId":"codex","name":"Mine"})")), "codex@1");
  fs::remove_all(profiles_ / "codex-1");
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"codex@1"})"), "null");
  EXPECT_EQ(on_disk().profiles, (std::vector<Profile>{{"byok:openai@2", "byok:openai", "Side"}}));
}

// A home the stored file points elsewhere (only a hand-edited file could) is never removed.
TEST_F(ProviderSettings, RemovalTouchesOnlyHomesInTheProfilesFolder) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere / "keep");
  fs::create_directories(profiles_);
  fs::create_symlink(elsewhere, profiles_ / "claude-1");
  ASSERT_EQ(id_of(call("add_account_profile", R"({"providerId":"claude","name":"Work"})")), "claude@1");
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"claude@1"})"), "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(profiles_ / "claude-1")));  // the link, not what it points at
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST_F(ProviderSettings, DefaultModels) {
  EXPECT_EQ(call("save_default_model", R"({"providerId":"codex","model":"gpt-5.5"})"), "null");
  EXPECT_EQ(call("save_default_model", R"({"providerId":"claude","model":"Default"})"), "null");
  EXPECT_EQ(on_disk().default_models,
            (std::map<std::string, std::string>{{"claude", "Default"}, {"codex", "gpt-5.5"}}));
  EXPECT_EQ(providers::saved_default_model(engine_, "codex"), "gpt-5.5");
  const std::pair<std::string, std::size_t> clears[] = {
      {R"({"providerId":"claude","model":"default"})", 1}, {R"({"providerId":"codex","model":null})", 0},
      {R"({"providerId":"codex"})", 0}};
  for (const auto& [args, left] : clears) {
    EXPECT_EQ(call("save_default_model", args), "null");
    EXPECT_EQ(on_disk().default_models.size(), left) << args;
  }
  EXPECT_EQ(changes(), 5u);

  // A server's default goes with it.
  ASSERT_EQ(id_of(add_server("Lab", "http://127.0.0.1:1")), "custom:1");
  EXPECT_EQ(call("save_default_model", R"({"providerId":"custom:1","model":"llama3:8b"})"), "null");
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"custom:1"})"), "null");
  EXPECT_EQ(on_disk(), Preferences{});
}

// A file that cannot be written fails the command and changes nothing: neither the preferences,
// nor the catalogue, nor the signal.
TEST_F(ProviderSettings, AFailedWriteChangesNothing) {
  ASSERT_EQ(id_of(add_server("Lab", "http://127.0.0.1:1")), "custom:1");
  fs::create_directory(data_ / "preferences.json.tmp");
  const std::string not_saved = error_reply("unavailable", "the settings could not be saved");
  EXPECT_EQ(add_server("Two", "http://127.0.0.1:2", R"("sk-test-1234")"), not_saved);
  EXPECT_EQ(stored_key("custom:2"), "sk-test-1234");  // key-store work before the write stays
  EXPECT_EQ(call("save_default_model", R"({"providerId":"codex","model":"gpt-5.5"})"), not_saved);
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"custom:1"})"), not_saved);
  EXPECT_EQ(call("add_account_profile", R"({"providerId":"claude","name":"Work"})"), not_saved);
  EXPECT_FALSE(in_catalogue("custom:2"));
  EXPECT_TRUE(in_catalogue("custom:1"));
  EXPECT_EQ(held(), on_disk());
  EXPECT_EQ(held().servers.size(), 1u);
  EXPECT_EQ(changes(), 1u);
}

TEST_F(ProviderSettings, KeyStoreFailuresEndTheCommand) {
  backend_->set_faults({.save = platform::keychain::Failure::StoreUnavailable,
                        .load = std::nullopt,
                        .remove = platform::keychain::Failure::OperationFailed});
  EXPECT_EQ(add_server("Lab", "http://127.0.0.1:1", R"("sk-test-1234")"),
            error_reply("unavailable", "the credential store is unavailable"));
  EXPECT_EQ(add_server("Lab", "http://127.0.0.1:1"), error_reply("unavailable", "the key could not be deleted"));
  EXPECT_EQ(call("add_account_profile", R"({"providerId":"claude","name":"Work"})"),
            error_reply("unavailable", "the key could not be deleted"));
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"byok:openai","key":"sk-test-1234"})"),
            error_reply("unavailable", "the credential store is unavailable"));
  EXPECT_EQ(call("save_proxy_setting", R"({"url":"http://127.0.0.1:3128"})"),
            error_reply("unavailable", "the credential store is unavailable"));
  EXPECT_EQ(call("proxy_setting"), R"({"mode":"system"})");
  EXPECT_EQ(held(), Preferences{});
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ProviderSettings, ApiKeys) {
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"byok:openai","key":"  sk-test-1234\t"})"), "null");
  EXPECT_EQ(stored_key("byok:openai"), "sk-test-1234");
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"codex","key":"sk-test-1234"})"),
            error_reply("invalid_request", "this provider takes no API key"));
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"nobody","key":"x"})"),
            error_reply("invalid_request", "unknown provider"));
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"byok:openai","key":"sk-1234"})"),
            error_reply("invalid_request", kKeyError));
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"byok:openai","key":"sk-)" + std::string(510, 'k') + "\"}"),
            error_reply("invalid_request", kKeyError));
  EXPECT_EQ(stored_key("byok:openai"), "sk-test-1234");
  ASSERT_EQ(id_of(add_server("Lab", "http://127.0.0.1:1")), "custom:1");
  EXPECT_EQ(call("save_byok_key", R"({"providerId":"custom:1","key":"sk-lab-12345"})"), "null");
  EXPECT_EQ(stored_key("custom:1"), "sk-lab-12345");
  EXPECT_EQ(call("delete_byok_key", R"({"providerId":"byok:openai"})"), "null");
  EXPECT_EQ(call("delete_byok_key", R"({"providerId":"byok:openai"})"), "null");  // nothing stored: still fine
  EXPECT_EQ(stored_key("byok:openai"), std::nullopt);
  EXPECT_EQ(call("delete_byok_key", R"({"providerId":"claude"})"),
            error_reply("invalid_request", "this provider takes no API key"));
  EXPECT_EQ(changes(), 5u);
}

TEST_F(ProviderSettings, Proxy) {
  EXPECT_EQ(call("proxy_setting"), R"({"mode":"system"})");
  EXPECT_EQ(call("save_proxy_setting", R"({"url":" http://user:pa%20ss@127.0.0.1:3128 "})"),
            R"({"mode":"custom","url":"http://127.0.0.1:3128"})");
  EXPECT_EQ(stored_key(providers::kProxyAccount), "http://user:pa%20ss@127.0.0.1:3128");
  EXPECT_EQ(call("proxy_setting"), R"({"mode":"custom","url":"http://127.0.0.1:3128"})");
  const auto setting = providers::read_proxy_setting(*engine_.host);
  ASSERT_TRUE(setting);
  EXPECT_EQ(std::get<providers::CustomProxy>(*setting).full_url, "http://user:pa%20ss@127.0.0.1:3128");

  // A refused proxy changes neither the keychain nor the engine.
  EXPECT_EQ(call("save_proxy_setting", R"({"url":"ftp://127.0.0.1:21"})"),
            error_reply("invalid_request", "the proxy must be an http, https, socks5 or socks5h URL"));
  EXPECT_EQ(call("save_proxy_setting", R"({"url":"http://127.0.0.1:3128/path"})"),
            error_reply("invalid_request", "the proxy URL takes no path, query or fragment"));
  EXPECT_EQ(call("proxy_setting"), R"({"mode":"custom","url":"http://127.0.0.1:3128"})");

  for (const char* args : {R"({"url":" \t "})", R"({"url":null})", "{}"}) {
    EXPECT_EQ(call("save_proxy_setting", args), R"({"mode":"system"})") << args;
    EXPECT_EQ(stored_key(providers::kProxyAccount), std::nullopt);
    EXPECT_EQ(call("proxy_setting"), R"({"mode":"system"})");
  }
  EXPECT_EQ(changes(), 0u);  // the proxy is not a provider change
}

TEST(ProxyView, Json) {
  EXPECT_EQ(write_proxy_view_json(std::nullopt), R"({"mode":"system"})");
  EXPECT_EQ(write_proxy_view_json("socks5h://[::1]:1080"), R"({"mode":"custom","url":"socks5h://[::1]:1080"})");
  EXPECT_EQ(write_proxy_view_json("http://a\"b"), R"({"mode":"custom","url":"http://a\"b"})");
}

}  // namespace
}  // namespace quorvel::app::commands
