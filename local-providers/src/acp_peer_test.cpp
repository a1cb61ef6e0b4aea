// Turns on an ACP agent built on the protocol's own SDK (tests/peers/acp/agent.mjs), started under
// the sandbox tool with the provider profile: the client side checked against an agent side that
// was written elsewhere.
#include "acp.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent_turn_testing.hpp"
#include "engine/catalogue.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using base::JsonValue;
using testing::ends;

[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const fs::path kAgent = fs::path(QV_PEERS_DIR) / "acp/agent.mjs";

class AcpPeer : public testing::AgentTurnTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::path(QV_PEERS_DIR) / "node_modules/@agentclientprotocol/sdk"))
        << "the ACP SDK is missing: run scripts/install-deps";
    const fs::path log = fs::path(folder_.host.home) / ".sdk-agent" / "log";
    configure({new_cli_entry("acp:custom:sdk", "SDK Agent", driver::Acp{{kAgent.string(), log.string()}}, "node",
                             {".sdk-agent"})},
              log);
    folder_.host.search_path = "/usr/local/bin:/usr/bin:/bin";
  }
  std::vector<std::string> run(std::string prompt, std::string model = "default", bool cancel = false) {
    return AgentTurnTest::run("acp:custom:sdk", "", {{ChatRole::User, std::move(prompt)}}, std::move(model), cancel);
  }
  // The agent's log: one JSON value a line.
  std::vector<JsonValue> logged() const {
    std::vector<JsonValue> out;
    std::istringstream lines(record());
    for (std::string line; std::getline(lines, line);) out.push_back(base::parse_json_value(line).value());
    return out;
  }
  std::vector<int> started_pids() const override {
    std::vector<int> pids;
    for (const JsonValue& entry : logged()) {
      if (entry.value("did", "") == "spawn") pids = {entry["self"].get<int>(), entry["pid"].get<int>()};
    }
    return pids;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const JsonValue& entry : logged()) {
      if (entry.contains("method")) out.push_back(entry["method"].get<std::string>());
    }
    return out;
  }
};

using Events = std::vector<std::string>;

TEST_P(AcpPeer, StreamsTheChunksInOrder) {
  EXPECT_EQ(run("stream"), (Events{"delta Hel", "delta lo ", "delta there", "done end_turn"}));
  const std::vector<JsonValue> got = logged();
  ASSERT_EQ(got.size(), 3U);
  const JsonValue& initialize = got[0]["params"];
  EXPECT_EQ(initialize["protocolVersion"], 1);
  EXPECT_EQ(initialize["clientCapabilities"]["fs"], JsonValue({{"readTextFile", false}, {"writeTextFile", false}}));
  EXPECT_EQ(initialize["clientCapabilities"]["terminal"], false);
  EXPECT_EQ(initialize["clientInfo"]["name"], "quorvel-desktop");
  const JsonValue& created = got[1]["params"];
  EXPECT_EQ(fs::path(created["cwd"].get<std::string>()).parent_path(), fs::path(folder_.host.turn_scratch_root));
  EXPECT_EQ(created["mcpServers"], JsonValue::array());
  EXPECT_EQ(got[2]["params"]["prompt"], base::parse_json_value(R"([{"type":"text","text":"stream"}])").value());
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(AcpPeer, AModelThisAgentCannotSelectFailsTheTurn) {
  // The SDK's agents know no session/set_model: they answer that the method is not found.
  EXPECT_EQ(run("stream", "model-x"), Events{"error Unavailable: \"Method not found\": session/set_model"});
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "session/new"}));
}

TEST_P(AcpPeer, APermissionRequestIsCancelledAndEndsTheTurn) {
  EXPECT_EQ(run("permission"), Events{"error ToolDenied: the agent asked for session/request_permission"});
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(AcpPeer, CancelKillsTheTreeAndSendsNoCancellation) {
  EXPECT_EQ(run("hang", "default", true), (Events{"delta waiting", "cancelled"}));
  ASSERT_EQ(tree_.size(), 2U);
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  EXPECT_TRUE(folder_.scratch_root_empty());
}

INSTANTIATE_TEST_SUITE_P(UnderTheSandboxTool, AcpPeer, ::testing::Values(testing::Mode::Sandboxed), testing::mode_name);

}  // namespace
}  // namespace quorvel::providers
