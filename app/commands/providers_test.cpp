/*
 * Sends the provider commands by name from a page in a headless shell and compares the kind and
 * exact JSON text of each reply. A call goes from the test thread to the shell, whose loop thread
 * hands it to the page command dispatcher, and the answer comes back through a future. Engine,
 * catalogue and fake programs share one test folder, so what a command reports depends on which
 * programs were put there before the call.
 */
#include "app/commands/providers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "engine/catalogue.hpp"
#include "platform/shell/headless.hpp"
#include "test_support.hpp"

namespace quorvel::app::commands {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;
using providers::testing::eventually;

// The provider commands behind a headless shell whose loop runs on its own thread, with window
// "main" on the chat page and the engine's programs played by the fake agent.
class ProviderCommandsTest : public ::testing::Test {
 protected:
  // Builds from the inside out: the engine's host and catalogue, the commands over that engine,
  // the shell that dispatches to them, then the loop and the window. The window is created once
  // the loop is known to run, and the tests call from it.
  void SetUp() override {
    providers::ProviderHost& host = folder_.host;
    // The test folder's bin comes first, so a fake program is found ahead of an installed one of
    // the same name.
    host.search_path = (folder_.path() / "bin").string() + ":/usr/bin:/bin";
    host.environment = {{"LANG", "C.UTF-8"}, {"HOME", host.home}};
    providers::ProviderEntry kimi =
        providers::new_cli_entry("kimi", "Kimi Code", providers::driver::Acp{{"acp"}}, "kimi", {});
    kimi.home_variable = "KIMI_SHARE_DIR";
    kimi.login_command = "kimi login";
    // The profile copies kimi with its home variable and login command, then takes its own id,
    // origin and home. The quote in that home makes the sign-in test cover shell quoting.
    providers::ProviderEntry profile = kimi;
    profile.id = "kimi@1";
    profile.origin = providers::ProviderOrigin::Profile;
    profile.home_override = "/data/it's/kimi-1";
    folder_.set_catalogue({
        providers::new_cli_entry("codex", "Codex", providers::driver::Codex{}, "codex", {}),
        providers::new_cli_entry("acp:mine", "Mine", providers::driver::Acp{}, "mine", {}),
        kimi,
        profile,
    });

    commands::CommandBodies bodies;
    add_provider_commands(bodies);
    auto managed = std::make_shared<ManagedShellState>();
    auto state = std::make_shared<ShellState>();
    state->update_required = std::make_shared<std::atomic<bool>>(false);
    state->engine = folder_.engine;
    managed->set(state);
    commands_ = std::make_shared<PageCommands>(std::move(bodies), std::vector<std::string>{"chat.test"},
                                               runtime_, managed);
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_.path(), folder_.path(), folder_.path() / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    // The handler holds its own shared pointer to the commands, so they stay alive as long as the
    // handler does.
    builder->opener().invoke_handler([commands = commands_](shell::InvokeRequest request) {
      return dispatch_page_command(*commands, std::move(request));
    });
    shell::AppContext context;
    context.package.identifier = "test.quorvel";
    context.acl.capabilities.push_back(
        shell::Capability{"chat",
                          {"main"},
                          "https://chat.test",
                          std::vector<std::string>(kPageCommands.begin(), kPageCommands.end())});
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(context)));
    loop_ = std::thread([this] { (void)shell_->run([](shell::RunEvent) {}); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = "https://chat.test/c/1";
    ASSERT_TRUE(shell_->create_window(window));
    shell_->sync();
  }
  // GoogleTest runs this even when an assertion in SetUp failed, so the loop may not have started.
  // A started one must be told to exit and joined, because destroying a joinable std::thread ends
  // the process.
  void TearDown() override {
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    runtime_->shutdown();
  }

  // Blocks for up to 20 seconds. A command that never answers becomes a "no answer" rejection, so
  // the comparison fails instead of the test hanging.
  shell::PageCallOutcome call(const std::string& command, const std::string& args = "{}") {
    auto pending = shell_->invoke("main", command, args);
    if (pending.wait_for(20s) != std::future_status::ready) return {Kind::RejectText, "no answer"};
    return pending.get();
  }
  // Must run before the call that should find the program, since a provider without one is
  // reported as not installed.
  void program(const std::string& name, const std::string& script) {
    fakes_.emplace_back(folder_.path() / "bin", name, QV_FAKE_AGENT_PATH);
    fakes_.back().script(script);
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlasts the shell, the
  // commands and the runtime that work with it.
  providers::testing::TestFolder folder_;
  std::vector<providers::testing::FakeAgent> fakes_;
  std::shared_ptr<base::async::Runtime> runtime_ = std::make_shared<base::async::Runtime>();
  std::shared_ptr<PageCommands> commands_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
};

constexpr std::string_view kMineReady =
    R"({"id":"acp:mine","title":"Mine","kind":"acp","health":{"state":"ready","version":"3.0.1"},)"
    R"("models":[],"default_model":null,"origin":"built_in","profiles":false,"account":null})";

// The listing keeps the catalogue's order and shows "mine" as ready with a null version.
TEST_F(ProviderCommandsTest, ListsAndProbes) {
  program("mine", "out mine 3.0.1\n");
  const auto listed = call("list_local_providers");
  EXPECT_EQ(listed.kind, Kind::Resolve);
  EXPECT_EQ(listed.payload,
            R"([{"id":"codex","title":"Codex","kind":"subscription","health":{"state":"not_installed"},)"
            R"("models":[],"default_model":null,"origin":"built_in","profiles":false,"account":null},)"
            R"({"id":"acp:mine","title":"Mine","kind":"acp","health":{"state":"ready","version":null},)"
            R"("models":[],"default_model":null,"origin":"built_in","profiles":false,"account":null},)"
            R"({"id":"kimi","title":"Kimi Code","kind":"acp","health":{"state":"not_installed"},)"
            R"("models":[],"default_model":null,"origin":"built_in","profiles":true,"account":null},)"
            R"({"id":"kimi@1","title":"Kimi Code","kind":"acp","health":{"state":"not_installed"},)"
            R"("models":[],"default_model":null,"origin":"profile","profiles":false,"account":null}])");
  // The probe fills in the version the listing left null: the fake's "mine 3.0.1" is reported as
  // "3.0.1".
  const auto probed = call("probe_provider", R"({"providerId":"acp:mine"})");
  EXPECT_EQ(probed.kind, Kind::Resolve);
  EXPECT_EQ(probed.payload, kMineReady);
  const auto unknown = call("probe_provider", R"({"providerId":"nobody"})");
  EXPECT_EQ(unknown.kind, Kind::RejectJson);
  EXPECT_EQ(unknown.payload, R"({"kind":"invalid_request","message":"unknown provider"})");

  // With no entries the listing loop never runs and just the two brackets remain.
  folder_.set_catalogue({});
  EXPECT_EQ(call("list_local_providers").payload, "[]");
}

TEST_F(ProviderCommandsTest, SignInStarts) {
  // A provider with a login command gets it back as text, even though no kimi program was set up
  // here.
  EXPECT_EQ(call("start_provider_login", R"({"providerId":"kimi"})").payload,
            R"({"mode":"terminal_command","command":"kimi login"})");
  // The home goes in front as a quoted variable. A single quote cannot stand inside single quotes,
  // so it becomes close, escaped quote, reopen; JSON then doubles the backslash.
  EXPECT_EQ(call("start_provider_login", R"({"providerId":"kimi@1"})").payload,
            R"({"mode":"terminal_command","command":"KIMI_SHARE_DIR='/data/it'\\''s/kimi-1' kimi login"})");
  EXPECT_EQ(
      call("start_provider_login", R"({"providerId":"acp:mine"})").payload,
      R"({"kind":"invalid_request","message":"this provider signs in with its own app or an API key"})");
  // No codex program exists yet, so the sign-in fails, and the next check wants no scratch folder
  // left by that failure.
  const auto missing = call("start_provider_login", R"({"providerId":"codex"})");
  EXPECT_EQ(missing.kind, Kind::RejectJson);
  EXPECT_EQ(missing.payload, R"({"kind":"unavailable","message":"Codex is not installed"})");
  EXPECT_TRUE(folder_.scratch_root_empty());

  // The address the login program prints reaches the shell's URL opener; the program then ends
  // and leaves nothing.
  program("codex",
          "when login\nerr Go to https://auth.example.test/oauth/authorize?client=q&state=s1 to sign in\n"
          "sleep 200\n");
  const auto browser = call("start_provider_login", R"({"providerId":"codex"})");
  EXPECT_EQ(browser.kind, Kind::Resolve);
  EXPECT_EQ(browser.payload, R"({"mode":"browser"})");
  // Polled, because the test does not count on the page being opened before the reply arrives.
  EXPECT_TRUE(eventually([&] { return !shell_->opened_urls().empty(); }));
  // Exactly one address, cut out of the printed line without the words around it.
  EXPECT_EQ(shell_->opened_urls(),
            std::vector<std::string>{"https://auth.example.test/oauth/authorize?client=q&state=s1"});
  EXPECT_TRUE(eventually([&] { return folder_.scratch_root_empty(); }));
}

}  // namespace
}  // namespace quorvel::app::commands
