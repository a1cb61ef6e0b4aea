// Turns on the real Codex program (npm, pinned in tests/peers), started under the sandbox tool
// with the provider profile, against a loopback stand-in for the model service's responses
// endpoint that streams its replies as server-sent events (tests/peers/codex/responses.mjs).
//
// The program only sees the environment the launch builds; its settings folder (CODEX_HOME,
// the entry's own home as an account profile has one) holds a config.toml that names the
// stand-in as its model provider, without retries. The namespace's network holds nothing but
// loopback: scripts/with-private-network runs it.
#include "codex.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "engine/catalogue.hpp"
#include "engine/probe.hpp"
#include "engine/turns.hpp"
#include "peer_testing.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using testing::describe;
using testing::ends;
using testing::eventually;
using testing::TestFolder;
using testing::TurnRecorder;

[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const fs::path kPeers = QV_PEERS_DIR;
const fs::path kCodex = kPeers / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";

class CodexPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QV_PRIVATE_NETWORK") == nullptr) return;
    folder_ = new TestFolder();
    testing::bring_loopback_up();
    service_ = new testing::LoopbackService();
    service_->start(kPeers, "codex/responses.mjs", folder_->path() / "requests.log");
    fs::create_directories(codex_home());
    std::ofstream(codex_home() / "config.toml") << "model_provider = \"loopback\"\n"
                                                   "[model_providers.loopback]\n"
                                                   "name = \"Loopback\"\n"
                                                   "base_url = \"http://127.0.0.1:" << service_->port() << "/v1\"\n"
                                                   "wire_api = \"responses\"\n"
                                                   "request_max_retries = 0\n"
                                                   "stream_max_retries = 0\n";
  }
  static void TearDownTestSuite() {
    delete service_;
    delete folder_;
    service_ = nullptr;
    folder_ = nullptr;
  }
  static fs::path codex_home() { return folder_->path() / "codex-home"; }

  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "runs through scripts/with-private-network (ctest: CodexPeer.RealProgram)";
    ASSERT_TRUE(fs::exists(kCodex)) << kCodex << " is missing: run scripts/install-deps";
    ProviderHost& host = folder_->host;
    host.environment = {{"HOME", host.home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    host.launch_mode = SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    ProviderEntry codex = new_cli_entry("codex", "Codex", driver::Codex{}, kCodex.string(), {".codex"});
    codex.home_variable = "CODEX_HOME";
    codex.home_override = codex_home().string();
    folder_->set_catalogue({codex});
  }

  // The events of one turn as the relay starts it; with `cancel_at_request` the turn is
  // cancelled once the service has its request.
  std::vector<std::string> run(std::string model, bool cancel_at_request = false) {
    const std::size_t requests_before = service_->requests().size();
    auto recorder = std::make_shared<TurnRecorder>();
    base::async::Runtime runtime({.task_threads = 2});
    auto id = runtime.block_on(testing::start_turn_on_task(folder_->engine, "codex", std::move(model),
                                                           {{ChatRole::User, "Say hello."}},
                                                           TurnRecorder::sink(recorder)));
    EXPECT_TRUE(id && *id) << "not started";
    if (cancel_at_request) {
      EXPECT_TRUE(eventually([&] { return service_->requests().size() > requests_before; }));
      tree_ = testing::processes_in_scratch(folder_->host.turn_scratch_root);
      cancel_local_turn(*folder_->engine.turns, **id);
    }
    EXPECT_TRUE(recorder->wait_final(std::chrono::seconds(60)));
    EXPECT_EQ(recorder->after_final, 0);
    return describe(recorder->snapshot());
  }

  // The probe's view as JSON; nothing of its runs is left afterwards.
  std::string probe(const std::string& id) {
    base::async::Runtime runtime({.task_threads = 2});
    auto view = runtime.block_on(probe_provider_future(folder_->engine, id)).value();
    EXPECT_TRUE(view.has_value()) << view.error().message;
    std::string json;
    if (view) write_provider_view_json(*view, json);
    EXPECT_TRUE(testing::processes_in_scratch(folder_->host.turn_scratch_root).empty());
    EXPECT_TRUE(folder_->scratch_root_empty());
    return json;
  }

  static inline TestFolder* folder_ = nullptr;
  static inline testing::LoopbackService* service_ = nullptr;
  std::vector<proc::ProcessEntry> tree_;
};

using Events = std::vector<std::string>;

TEST_F(CodexPeer, StreamsTheServicesAnswerInOrder) {
  EXPECT_EQ(run("test-text"), (Events{"delta Hel", "delta lo ", "delta there", "done end_turn"}));
  // What reached the service: the model as given, the driver's instructions, the prompt.
  const std::string request = service_->requests().back();
  const auto body = base::parse_json_value(request);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["model"], "test-text");
  EXPECT_NE(request.find(kCodexInstructions), std::string::npos);
  EXPECT_NE(request.find("Say hello."), std::string::npos);
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(CodexPeer, ACommandTheServiceAsksForEndsTheTurn) {
  // Codex reports the command it would run, or asks to approve it: either ends the turn.
  const Events events = run("test-tool");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0].starts_with("error ToolDenied: Codex ")) << events[0];
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(CodexPeer, CancelEndsTheProgramsWholeTree) {
  EXPECT_EQ(run("test-hang", true), Events{"cancelled"});
  EXPECT_FALSE(tree_.empty());
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  EXPECT_TRUE(testing::processes_in_scratch(folder_->host.turn_scratch_root).empty());
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(CodexPeer, TheProbeReadsItsVersionAndSignIn) {
  const std::string version = testing::package_version(kPeers / "node_modules/@openai/codex/package.json");
  ASSERT_FALSE(version.empty());
  // The loopback service needs no account, so the program counts as signed in.
  EXPECT_EQ(probe("codex"), R"({"id":"codex","title":"Codex","kind":"subscription","health":{"state":"ready",)"
                            R"("version":")" + version + R"("},"models":[],"default_model":null,"origin":"built_in",)"
                            R"("profiles":true,"account":null})");
  // A profile whose settings folder holds nothing yet has to sign in to the model service.
  ProviderEntry profile = folder_->host.catalogue->front();
  profile.id = "codex@1";
  profile.origin = ProviderOrigin::Profile;
  profile.home_override = (folder_->path() / "codex-profile").string();
  fs::create_directories(*profile.home_override);
  folder_->set_catalogue({profile});
  EXPECT_EQ(probe("codex@1"), R"({"id":"codex@1","title":"Codex","kind":"subscription",)"
                              R"("health":{"state":"needs_sign_in"},"models":[],"default_model":null,)"
                              R"("origin":"profile","profiles":false,"account":null})");
}

}  // namespace
}  // namespace quorvel::providers
