#include "codex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_turn_testing.hpp"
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

using Args = std::vector<std::string>;
const Args kFeatures = {"--config", "features.connectors=false", "--config", "features.plugins=false",
                        "--config", "features.apps=false",       "--config", "features.hooks=false",
                        "--config", "features.codex_hooks=false"};

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CodexArgs, ListingAndAppServer) {
  EXPECT_EQ(codex_mcp_list_args(), concat(kFeatures, {"mcp", "list", "--json"}));
  EXPECT_EQ(kCodexInstructions.size(), 135U);

  struct Case {
    Args names;
    Args expected;
  };
  const Case cases[] = {
      {{}, concat({"app-server"}, kFeatures)},
      {{"a", "b.c"},
       concat(concat({"app-server", "--config", R"(mcp_servers={"a"={enabled=false},"b.c"={enabled=false}})"}, kFeatures),
              {"--config", "mcp_servers.a.enabled=false"})},
      // Quotes and backslashes are escaped in the table; the dotted key keeps the name as it is.
      {{"q\"x", "back\\slash", "k=v"},
       concat(concat({"app-server", "--config",
                      R"(mcp_servers={"q\"x"={enabled=false},"back\\slash"={enabled=false},"k=v"={enabled=false}})"},
                     kFeatures),
              {"--config", "mcp_servers.q\"x.enabled=false", "--config", "mcp_servers.back\\slash.enabled=false"})},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_app_server_args(c.names), c.expected) << ::testing::PrintToString(c.names);
  EXPECT_EQ(quote_mcp_server_entry("\xFF"), base::fail(ErrorKind::Sandbox, "bad name"));
}

TEST(CodexListing, EnabledNamesOrTheListingsError) {
  const auto not_listed = base::fail(ErrorKind::Sandbox, "Codex MCP servers could not be listed, so nothing ran");
  const auto unsafe =
      base::fail(ErrorKind::Sandbox, "a Codex MCP server name cannot be switched off safely, so nothing ran");
  using Names = std::vector<std::string>;
  const std::pair<std::string, base::Result<Names>> cases[] = {
      {"[]", Names{}},
      {" \n\xC2\xA0[]\r\n", Names{}},
      {R"([{"name":"a","enabled":true,"transport":{"type":"stdio"}},["b",true],{"enabled":false,"name":"c"}])",
       Names{"a", "b"}},
      // Only enabled names are checked.
      {R"([{"name":"","enabled":false},{"name":"\u0001","enabled":false}])", Names{}},
      {"[{\"name\":\"" + std::string(128, 'n') + "\",\"enabled\":true}]", Names{std::string(128, 'n')}},
      {"[{\"name\":\"" + std::string(129, 'n') + "\",\"enabled\":true}]", unsafe},
      {R"([{"name":"","enabled":true}])", unsafe},
      {R"([{"name":"tab\there","enabled":true}])", unsafe},
      {R"([{"name":"next\u0085line","enabled":true}])", unsafe},
      {R"([{"name":"a"}])", not_listed},
      {R"([{"name":"a","enabled":true,"name":"b"}])", not_listed},
      {R"([{"name":"a","enabled":"yes"}])", not_listed},
      {R"([["a"]])", not_listed},
      {R"([] [])", not_listed},
      {R"({"servers":[]})", not_listed},
      {"No MCP servers configured yet.", not_listed},
      {"", not_listed},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(read_codex_mcp_servers(output), expected) << output;
}

TEST(CodexFailures, MessageAndKindFromTheErrorValue) {
  const auto value = [](std::string_view text) { return base::parse_json_value(text).value(); };
  EXPECT_EQ(codex_failure_text(value(R"({"message":"stream disconnected"})")),
            base::engine_error_new(ErrorKind::Protocol, "stream disconnected"));
  // The whole value takes part in the classification; the message stays its own.
  EXPECT_EQ(codex_failure_text(value(R"({"codexErrorInfo":"usageLimitExceeded","message":"try later"})")),
            base::engine_error_new(ErrorKind::UsageLimit, "try later"));
  EXPECT_EQ(codex_failure_text(value(R"({"message":5,"detail":"401 Unauthorized"})")),
            base::engine_error_new(ErrorKind::AuthRequired, "Codex failed"));
  EXPECT_EQ(codex_failure_text(JsonValue(nullptr)), base::engine_error_new(ErrorKind::Protocol, "Codex failed"));
  EXPECT_EQ(codex_failure_text(value("{\"message\":\"" + std::string(450, 'm') + "\"}")).message, std::string(400, 'm'));
}

TEST(CodexHandler, EveryRequestIsRefusedAndEndsTheTurn) {
  const DeltaFn ignore = [](std::string) {};
  CodexPeerHandler handler(ignore);
  for (const char* method : {"item/commandExecution/requestApproval", "item/fileChange/requestApproval",
                             "execCommandApproval", "applyPatchApproval"}) {
    EXPECT_EQ(handler.on_request(method, nullptr), JsonValue({{"decision", "decline"}})) << method;
    EXPECT_EQ(handler.take_failure(), base::engine_error_new(ErrorKind::ToolDenied, std::string("Codex asked for ") + method));
  }
  for (const char* method : {"/requestApprovalx", "item/tool/call", "requestApproval", ""}) {
    EXPECT_EQ(handler.on_request(method, nullptr), std::unexpected(refuse_peer_request(method))) << method;
  }
  // The last request's failure is the one handed over, once.
  EXPECT_EQ(handler.take_failure(), base::engine_error_new(ErrorKind::ToolDenied, "Codex asked for "));
  EXPECT_EQ(handler.take_failure(), std::nullopt);
}

TEST(CodexHandler, NotificationsGiveDeltasAndOneOutcome) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> notifications;  // method, params
    std::vector<std::string> deltas;
    std::optional<base::Result<std::string>> outcome;
    std::optional<base::EngineError> failed = std::nullopt;  // the notification that ends the turn at once
  };
  const std::string completed = R"({"turn":{"status":"completed"}})";
  const auto failed_turn = base::fail(ErrorKind::Protocol, "boom");
  const auto retried = base::fail(ErrorKind::UsageLimit, "quota");
  const std::vector<Case> cases = {
      {"deltas then completed",
       {{"item/started", R"({"item":{"type":"agentMessage"}})"},
        {"item/agentMessage/delta", R"({"delta":"Hel"})"},
        {"item/agentMessage/delta", R"({"delta":""})"},
        {"item/agentMessage/delta", R"({"delta":7})"},
        {"item/agentMessage/delta", R"({})"},
        {"item/agentMessage/delta", R"({"delta":"lo"})"},
        {"turn/completed", completed}},
       {"Hel", "lo"},
       "end_turn"},
      {"interrupted", {{"turn/completed", R"({"turn":{"status":"interrupted"}})"}}, {}, "interrupted"},
      {"a failed turn", {{"turn/completed", R"({"turn":{"status":"failed","error":{"message":"boom"}}})"}}, {}, failed_turn},
      {"a turn without status", {{"turn/completed", R"({})"}}, {}, base::fail(ErrorKind::Protocol, "Codex failed")},
      {"an error that will be retried changes nothing",
       {{"error", R"({"error":{"message":"quota"},"willRetry":true})"}, {"turn/completed", completed}}, {}, "end_turn"},
      {"an error wins over a later completion",
       {{"item/agentMessage/delta", R"({"delta":"x"})"}, {"error", R"({"error":{"message":"quota"},"willRetry":false})"},
        {"turn/completed", completed}},
       {"x"},
       retried},
      {"an error wins over an earlier completion",
       {{"turn/completed", completed}, {"error", R"({"error":{"message":"quota"}})"}}, {}, retried},
      {"of several errors the last counts",
       {{"error", R"({"error":{"message":"boom"}})"}, {"error", R"({"error":{"message":"quota"}})"}}, {}, retried},
      {"of several completions the first counts",
       {{"turn/completed", R"({"turn":{"status":"interrupted"}})"}, {"turn/completed", completed}}, {}, "interrupted"},
      {"an error without its value", {{"error", R"({})"}}, {}, base::fail(ErrorKind::Protocol, "Codex failed")},
      {"allowed items and other notifications change nothing",
       {{"item/started", R"({"item":{"type":"reasoning"}})"}, {"item/started", R"({"item":{"type":"plan"}})"},
        {"item/started", R"({"item":{"type":"userMessage"}})"},
        {"item/started", R"({"item":{"type":"contextCompaction"}})"}, {"thread/started", R"({"thread":{}})"},
        {"item/completed", R"({"item":{"type":"commandExecution"}})"}, {"", "null"}},
       {},
       std::nullopt},
      {"a command item ends the turn", {{"item/started", R"({"item":{"type":"commandExecution"}})"}}, {}, std::nullopt,
       base::engine_error_new(ErrorKind::ToolDenied, "Codex started a commandExecution item")},
      {"an item without a type ends the turn", {{"item/started", R"({"item":{}})"}}, {}, std::nullopt,
       base::engine_error_new(ErrorKind::ToolDenied, "Codex started a  item")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> deltas;
    const DeltaFn sink = [&](std::string text) { deltas.push_back(std::move(text)); };
    CodexPeerHandler handler(sink);
    std::optional<base::EngineError> failed;
    for (const auto& [method, params] : c.notifications) {
      auto done = handler.on_notification(method, base::parse_json_value(params).value());
      if (!done) failed = done.error();
    }
    EXPECT_EQ(deltas, c.deltas) << c.name;
    EXPECT_EQ(handler.take_outcome(), c.outcome) << c.name;
    EXPECT_FALSE(handler.take_outcome().has_value()) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
  }
}

TEST(RunWithDeadline, APassedLimitEndsTheWholeTree) {
  TestFolder folder;
  testing::FakeAgent fake(folder.path() / "bin", "codex", QV_FAKE_AGENT_PATH);
  const fs::path record = folder.path() / "record";
  fake.script("record " + record.string() + "\norphan session\nout partial\nhang\n");
  folder.host.search_path = (folder.path() / "bin").string();
  const ProviderEntry entry = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {});
  base::async::Runtime runtime({.task_threads = 1});
  const auto started = std::chrono::steady_clock::now();
  const auto run =
      runtime.block_on(run_with_deadline(folder.host, entry, {"--version"}, std::chrono::milliseconds(300))).value();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(run, base::fail(ErrorKind::Unavailable, "the provider did not answer in time"));
  for (const std::string& pid : record_values(testing::read_file(record), "orphan")) {
    const auto seen = proc::read_process(std::stoi(pid));
    if (seen) {
      EXPECT_TRUE(ends(*seen)) << pid;
    }
  }
  EXPECT_TRUE(folder.scratch_root_empty());

  // A program that ends is judged by its exit status; its output is read to the end.
  fake.script("out codex-cli 0.46.0\nerr noise\nexit 3\n");
  EXPECT_EQ(runtime.block_on(run_with_deadline(folder.host, entry, {}, std::chrono::seconds(10))).value(),
            (ProviderRunOutput{.success = false, .output = "codex-cli 0.46.0\n"}));
  fake.script("raw \\xFFok\n");
  EXPECT_EQ(runtime.block_on(run_with_deadline(folder.host, entry, {}, std::chrono::seconds(10))).value(),
            (ProviderRunOutput{.success = true, .output = "\xEF\xBF\xBDok"}));
  EXPECT_TRUE(folder.scratch_root_empty());
}

// The listing section of a fake Codex, with `servers` as its output.
std::string listing(std::string_view servers) { return "when mcp\nout " + std::string(servers) + "\n"; }

// The app server's opening up to the answer to turn/start.
const std::string kAppServerOpening =
    "when app-server\nrecv initialize\nreply {\"userAgent\":\"fake\"}\nrecv initialized\nrecv thread/start\n"
    "reply {\"thread\":{\"id\":\"th-1\"}}\nrecv turn/start\n";

std::string notify(std::string_view method, std::string_view params) {
  return "out {\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(method) + "\",\"params\":" + std::string(params) + "}\n";
}
std::string delta(std::string_view text) { return notify("item/agentMessage/delta", "{\"delta\":\"" + std::string(text) + "\"}"); }

class CodexTurnTest : public testing::AgentTurnTest {
 protected:
  void SetUp() override {
    ProviderEntry codex = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {".codex"});
    codex.home_variable = "CODEX_HOME";
    start("codex", {codex}, fs::path(folder_.host.home) / ".codex" / "record", QV_FAKE_AGENT_PATH);
  }
  std::vector<std::string> run(const std::string& script, std::string model = "default",
                               bool cancel_at_first_delta = false) {
    return AgentTurnTest::run("codex", script, kHello, std::move(model), cancel_at_first_delta);
  }
  // What the app server read, as JSON values.
  std::vector<JsonValue> received() const {
    std::vector<JsonValue> out;
    for (const std::string& line : record_values(record(), "recv")) out.push_back(base::parse_json_value(line).value());
    return out;
  }
  const std::vector<ChatMessage> kHello = {{ChatRole::User, "hello"}};
};

using Events = std::vector<std::string>;

TEST_P(CodexTurnTest, ListsTheServersThenStreamsTheTurn) {
  const Events events =
      run(listing(R"([{"name":"docs","enabled":true},{"name":"a.b","enabled":true},{"name":"off","enabled":false}])") +
              kAppServerOpening + notify("item/started", R"({"item":{"type":"agentMessage"}})") + "reply {}\n" +
              delta("Hel") + notify("item/agentMessage/delta", R"({"delta":""})") + delta("lo") +
              notify("turn/completed", R"({"turn":{"status":"completed"}})") + "hang\n",
          "gpt-test");
  EXPECT_EQ(events, (Events{"delta Hel", "delta lo", "done end_turn"}));

  const std::string seen = record();
  const std::vector<std::string> cwd = record_values(seen, "cwd");
  ASSERT_EQ(cwd.size(), 2U) << seen;
  EXPECT_NE(cwd[0], cwd[1]);  // each run in a scratch folder of its own
  EXPECT_EQ(record_values(seen, "arg"),
            concat(codex_mcp_list_args(),
                   concat(concat({"app-server", "--config", R"(mcp_servers={"docs"={enabled=false},"a.b"={enabled=false}})"},
                                 kFeatures),
                          {"--config", "mcp_servers.docs.enabled=false"})));
  const std::vector<JsonValue> got = received();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0], base::parse_json_value(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":
      {"name":"quorvel-desktop","title":"Quorvel Desktop","version":"0.2.2"}}})").value());
  EXPECT_EQ(got[1], base::parse_json_value(R"({"jsonrpc":"2.0","method":"initialized","params":{}})").value());
  const JsonValue thread = {{"approvalPolicy", "untrusted"}, {"cwd", cwd[1]}, {"developerInstructions", kCodexInstructions},
                            {"ephemeral", true}, {"model", "gpt-test"}, {"sandbox", "read-only"}};
  EXPECT_EQ(got[2], JsonValue({{"id", 2}, {"jsonrpc", "2.0"}, {"method", "thread/start"}, {"params", thread}}));
  EXPECT_EQ(got[3]["params"], base::parse_json_value(R"({"input":[{"text":"hello","type":"text"}],"threadId":"th-1"})").value());
  EXPECT_EQ(got[3]["id"], 3);
  EXPECT_TRUE(folder_.scratch_root_empty());

  // No servers, no model: the bare arguments, and no model in the thread.
  EXPECT_EQ(run(listing("[]") + kAppServerOpening + "reply {}\n" +
                notify("turn/completed", R"({"turn":{"status":"completed"}})") + "hang\n"),
            Events{"done end_turn"});
  EXPECT_EQ(record_values(record(), "arg"), concat(codex_mcp_list_args(), concat({"app-server"}, kFeatures)));
  EXPECT_FALSE(received()[2]["params"].contains("model"));
}

TEST_P(CodexTurnTest, AnApprovalIsDeclinedAndEndsTheTurn) {
  const Events events = run(listing("[]") + kAppServerOpening + "reply {}\n" + delta("Let me run it") +
                            "out {\"id\":\"req-7\",\"jsonrpc\":\"2.0\",\"method\":\"item/commandExecution/"
                            "requestApproval\",\"params\":{\"command\":\"rm -rf /\"}}\nhang\n");
  EXPECT_EQ(events, (Events{"delta Let me run it", "error ToolDenied: Codex asked for item/commandExecution/requestApproval"}));
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(CodexTurnTest, BadListingsAndAnswers) {
  struct Case {
    std::string name;
    std::string script;
    Events events;
    std::size_t runs;  // programs started
  };
  const std::string not_listed = "error Sandbox: Codex MCP servers could not be listed, so nothing ran";
  const std::vector<Case> cases = {
      {"a failing listing", "when mcp\nout []\nexit 1\n", {not_listed}, 1},
      {"a listing that is not JSON", listing("no servers"), {not_listed}, 1},
      {"an entry without enabled", listing(R"([{"name":"docs"}])"), {not_listed}, 1},
      {"an unsafe name", listing(R"([{"name":"a\\u007fb","enabled":true}])"),
       {"error Sandbox: a Codex MCP server name cannot be switched off safely, so nothing ran"}, 1},
      {"an error answer to initialize",
       listing("[]") + "when app-server\nrecv initialize\nout {\"id\":1,\"error\":{\"code\":-32000,\"message\":\"log in\"}}\nhang\n",
       {"error AuthRequired: log in"}, 2},
      {"a thread without id",
       listing("[]") + "when app-server\nrecv initialize\nreply {}\nrecv initialized\nrecv thread/start\nreply {\"thread\":{\"id\":5}}\nhang\n",
       {"error Protocol: Codex returned no thread"}, 2},
      {"an unknown method",
       listing("[]") + "when app-server\nrecv initialize\nreply {}\nrecv initialized\nrecv thread/start\n"
                       "out {\"id\":2,\"error\":{\"code\":-32601,\"message\":\"unknown method\"}}\nhang\n",
       {"error Unavailable: unknown method"}, 2},
      {"a failure while turn/start waits, then its answer",
       listing("[]") + kAppServerOpening + notify("error", R"({"error":{"message":"You've hit your usage limit"}})") +
           notify("turn/completed", R"({"turn":{"status":"completed"}})") + "reply {}\nhang\n",
       {"error UsageLimit: You've hit your usage limit"}, 2},
      {"a tool item", listing("[]") + kAppServerOpening + "reply {}\n" + delta("a") +
                          notify("item/started", R"({"item":{"type":"mcpToolCall"}})") + "hang\n",
       {"delta a", "error ToolDenied: Codex started a mcpToolCall item"}, 2},
      {"an exit in the middle with a sign-in hint",
       listing("[]") + kAppServerOpening + "reply {}\n" + delta("a") + "err Not logged in. Please run codex login\nexit 1\n",
       {"delta a", "error AuthRequired: the provider exited before it answered"}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.script), c.events) << c.name;
    EXPECT_EQ(record_values(record(), "pid").size(), c.runs) << c.name;
    EXPECT_TRUE(folder_.scratch_root_empty()) << c.name;
  }
}

TEST_P(CodexTurnTest, CancelKillsTheWholeTreeAndRemovesTheFolder) {
  const Events events = run(listing("[]") + kAppServerOpening + "orphan session\norphan\nreply {}\n" + delta("thinking") +
                                "hang\n",
                            "default", true);
  EXPECT_EQ(events, (Events{"delta thinking", "cancelled"}));
  ASSERT_EQ(tree_.size(), 3U);  // the app server and what it started
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  EXPECT_TRUE(folder_.scratch_root_empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, CodexTurnTest, ::testing::Values(testing::Mode::Direct, testing::Mode::Sandboxed),
                         testing::mode_name);

}  // namespace
}  // namespace quorvel::providers
