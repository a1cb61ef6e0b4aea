// Turns on the real Claude Code program (npm, pinned in tests/peers), started under the sandbox
// tool with the provider profile, against a loopback stand-in for the model service that streams
// its replies as server-sent events (tests/peers/claude/messages.mjs).
//
// The program only sees the environment the launch builds, so the service's address, a dummy
// key, no retries and no other traffic reach it through its system-wide managed settings file.
// That file goes into an overlay on /etc that only this test's private mount namespace sees,
// and the namespace's network holds nothing but loopback: scripts/with-private-network runs it.
#include "claude.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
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
#include "jsonrpc.hpp"
#include "peer_testing.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = platform::proc;
using base::ErrorKind;
using testing::describe;
using testing::ends;
using testing::eventually;
using testing::start_turn_on_task;
using testing::TestFolder;
using testing::TurnRecorder;

[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const fs::path kPeers = QV_PEERS_DIR;
const fs::path kClaude = kPeers / "node_modules/@anthropic-ai/claude-code/bin/claude.exe";

// The managed settings the program reads at /etc/claude-code, in an overlay over /etc.
void mount_managed_settings(const fs::path& layer, const std::string& port) {
  fs::create_directories(layer);
  ASSERT_EQ(::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  fs::create_directories(layer / "upper/claude-code");
  fs::create_directories(layer / "work");
  std::ofstream(layer / "upper/claude-code/managed-settings.json")
      << R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:)" << port
      << R"(","ANTHROPIC_API_KEY":"sk-test-not-a-key","CLAUDE_CODE_MAX_RETRIES":"0",)"
      << R"("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1","DISABLE_AUTOUPDATER":"1"}})";
  const std::string options =
      "lowerdir=/etc,upperdir=" + (layer / "upper").string() + ",workdir=" + (layer / "work").string();
  ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
}

class ClaudePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QV_PRIVATE_NETWORK") == nullptr) return;
    folder_ = new TestFolder();
    testing::bring_loopback_up();
    service_ = new testing::LoopbackService();
    service_->start(kPeers, "claude/messages.mjs", folder_->path() / "requests.log");
    mount_managed_settings(folder_->path() / "etc-layer", service_->port());
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    ::umount2("/etc", MNT_DETACH);
    ::umount2((folder_->path() / "etc-layer").c_str(), MNT_DETACH);
    delete service_;
    delete folder_;
  }

  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "runs through scripts/with-private-network (ctest: ClaudePeer.RealProgram)";
    ASSERT_TRUE(fs::exists(kClaude)) << kClaude << " is missing: run scripts/install-deps";
    ProviderHost& host = folder_->host;
    fs::create_directories(fs::path(host.home) / ".claude");
    if (!fs::exists(fs::path(host.home) / ".claude.json")) std::ofstream(fs::path(host.home) / ".claude.json") << "{}";
    host.environment = {{"HOME", host.home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    host.launch_mode = SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    std::vector<ProviderEntry> catalogue = built_in_providers();
    for (ProviderEntry& entry : catalogue) {
      if (entry.id == "claude") entry.binary = kClaude.string();
    }
    folder_->set_catalogue(std::move(catalogue));
  }

  // The events of one turn as the relay starts it; with `cancel_at_request` the turn is
  // cancelled once the service has its request.
  std::vector<std::string> run(std::string model, std::vector<ChatMessage> messages, bool cancel_at_request = false) {
    const std::size_t requests_before = service_->requests().size();
    auto recorder = std::make_shared<TurnRecorder>();
    base::async::Runtime runtime({.task_threads = 2});
    auto id = runtime.block_on(
        start_turn_on_task(folder_->engine, "claude", std::move(model), std::move(messages),
                           TurnRecorder::sink(recorder)));
    EXPECT_TRUE(id && *id) << "not started";
    if (cancel_at_request) {
      EXPECT_TRUE(eventually([&] { return service_->requests().size() > requests_before; }));
      tree_ = testing::processes_in_scratch(folder_->host.turn_scratch_root);
      cancel_local_turn(*folder_->engine.turns, **id);
    }
    EXPECT_TRUE(recorder->wait_final());
    EXPECT_EQ(recorder->after_final, 0);
    return describe(recorder->snapshot());
  }
  static inline TestFolder* folder_ = nullptr;
  static inline testing::LoopbackService* service_ = nullptr;
  std::vector<proc::ProcessEntry> tree_;
};

using Events = std::vector<std::string>;

TEST_F(ClaudePeer, StreamsTheServicesAnswerInOrder) {
  const std::vector<ChatMessage> talk = {{ChatRole::System, "Answer briefly."}, {ChatRole::User, "Say hello."}};
  EXPECT_EQ(run("test-text", talk), (Events{"delta Hel", "delta lo ", "delta there", "done end_turn"}));
  // What reached the service: the model as given, no tools, the conversation as one prompt.
  const auto request = base::parse_json_value(service_->requests().back());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)["model"], "test-text");
  EXPECT_EQ((*request)["tools"], base::JsonValue::array());
  const std::string prompt = base::write_json_value(base::JsonValue(transcript_prompt(talk)));
  const std::string first = base::write_json_value((*request)["messages"][0]);
  EXPECT_NE(first.find(prompt.substr(1, prompt.size() - 2)), std::string::npos) << first;
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(ClaudePeer, AToolTheServiceStartsEndsTheTurn) {
  EXPECT_EQ(run("test-tool", {{ChatRole::User, "List my files."}}),
            Events{"error ToolDenied: Claude started a tool; Chat Mode runs none"});
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(ClaudePeer, ARefusedKeyAsksForSignIn) {
  const Events events = run("test-unauthorized", {{ChatRole::User, "hi"}});
  ASSERT_FALSE(events.empty());
  const std::string failed = "error AuthRequired: ";
  ASSERT_TRUE(events.back().starts_with(failed)) << events.back();
  // The program also writes the failure as a whole assistant message, whose text is forwarded
  // as no partial delta came before it.
  EXPECT_EQ(events, (Events{"delta " + events.back().substr(failed.size()), events.back()}));
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(ClaudePeer, CancelEndsTheProgramsWholeTree) {
  EXPECT_EQ(run("test-hang", {{ChatRole::User, "hi"}}, true), Events{"cancelled"});
  EXPECT_FALSE(tree_.empty());
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  EXPECT_TRUE(testing::processes_in_scratch(folder_->host.turn_scratch_root).empty());
  EXPECT_TRUE(folder_->scratch_root_empty());
}

TEST_F(ClaudePeer, TheProbeReadsItsVersionAndSignIn) {
  // The managed settings give the program a key: signed in, without an account.
  const std::string version = testing::package_version(kPeers / "node_modules/@anthropic-ai/claude-code/package.json");
  ASSERT_FALSE(version.empty());
  base::async::Runtime runtime({.task_threads = 2});
  auto view = runtime.block_on(probe_provider_future(folder_->engine, "claude")).value();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(view->health, ProviderHealth(health::Ready{version}));
  EXPECT_EQ(view->account, std::nullopt);
  EXPECT_TRUE(testing::processes_in_scratch(folder_->host.turn_scratch_root).empty());
  EXPECT_TRUE(folder_->scratch_root_empty());
}

}  // namespace
}  // namespace quorvel::providers
