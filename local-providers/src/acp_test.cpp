#include "acp.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_turn_testing.hpp"
#include "antigravity.hpp"
#include "engine/catalogue.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using base::ErrorKind;
using base::JsonValue;
using testing::ends;
using testing::record_values;
using testing::TestFolder;

[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

JsonValue json(std::string_view text) { return base::parse_json_value(text).value(); }

TEST(AcpHandler, RequestsAreRefusedAndEndTheTurn) {
  AcpPeerHandler handler(nullptr);
  EXPECT_EQ(acp_refuse_request(handler, "session/request_permission", json(R"({"options":[]})")),
            json(R"({"outcome":{"outcome":"cancelled"}})"));
  EXPECT_EQ(acp_take_failure(handler),
            base::engine_error_new(ErrorKind::ToolDenied, "the agent asked for session/request_permission"));
  EXPECT_EQ(acp_take_failure(handler), std::nullopt);
  for (const char* method : {"fs/read_text_file", "fs/write_text_file", "terminal/create", "x"}) {
    EXPECT_EQ(acp_refuse_request(handler, method, nullptr),
              std::unexpected(RpcError{-32601, std::string(method) + " is refused: Quorvel Chat Mode runs no tools"}));
  }
  EXPECT_EQ(acp_take_failure(handler), base::engine_error_new(ErrorKind::ToolDenied, "the agent asked for x"));
}

TEST(AcpHandler, OnlyTextChunksOfSessionUpdatesAreTheAnswer) {
  const auto tool = base::fail(ErrorKind::ToolDenied, "the agent started a tool; Chat Mode runs none");
  struct Case {
    std::string method;
    std::string params;
    std::vector<std::string> deltas;
    base::Result<void> done = {};
  };
  const auto chunk = [](std::string_view content) {
    return R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":)" + std::string(content) + "}}";
  };
  const Case cases[] = {
      {"session/update", chunk(R"({"type":"text","text":"Hi"})"), {"Hi"}},
      {"session/update", chunk(R"({"type":"text","text":""})"), {}},
      {"session/update", chunk(R"({"type":"image","text":"no","data":""})"), {}},
      {"session/update", chunk(R"({"type":"text","text":5})"), {}},
      {"session/update", chunk("null"), {}},
      {"session/update", R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"plan","entries":[]}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"tool_call","toolCallId":"1"}})", {}, tool},
      {"session/update", R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"1"}})", {}, tool},
      {"session/update", R"({"update":{"content":{"type":"text","text":"x"}}})", {}},
      {"session/update", R"({"sessionId":"s"})", {}},
      {"session/update", "[1]", {}},
      {"session/other", chunk(R"({"type":"text","text":"x"})"), {}},
      {"", "null", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> deltas;
    const DeltaFn sink = [&](std::string text) { deltas.push_back(std::move(text)); };
    AcpPeerHandler handler(&sink);
    EXPECT_EQ(acp_on_notification(handler, c.method, json(c.params)), c.done) << c.params;
    EXPECT_EQ(deltas, c.deltas) << c.params;
    // Without a sink (a sign-in) text goes nowhere, and a tool still ends the run.
    AcpPeerHandler quiet(nullptr);
    EXPECT_EQ(acp_on_notification(quiet, c.method, json(c.params)), c.done) << c.params;
  }
}

TEST(Antigravity, VersionCheck) {
  const auto older = base::fail(ErrorKind::Unavailable, "Antigravity 1.5.0 is older than 1.5.1");
  const std::pair<std::string, base::Result<void>> cases[] = {
      {R"({})", {}},
      {R"({"agentInfo":{"name":"agy"}})", {}},
      {R"({"agentInfo":{"version":151}})", {}},
      {R"({"agentInfo":{"version":"dev build"}})", {}},
      {R"({"agentInfo":{"version":"1.5.0"}})", older},
      {R"({"agentInfo":{"version":"agy v1.5.0-rc.2"}})", older},
      {R"({"agentInfo":{"version":"0.99.99"}})", base::fail(ErrorKind::Unavailable, "Antigravity 0.99.99 is older than 1.5.1")},
      {R"({"agentInfo":{"version":"1.5.1"}})", {}},
      {R"({"agentInfo":{"version":"1.10.0"}})", {}},
      {R"({"agentInfo":{"version":"2.0.0"}})", {}},
      {"null", {}},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(check_antigravity_version(json(result)), expected) << result;
}

TEST(Antigravity, LaunchInAPrivateHome) {
  TestFolder folder;
  testing::FakeAgent agy(folder.path() / "bin", "agy", QV_FAKE_AGENT_PATH);
  folder.host.search_path = (folder.path() / "bin").string();
  folder.host.environment = {{"HOME", folder.host.home}, {"GEMINI_HOME", "/elsewhere"}};
  const ProviderEntry entry = new_cli_entry("antigravity", "Antigravity", driver::Antigravity{}, "agy", {});
  const fs::path home = fs::path(folder.host.data_folder) / "agy-home";
  fs::create_directories(folder.host.turn_scratch_root);

  const auto launch = prepare_antigravity_launch(folder.host, entry, folder.host.turn_scratch_root);
  ASSERT_TRUE(launch.has_value()) << launch.error().message;
  EXPECT_EQ(launch->program, agy.program());
  EXPECT_EQ(launch->args, std::vector<std::string>{"acp"});
  std::vector<std::string> homes;
  for (const auto& [name, value] : launch->env) {
    if (name == "GEMINI_HOME") homes.push_back(value);
  }
  EXPECT_EQ(homes, std::vector<std::string>{home.string()});
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);

  // An existing home that was widened is made private again.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(prepare_antigravity_launch(folder.host, entry, folder.host.turn_scratch_root).has_value());
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);

  fs::remove_all(home);
  std::ofstream(home) << "a file where the home goes";
  EXPECT_EQ(prepare_antigravity_launch(folder.host, entry, folder.host.turn_scratch_root),
            base::fail(ErrorKind::Sandbox, "Antigravity's home cannot be created"));

  folder.host.search_path = "/usr/bin:/bin";
  EXPECT_EQ(prepare_antigravity_launch(folder.host, entry, folder.host.turn_scratch_root),
            base::fail(ErrorKind::Unavailable, "Antigravity is not installed"));
}

// An ACP agent's exchange up to its answer to session/new.
std::string opening(std::string_view initialized) {
  return "recv initialize\nreply " + std::string(initialized) + "\nrecv session/new\nreply {\"sessionId\":\"s-1\"}\n";
}
std::string update(std::string_view body) {
  return R"(out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":)" + std::string(body) +
         "}}\n";
}
std::string chunk(std::string_view text) {
  return update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + std::string(text) +
                R"("}})");
}

class AcpTurnTest : public testing::AgentTurnTest {
 protected:
  void SetUp() override {
    ProviderEntry custom = new_cli_entry("acp:custom:fake", "Fake Agent", driver::Acp{{"--acp", "--quiet"}}, "fake-acp",
                                         {".fake-acp"});
    ProviderEntry agy = new_cli_entry("antigravity", "Antigravity", driver::Antigravity{}, "fake-acp", {".fake-acp"});
    start("fake-acp", {custom, agy}, fs::path(folder_.host.home) / ".fake-acp" / "record", QV_FAKE_AGENT_PATH);
  }
  std::vector<JsonValue> received() const {
    std::vector<JsonValue> out;
    for (const std::string& line : record_values(record(), "recv")) out.push_back(json(line));
    return out;
  }
};

using Events = std::vector<std::string>;
const std::vector<ChatMessage> kTalk = {{ChatRole::System, "be brief"}, {ChatRole::User, "hi"}};

TEST_P(AcpTurnTest, StreamsTheSessionsChunks) {
  const Events events =
      run("acp:custom:fake",
          opening(R"({"protocolVersion":1,"agentCapabilities":{}})") + "recv session/set_model\nreply null\n" +
              "recv session/prompt\nout log line before the answer\n" + chunk("Hel") + chunk("") +
              update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})") +
              R"(out {"jsonrpc":"2.0","method":"session/unknown","params":{}})" "\n" + chunk("lo") +
              "reply {\"stopReason\":\"max_tokens\"}\nhang\n",
          kTalk, "model-b");
  EXPECT_EQ(events, (Events{"delta Hel", "delta lo", "done max_tokens"}));

  const std::string seen = record();
  EXPECT_EQ(record_values(seen, "arg"), (std::vector<std::string>{"--acp", "--quiet"}));
  const std::vector<std::string> cwd = record_values(seen, "cwd");
  ASSERT_EQ(cwd.size(), 1U);
  const std::vector<JsonValue> got = received();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0], json(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":
      {"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":
      {"name":"quorvel-desktop","title":"Quorvel Desktop","version":"0.2.2"},"protocolVersion":1}})"));
  EXPECT_EQ(got[1], JsonValue({{"id", 2}, {"jsonrpc", "2.0"}, {"method", "session/new"},
                               {"params", {{"cwd", cwd[0]}, {"mcpServers", JsonValue::array()}}}}));
  EXPECT_EQ(got[2], json(R"({"id":3,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"model-b","sessionId":"s-1"}})"));
  EXPECT_EQ(got[3], JsonValue({{"id", 4}, {"jsonrpc", "2.0"}, {"method", "session/prompt"},
                               {"params", {{"prompt", JsonValue::array({{{"text", transcript_prompt(kTalk)}, {"type", "text"}}})},
                                           {"sessionId", "s-1"}}}}));
  EXPECT_EQ(fs::path(cwd[0]).parent_path(), fs::path(folder_.host.turn_scratch_root));
  EXPECT_TRUE(folder_.scratch_root_empty());

  // Without a model: no session/set_model, the prompt is request 3; no stop reason is end_turn.
  EXPECT_EQ(run("acp:custom:fake", opening("{}") + "recv session/prompt\nreply {}\nhang\n", kTalk),
            Events{"done end_turn"});
  EXPECT_EQ(received().back()["id"], 3);
  EXPECT_EQ(run("acp:custom:fake", opening("{}") + "recv session/prompt\nreply {\"stopReason\":1}\nhang\n", kTalk),
            Events{"done end_turn"});
}

TEST_P(AcpTurnTest, RequestsAndToolsEndTheTurn) {
  struct Case {
    std::string name;
    std::string script;
    Events events;
  };
  const std::string prompt = opening("{}") + "recv session/prompt\n" + chunk("Let me check");
  const std::vector<Case> cases = {
      {"a permission request",
       prompt + R"(out {"id":0,"jsonrpc":"2.0","method":"session/request_permission","params":{"options":[]}})" "\nhang\n",
       {"delta Let me check", "error ToolDenied: the agent asked for session/request_permission"}},
      {"a file read", prompt + R"(out {"id":"r","jsonrpc":"2.0","method":"fs/read_text_file","params":{"path":"/etc/passwd"}})" "\nhang\n",
       {"delta Let me check", "error ToolDenied: the agent asked for fs/read_text_file"}},
      {"a terminal", prompt + R"(out {"id":9,"jsonrpc":"2.0","method":"terminal/create","params":{"command":"ls"}})" "\nhang\n",
       {"delta Let me check", "error ToolDenied: the agent asked for terminal/create"}},
      {"a started tool", prompt + update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read"})") + "hang\n",
       {"delta Let me check", "error ToolDenied: the agent started a tool; Chat Mode runs none"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run("acp:custom:fake", c.script, kTalk), c.events) << c.name;
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(AcpTurnTest, BadAnswersAndEarlyExits) {
  struct Case {
    std::string name;
    std::string script;
    Events events;
  };
  const std::vector<Case> cases = {
      {"no session id", "recv initialize\nreply {}\nrecv session/new\nreply {\"sessionId\":7}\nhang\n",
       {"error Protocol: the agent returned no session"}},
      {"an error answer", opening("{}") + "recv session/prompt\nout {\"id\":3,\"error\":{\"code\":-32603,\"message\":\"Quota exceeded\"}}\nhang\n",
       {"error UsageLimit: Quota exceeded"}},
      {"an agent without session/set_model",
       opening("{}") + "recv session/set_model\nout {\"id\":3,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\nhang\n",
       {"error Unavailable: Method not found"}},
      {"an exit after initialize with a sign-in hint",
       "recv initialize\nreply {}\nrecv session/new\nerr please run `fake-acp login` first\nexit 1\n",
       {"error AuthRequired: the provider exited before it answered"}},
      {"an exit in the middle", opening("{}") + "recv session/prompt\n" + chunk("par") + "exit 0\n",
       {"delta par", "error Protocol: the provider exited before it answered"}},
  };
  for (const Case& c : cases) {
    const std::string model = c.name == "an agent without session/set_model" ? "m" : "default";
    EXPECT_EQ(run("acp:custom:fake", c.script, kTalk, model), c.events) << c.name;
  }
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(AcpTurnTest, AntigravityInItsHomeAndAtItsVersion) {
  EXPECT_EQ(run("antigravity", "recv initialize\nreply {\"agentInfo\":{\"version\":\"1.5.0\"}}\nhang\n", kTalk),
            Events{"error Unavailable: Antigravity 1.5.0 is older than 1.5.1"});
  EXPECT_EQ(received().size(), 1U);  // no session was opened

  EXPECT_EQ(run("antigravity", opening(R"({"agentInfo":{"version":"1.5.1"}})") + "recv session/prompt\n" + chunk("ok") +
                                   "reply {\"stopReason\":\"end_turn\"}\nhang\n",
                kTalk),
            (Events{"delta ok", "done end_turn"}));
  const std::string seen = record();
  EXPECT_EQ(record_values(seen, "arg"), std::vector<std::string>{"acp"});
  const std::string home = (fs::path(folder_.host.data_folder) / "agy-home").string();
  const std::vector<std::string> env = record_values(seen, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "GEMINI_HOME=" + home), env.end());
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(AcpTurnTest, CancelKillsTheWholeTreeAndSendsNothing) {
  const Events events = run("acp:custom:fake",
                            opening("{}") + "recv session/prompt\norphan session\norphan\n" + chunk("thinking") +
                                "recv\nhang\n",
                            kTalk, "default", true);
  EXPECT_EQ(events, (Events{"delta thinking", "cancelled"}));
  ASSERT_EQ(tree_.size(), 3U);
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  // Nothing came after the prompt: no cancellation, no closing message.
  EXPECT_EQ(received().size(), 3U);
  EXPECT_TRUE(folder_.scratch_root_empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, AcpTurnTest, ::testing::Values(testing::Mode::Direct, testing::Mode::Sandboxed),
                         testing::mode_name);

}  // namespace
}  // namespace quorvel::providers
