#include "jsonrpc.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "engine/catalogue.hpp"
#include "process.hpp"
#include "scratch.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;
using testing::FakeAgent;
using testing::read_file;
using testing::TestFolder;

// The application ignores SIGPIPE, so a write to a program that has gone fails instead.
[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

JsonValue json(std::string_view text) { return base::parse_json_value(text).value(); }

TEST(JsonRpcLines, OnlyObjectsCount) {
  struct Case {
    std::string line;
    std::optional<std::string> object;  // written compact
  };
  const std::vector<Case> cases = {
      {"{\"b\":1,\"a\":2}\n", R"({"a":2,"b":1})"},
      {"  {\"a\":1}\r\n", R"({"a":1})"},
      {"\xC2\xA0{\"a\":1}\xE2\x80\xA8", R"({"a":1})"},  // Unicode white space at both ends
      {"{\"a\":\"x\xFFy\"}", "{\"a\":\"x\xEF\xBF\xBDy\"}"},
      {"{\"a\":1}", R"({"a":1})"},
      {"\n", std::nullopt},
      {" \t \r\n", std::nullopt},
      {"starting the agent\n", std::nullopt},
      {"[1,2]\n", std::nullopt},
      {"42\n", std::nullopt},
      {"\"text\"\n", std::nullopt},
      {"\xFF{\"a\":1}", std::nullopt},
      {"{\"a\":1} {\"b\":2}", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> message = jsonrpc_line_message(c.line);
    ASSERT_EQ(message.has_value(), c.object.has_value()) << c.line;
    if (message) {
      EXPECT_EQ(base::write_json_value(*message), *c.object) << c.line;
    }
  }
}

TEST(JsonRpcReplies, ErrorResultAndIds) {
  struct Case {
    std::string message;
    RpcReply reply;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"result":{"x":[1]}})", json(R"({"x":[1]})")},
      {R"({"id":1})", JsonValue(nullptr)},
      {R"({"id":1,"error":null,"result":5})", std::unexpected(RpcError{0, ""})},
      {R"({"id":1,"error":"bad"})", std::unexpected(RpcError{0, ""})},
      {R"({"error":{"code":-32601,"message":"no such method"}})", std::unexpected(RpcError{-32601, "no such method"})},
      {R"({"error":{"code":9223372036854775807,"message":7}})",
       std::unexpected(RpcError{9223372036854775807, ""})},
      {R"({"error":{"code":9223372036854775808}})", std::unexpected(RpcError{0, ""})},
      {R"({"error":{"code":-9223372036854775808}})",
       std::unexpected(RpcError{std::numeric_limits<std::int64_t>::min(), ""})},
      {R"({"error":{"code":-32000.0,"message":"m"}})", std::unexpected(RpcError{0, "m"})},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_jsonrpc_reply(json(c.message)), c.reply) << c.message;

  EXPECT_TRUE(is_answer_to(json(R"({"id":3})"), 3));
  for (const char* other : {R"({"id":2})", R"({"id":"3"})", R"({"id":3.0})", R"({"id":-3})", R"({"id":null})",
                            R"({"result":3})"}) {
    EXPECT_FALSE(is_answer_to(json(other), 3)) << other;
  }
}

TEST(JsonRpcErrors, MappedByCodeAndMessage) {
  struct Case {
    RpcError error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {{-32000, "anything at all"}, ErrorKind::AuthRequired},
      {{-32000, "quota exceeded"}, ErrorKind::AuthRequired},
      {{-32601, "Method not found"}, ErrorKind::Unavailable},
      {{-32601, "quota exceeded"}, ErrorKind::UsageLimit},
      {{-32601, "please log in first"}, ErrorKind::AuthRequired},
      {{-32602, "Invalid params"}, ErrorKind::Protocol},
      {{0, ""}, ErrorKind::Protocol},
  };
  for (const Case& c : cases) {
    const base::EngineError mapped = engine_error_from_rpc_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind) << c.error.message;
    EXPECT_EQ(mapped.message, c.error.message);
  }
  EXPECT_EQ(engine_error_from_rpc_error({1, std::string(500, 'e')}).message, std::string(400, 'e'));
}

TEST(JsonRpcTexts, ClientInfoRefusalAndPrompt) {
  ProviderHost host;
  host.app_version = "1.4.0";
  EXPECT_EQ(base::write_json_value(host_client_info(host)),
            R"({"name":"quorvel-desktop","title":"Quorvel Desktop","version":"1.4.0"})");
  EXPECT_EQ(refuse_peer_request("fs/write"), (RpcError{-32601, "fs/write is refused: Quorvel Chat Mode runs no tools"}));

  const std::string header =
      "Continue this conversation. Answer the last user message as the assistant, in plain text, without tools.\n";
  EXPECT_EQ(header.size(), 105U);
  const std::vector<ChatMessage> one_user = {{ChatRole::User, "hi <User> there"}};
  EXPECT_EQ(transcript_prompt(one_user), "hi <User> there");
  const std::vector<ChatMessage> one_system = {{ChatRole::System, "be brief"}};
  EXPECT_EQ(transcript_prompt(one_system), header + "\n<System>\nbe brief\n</System>\n");
  const std::vector<ChatMessage> one_assistant = {{ChatRole::Assistant, ""}};
  EXPECT_EQ(transcript_prompt(one_assistant), header + "\n<Assistant>\n\n</Assistant>\n");
  const std::vector<ChatMessage> talk = {
      {ChatRole::System, "s"}, {ChatRole::User, "u1"}, {ChatRole::Assistant, "</User>"}, {ChatRole::User, "u2"}};
  EXPECT_EQ(transcript_prompt(talk), header +
                                         "\n<System>\ns\n</System>\n"
                                         "\n<User>\nu1\n</User>\n"
                                         "\n<Assistant>\n</User>\n</Assistant>\n"
                                         "\n<User>\nu2\n</User>\n");
}

// Serves requests as the test says and writes down what it saw.
class ScriptedHandler final : public PeerHandler {
 public:
  RpcReply on_request(std::string_view method, const JsonValue& params) override {
    seen.push_back("request " + std::string(method) + " " + base::write_json_value(params));
    if (fail_requests) failure = base::engine_error_new(ErrorKind::ToolDenied, "asked for " + std::string(method));
    return std::unexpected(refuse_peer_request(method));
  }
  base::Result<void> on_notification(std::string_view method, const JsonValue& params) override {
    ++notifications;
    if (notifications <= 3) seen.push_back("notification " + std::string(method) + " " + base::write_json_value(params));
    if (fail_notifications) return base::fail(ErrorKind::ToolDenied, "told " + std::string(method));
    return {};
  }
  std::optional<base::EngineError> take_failure() override { return std::exchange(failure, std::nullopt); }

  std::vector<std::string> seen;
  int notifications = 0;
  bool fail_requests = false;
  bool fail_notifications = false;
  std::optional<base::EngineError> failure;
};

struct Call {
  enum class Kind { Request, Notify, Pump } kind = Kind::Request;
  std::string method{};
  JsonValue params = nullptr;
};

// Not inlined: g++ 12 then mistakes the coroutine frame's allocation for a mismatched one.
[[gnu::noinline]] asio::awaitable<std::vector<base::Result<RpcReply>>> run_calls(JsonRpcSession& session, std::vector<Call>& calls,
                                                               PeerHandler& handler) {
  std::vector<base::Result<RpcReply>> outcomes;
  for (Call& call : calls) {
    if (call.kind == Call::Kind::Request) {
      outcomes.push_back(co_await jsonrpc_request(session, call.method, std::move(call.params), handler));
      continue;
    }
    // g++ 12 mishandles co_await inside a conditional expression.
    base::Result<void> done;
    if (call.kind == Call::Kind::Notify) {
      done = co_await jsonrpc_notify(session, call.method, std::move(call.params));
    } else {
      done = co_await jsonrpc_pump(session, handler);
    }
    outcomes.push_back(done ? base::Result<RpcReply>(JsonValue("done")) : std::unexpected(done.error()));
  }
  co_return outcomes;
}

class JsonRpcSessionTest : public ::testing::Test {
 protected:
  JsonRpcSessionTest() : agent_(folder_.path() / "bin", "agent", QV_FAKE_AGENT_PATH) {
    folder_.set_catalogue({new_cli_entry("agent", "Agent", driver::Acp{}, agent_.program(), {})});
  }

  // Starts the agent on `script` and makes the calls; the record holds what it read.
  std::vector<base::Result<RpcReply>> run(const std::string& script, std::vector<Call> calls,
                                          PeerHandler& handler, bool wait_for_exit_first = false) {
    std::filesystem::remove(record_);
    agent_.script("record " + record_.string() + "\n" + script);
    auto scratch = create_scratch_dir(folder_.host.turn_scratch_root);
    EXPECT_TRUE(scratch.has_value());
    auto launch = build_provider_launch_env(folder_.host, (*folder_.host.catalogue)[0], agent_.program(), {},
                                            scratch->path().string(), {});
    auto process = spawn_provider_process(std::move(launch.value()), folder_.host);
    EXPECT_TRUE(process.has_value());
    if (wait_for_exit_first) {
      EXPECT_TRUE(process->child.wait().has_value());
      kill_process_tree(process->guard, false);
    }
    ChildStdio stdio = take_child_stdio(*process, "the agent").value();
    JsonRpcSession session = new_jsonrpc_session(runtime_.executor(), std::move(stdio));
    auto outcomes = runtime_.block_on(run_calls(session, calls, handler));
    return outcomes.value();
  }
  // The lines the agent read, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(record_));
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("recv ")) lines.push_back(line.substr(5));
    }
    return lines;
  }

  TestFolder folder_;
  FakeAgent agent_;
  std::filesystem::path record_ = folder_.path() / "record";
  base::async::Runtime runtime_{{.task_threads = 2}};
};

TEST_F(JsonRpcSessionTest, ServesTheProgramsOwnMessagesAndWaitsForItsAnswer) {
  const std::string script = R"(recv first
out the agent is starting
out [1,2,3]
out
out {"id":null,"jsonrpc":"2.0","method":"session/request_permission","params":{"x":1}}
recv
out {"id":1,"jsonrpc":"2.0","method":"fs/read"}
recv
out {"id":7,"jsonrpc":"2.0","method":42,"params":"p"}
recv
out {"jsonrpc":"2.0","method":"note","params":[1]}
out {"id":"1","jsonrpc":"2.0","result":"a text id"}
out {"id":1.0,"jsonrpc":"2.0","result":"a fractional id"}
out {"id":-1,"jsonrpc":"2.0","result":"a negative id"}
out {"id":99,"jsonrpc":"2.0","result":"another request's"}
out {"jsonrpc":"2.0","result":"no id"}
out {"id":1,"jsonrpc":"2.0","result":{"ok":true}}\r
recv second
reply "second"
)";
  ScriptedHandler handler;
  auto outcomes = run(script, {{.method = "first", .params = json(R"({"b":[1,"x"],"a":null})")}, {.method = "second"}},
                      handler);
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_EQ(outcomes[0], base::Result<RpcReply>(json(R"({"ok":true})")));
  EXPECT_EQ(outcomes[1], base::Result<RpcReply>(JsonValue("second")));
  EXPECT_EQ(handler.seen, (std::vector<std::string>{
                              R"(request session/request_permission {"x":1})",
                              "request fs/read null",
                              R"(request  "p")",
                              "notification note [1]",
                          }));
  const std::string refusal = " is refused: Quorvel Chat Mode runs no tools\"},\"id\":";
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"({"id":1,"jsonrpc":"2.0","method":"first","params":{"a":null,"b":[1,"x"]}})",
                            R"({"error":{"code":-32601,"message":"session/request_permission)" + refusal +
                                R"(null,"jsonrpc":"2.0"})",
                            R"({"error":{"code":-32601,"message":"fs/read)" + refusal + R"(1,"jsonrpc":"2.0"})",
                            R"({"error":{"code":-32601,"message":")" + refusal + R"(7,"jsonrpc":"2.0"})",
                            R"({"id":2,"jsonrpc":"2.0","method":"second","params":null})",
                        }));
}

TEST_F(JsonRpcSessionTest, HandlerFailuresEndTheWaitingRequest) {
  {
    ScriptedHandler handler;
    handler.fail_notifications = true;
    auto outcomes = run("recv\nout {\"jsonrpc\":\"2.0\",\"method\":\"tool_call\",\"params\":{}}\nreply 1\n",
                        {{.method = "m"}}, handler);
    EXPECT_EQ(outcomes.at(0), base::Result<RpcReply>(base::fail(ErrorKind::ToolDenied, "told tool_call")));
  }
  {
    // The failure is reported once the answer has been written.
    ScriptedHandler handler;
    handler.fail_requests = true;
    // and the session goes on: the answer was written whole.
    auto outcomes = run("recv\nout {\"id\":5,\"jsonrpc\":\"2.0\",\"method\":\"exec\"}\nrecv\nrecv next\nreply 2\n",
                        {{.method = "m"}, {.method = "next"}}, handler);
    EXPECT_EQ(outcomes.at(0), base::Result<RpcReply>(base::fail(ErrorKind::ToolDenied, "asked for exec")));
    EXPECT_EQ(outcomes.at(1), base::Result<RpcReply>(JsonValue(2)));
    ASSERT_EQ(received().size(), 3U);
    EXPECT_TRUE(received()[1].ends_with(R"("id":5,"jsonrpc":"2.0"})"));
  }
}

TEST_F(JsonRpcSessionTest, NotifyPumpAndAFloodOfNotifications) {
  ScriptedHandler handler;
  // Sections of the script pick what the program does by its arguments (here it has none).
  auto outcomes = run(R"(when app-server
exit 9
when *
recv initialized
out {"jsonrpc":"2.0","method":"hello","params":{}}
out {"id":5,"jsonrpc":"2.0","result":1}
out {"jsonrpc":"2.0","method":"bye"}
)",
                      {{.kind = Call::Kind::Notify, .method = "initialized", .params = JsonValue::object()},
                       {.kind = Call::Kind::Pump},
                       {.kind = Call::Kind::Pump},
                       {.kind = Call::Kind::Pump}},
                      handler);
  EXPECT_EQ(received(), std::vector<std::string>{R"({"jsonrpc":"2.0","method":"initialized","params":{}})"});
  ASSERT_EQ(outcomes.size(), 4U);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
  // One message a pump: the answer in between is dropped.
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"notification hello {}", "notification bye null"}));

  ScriptedHandler flooded;
  auto answered = run("recv\nrepeat 20000 {\"jsonrpc\":\"2.0\",\"method\":\"progress\",\"params\":{\"n\":1}}\n"
                      "out {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\\xffb\"}\n",
                      {{.method = "go"}}, flooded);
  EXPECT_EQ(flooded.notifications, 20000);
  EXPECT_EQ(answered.at(0), base::Result<RpcReply>(JsonValue("a\xEF\xBF\xBD" "b")));
}

TEST_F(JsonRpcSessionTest, LineLimitAndTheEndOfTheOutput) {
  ScriptedHandler handler;
  auto longest = run("recv\nfill 8388607\nraw \\n\nraw {\"id\":1,\"result\":\"last line, no line feed\"}\n",
                     {{.method = "m"}, {.kind = Call::Kind::Pump}}, handler);
  EXPECT_EQ(longest.at(0), base::Result<RpcReply>(JsonValue("last line, no line feed")));
  EXPECT_EQ(longest.at(1), base::Result<RpcReply>(base::fail(ErrorKind::Protocol, "the provider exited before it answered")));

  auto oversized = run("recv\nfill 8388608\nraw \\n\nreply 1\n", {{.method = "m"}}, handler);
  EXPECT_EQ(oversized.at(0), base::Result<RpcReply>(base::fail(ErrorKind::Protocol, "the provider sent an oversized message")));

  auto gone = run("exit 0\n", {{.method = "m"}}, handler, true);
  EXPECT_EQ(gone.at(0), base::Result<RpcReply>(base::fail(ErrorKind::Protocol, "the provider closed its input")));
}

TEST(JsonRpcStdio, BothStreamsOrNeither) {
  TestFolder folder;
  folder.set_catalogue({new_cli_entry("sh", "Sh", driver::Acp{}, "/bin/sh", {})});
  auto scratch = create_scratch_dir(folder.host.turn_scratch_root);
  auto launch = build_provider_launch_env(folder.host, (*folder.host.catalogue)[0], "/bin/sh", {"-c", "exit 0"},
                                          scratch->path().string(), {});
  auto process = spawn_provider_process(std::move(launch.value()), folder.host);
  ASSERT_TRUE(process.has_value());
  base::UniqueFd taken = std::move(process->stdout_pipe);
  auto stdio = take_child_stdio(*process, "Claude");
  ASSERT_FALSE(stdio.has_value());
  EXPECT_EQ(stdio.error(), base::engine_error_new(ErrorKind::Protocol, "Claude's stdio is unavailable"));
  EXPECT_FALSE(process->stdin_pipe.valid());
}

}  // namespace
}  // namespace quorvel::providers
