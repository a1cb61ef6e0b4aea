#include "claude.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/build_settings.hpp"
#include "engine/catalogue.hpp"
#include "engine/turns.hpp"
#include "jsonrpc.hpp"
#include "agent_turn_testing.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = platform::proc;
using base::ErrorKind;
using base::JsonValue;
using testing::describe;
using testing::ends;
using testing::FakeAgent;
using testing::read_file;
using testing::record_values;
using testing::start_turn_on_task;
using testing::TestFolder;
using testing::TurnRecorder;

// The application ignores SIGPIPE, so a write to a program that has gone fails instead.
[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

TEST(ClaudeArgs, SixteenFixedThenTheModel) {
  const std::vector<std::string> fixed = {
      "-p",         "--output-format",     "stream-json",         "--verbose",
      "--include-partial-messages",        "--tools",             "",
      "--setting-sources",                 "",                    "--settings",
      R"({"disableAllHooks":true})",       "--disable-slash-commands", "--strict-mcp-config",
      "--permission-mode",                 "dontAsk",             "--no-session-persistence",
  };
  EXPECT_EQ(claude_args(std::nullopt), fixed);
  EXPECT_EQ(fixed[10].size(), 24U);
  std::vector<std::string> with_model = fixed;
  with_model.insert(with_model.end(), {"--model", "sonnet"});
  EXPECT_EQ(claude_args("sonnet"), with_model);
}

TEST(ClaudeArgs, ToolUseTypes) {
  for (const char* tool : {R"("tool_use")", R"("mcp_tool_use")", R"("server_tool_use")"}) {
    const JsonValue value = base::parse_json_value(tool).value();
    EXPECT_TRUE(is_tool_use_type(&value)) << tool;
  }
  for (const char* other : {R"("text")", R"("Tool_use")", R"("tool_use ")", R"(["tool_use"])", "null", "1"}) {
    const JsonValue value = base::parse_json_value(other).value();
    EXPECT_FALSE(is_tool_use_type(&value)) << other;
  }
  EXPECT_FALSE(is_tool_use_type(nullptr));
}

struct EventCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> deltas;
  std::optional<base::Result<std::string>> end;  // after the last line
};

std::string partial(std::string_view text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         std::string(text) + R"("}}})";
}
std::string whole(std::string_view blocks) {
  return R"({"type":"assistant","message":{"content":[)" + std::string(blocks) + "]}}";
}

TEST(ClaudeEvents, DeltasToolsAndResults) {
  const std::string success = R"({"type":"result","subtype":"success","is_error":false,"result":"Hello"})";
  const base::Result<std::string> end_turn = "end_turn";
  const auto tool_denied = base::fail(ErrorKind::ToolDenied, "Claude started a tool; Chat Mode runs none");
  const std::vector<EventCase> cases = {
      {"partial deltas, then the whole message adds nothing",
       {partial("Hel"), partial(""), partial("lo"), whole(R"({"type":"text","text":"Hello"})"), success},
       {"Hel", "", "lo"},
       end_turn},
      {"whole messages before any delta give every text block",
       {whole(R"({"type":"text","text":"a"},{"type":"thinking","text":""},{"type":"image"},{"text":"b"})"),
        whole(R"({"type":"text","text":"c"})"), partial("d"), whole(R"({"type":"text","text":"e"})"), success},
       {"a", "", "b", "c", "d"},
       end_turn},
      {"a tool block in a whole message forwards none of its text",
       {whole(R"({"type":"text","text":"I will look"},{"type":"tool_use","id":"t","name":"Read"})")},
       {},
       tool_denied},
      {"a partial event starting a server tool",
       {partial("x"),
        R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"server_tool_use"}}})"},
       {"x"},
       tool_denied},
      {"lines that are not events change nothing",
       {"not json", "[1,2]", R"({"no":"type"})", R"({"type":7})", R"({"type":"system","subtype":"init"})",
        R"({"type":"stream_event"})", R"({"type":"stream_event","event":{"delta":{"type":"input_json_delta","text":"q"}}})",
        R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":5}}})",
        R"({"type":"assistant","message":{"content":"text"}})", "{\"type\":\"assistant\",\"x\":\"\xFF\"}",
        whole(R"({"type":"text","text":"kept"})")},
       {"kept"},
       std::nullopt},
      {"a reported stop reason", {R"({"type":"result","subtype":"success","stop_reason":"max_tokens"})"}, {}, "max_tokens"},
      {"a stop reason that is not a text", {R"({"type":"result","subtype":"success","stop_reason":1})"}, {}, end_turn},
      {"is_error true fails a success", {R"({"type":"result","subtype":"success","is_error":true,"result":"Overloaded"})"},
       {}, base::fail(ErrorKind::Protocol, "Overloaded")},
      {"is_error must be true itself", {R"({"type":"result","subtype":"success","is_error":"true"})"}, {}, end_turn},
      {"a failing subtype names the failure",
       {R"({"type":"result","subtype":"error_max_turns","is_error":false})"}, {},
       base::fail(ErrorKind::Protocol, "error_max_turns")},
      {"the subtype takes part in the classification",
       {R"({"type":"result","subtype":"error_rate_limit","result":"stopped"})"}, {},
       base::fail(ErrorKind::UsageLimit, "stopped")},
      {"the result text is classified",
       {R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Please run /login"})"}, {},
       base::fail(ErrorKind::AuthRequired, "Invalid API key · Please run /login")},
      {"no subtype and no result", {R"({"type":"result"})"}, {}, base::fail(ErrorKind::Protocol, "")},
      {"a long failure is cut", {R"({"type":"result","subtype":"x","result":")" + std::string(450, 'r') + "\"}"}, {},
       base::fail(ErrorKind::Protocol, std::string(400, 'r'))},
  };
  for (const EventCase& c : cases) {
    ClaudeEventReader reader;
    std::vector<std::string> deltas;
    std::optional<base::Result<std::string>> end;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      end = reader.on_line(c.lines[i] + "\n", [&](std::string text) { deltas.push_back(std::move(text)); });
      if (end) {
        EXPECT_EQ(i + 1, c.lines.size()) << c.name << ": ended early";
        break;
      }
    }
    EXPECT_EQ(deltas, c.deltas) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

std::string partial_line(std::string_view text) { return "out " + partial(text) + "\n"; }

class ClaudeTurnTest : public testing::AgentTurnTest {
 protected:
  void SetUp() override {
    start("claude", {new_cli_entry("claude", "Claude Code", driver::Claude{}, "claude", {".claude", ".claude.json"})},
          fs::path(folder_.host.home) / ".claude" / "record", QV_FAKE_AGENT_PATH);
    folder_.host.environment.emplace_back("ANTHROPIC_API_KEY", "sk-never");
  }
  std::vector<std::string> run(const std::string& script, const std::vector<ChatMessage>& messages,
                               std::string model = "default", bool cancel_at_first_delta = false) {
    return AgentTurnTest::run("claude", script, messages, std::move(model), cancel_at_first_delta);
  }
};

using Events = std::vector<std::string>;
const std::vector<ChatMessage> kHello = {{ChatRole::User, "hello"}};

TEST_P(ClaudeTurnTest, StreamsTheAnswerFromThePromptOnItsInput) {
  const std::vector<ChatMessage> talk = {{ChatRole::System, "be brief"}, {ChatRole::User, "hi"}};
  const Events events = run("stdin\nout {\"type\":\"system\",\"subtype\":\"init\"}\nout not json\n" +
                                partial_line("Hel") + partial_line("lo") +
                                "out " + whole(R"({"type":"text","text":"Hello"})") +
                                "\nout {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                                "\"stop_reason\":\"end_turn\"}\nhang\n",
                            talk, "opus");
  EXPECT_EQ(events, (Events{"delta Hel", "delta lo", "done end_turn"}));
  const std::string seen = record();
  EXPECT_EQ(record_values(seen, "arg"), claude_args("opus"));
  EXPECT_EQ(seen.substr(seen.find("stdin ") + 6), transcript_prompt(talk)) << seen;
  const std::vector<std::string> cwd = record_values(seen, "cwd");
  ASSERT_EQ(cwd.size(), 1U);
  EXPECT_EQ(fs::path(cwd[0]).parent_path(), fs::path(folder_.host.turn_scratch_root));
  std::vector<std::string> names;
  for (const std::string& pair : record_values(seen, "env")) names.push_back(pair.substr(0, pair.find('=')));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LANG", "NO_COLOR", "PATH", "TEMP", "TMP", "TMPDIR"}));
  EXPECT_TRUE(folder_.scratch_root_empty());

  // Without a model (no saved default) the program gets the fixed arguments only.
  (void)run("stdin\nout {\"type\":\"result\",\"subtype\":\"success\"}\n", kHello);
  EXPECT_EQ(record_values(record(), "arg"), claude_args(std::nullopt));
}

TEST_P(ClaudeTurnTest, ToolUseEndsTheTurn) {
  const Events events = run("stdin\n" + partial_line("Let me look") + "out " +
                                whole(R"({"type":"text","text":"Let me look"},{"type":"tool_use","name":"Read"})") +
                                "\nhang\n",
                            kHello);
  EXPECT_EQ(events, (Events{"delta Let me look", "error ToolDenied: Claude started a tool; Chat Mode runs none"}));
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(ClaudeTurnTest, StandardErrorNamesTheKindOfABrokenProtocol) {
  struct Case {
    std::string stderr_text;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{{"You've hit your limit \xC2\xB7 resets 5pm", "UsageLimit"},
                                         {"Invalid API key \xC2\xB7 Please run /login", "AuthRequired"},
                                         {"Segmentation fault", "Protocol"}}) {
    const Events events = run("stdin\n" + partial_line("partial") + "err " + c.stderr_text + "\nexit 1\n", kHello);
    EXPECT_EQ(events, (Events{"delta partial", "error " + c.kind + ": Claude exited before it finished"}))
        << c.stderr_text;
  }
  // A program that stops talking but goes on running gets its 300 ms, then is killed.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("stdin\nerr Quota exceeded\nclose\nhang\n", kHello),
            Events{"error UsageLimit: Claude exited before it finished"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, kProtocolFailureSettle);

  EXPECT_EQ(run("stdin\nfill 8388608\nout\n", kHello), Events{"error Protocol: Claude sent an oversized message"});
  // A prompt larger than the pipe holds, to a program that never reads it.
  const std::vector<ChatMessage> large = {{ChatRole::User, std::string(1 << 20, 'q')}};
  EXPECT_EQ(run("exit 0\n", large), Events{"error Protocol: Claude closed its input"});
  EXPECT_EQ(run("stdin\n", kHello), Events{"error Protocol: Claude exited before it finished"});
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(ClaudeTurnTest, AMissingProgramStartsNothing) {
  folder_.host.search_path = "/usr/bin:/bin";
  EXPECT_EQ(run("exit 0\n", kHello), Events{"error Unavailable: Claude Code is not installed"});
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_P(ClaudeTurnTest, CancelKillsTheWholeTreeAndRemovesTheFolder) {
  const Events events = run("orphan session\norphan\nstdin\n" + partial_line("thinking") + "hang\n", kHello,
                            "default", true);
  EXPECT_EQ(events, (Events{"delta thinking", "cancelled"}));
  ASSERT_EQ(tree_.size(), 3U);
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  EXPECT_TRUE(folder_.scratch_root_empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ClaudeTurnTest, ::testing::Values(testing::Mode::Direct, testing::Mode::Sandboxed),
                         testing::mode_name);

// Each entry reaches its own driver: the agents are not installed here, and the endpoints have no
// key saved and no default model.
TEST(TurnDrivers, EachEntryReachesItsDriver) {
  TestFolder folder;
  build_provider_catalogue(folder.host, {});
  base::async::Runtime runtime({.task_threads = 1});
  for (const ProviderEntry& entry : *read_provider_catalogue(folder.host)) {
    auto recorder = std::make_shared<TurnRecorder>();
    auto id = runtime.block_on(
        start_turn_on_task(folder.engine, entry.id, "default", kHello, TurnRecorder::sink(recorder)));
    ASSERT_TRUE(id && *id) << entry.id;
    ASSERT_TRUE(recorder->wait_final());
    std::string expected = "error InvalidRequest: this provider needs a model id";
    if (!std::holds_alternative<driver::OpenAiCompatible>(entry.driver)) {
      expected = "error Unavailable: " + entry.title + " is not installed";
    } else if (entry.kind == ProviderKind::ApiKey) {
      expected = "error AuthRequired: no " + entry.title + " key is saved";
    }
    EXPECT_EQ(describe(recorder->snapshot()), Events{expected}) << entry.id;
  }
  EXPECT_TRUE(folder.scratch_root_empty());
}

}  // namespace
}  // namespace quorvel::providers
