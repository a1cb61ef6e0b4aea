/*
 * Tests the DevTools wire at two levels: the reading of single reply texts as a plain function,
 * and whole wires connected to a scripted websocket peer. The peer calls a function with each
 * command's id and method and sends back the texts it returns, where entries such as `<ping>`,
 * `<sleep>50` and `<drop>` are actions instead of messages. The tests cover numbering, matching
 * replies out of order, refusals, the reply limit and the end of the connection. Several of them
 * rely on a new wire numbering its commands from 1.
 */
#include "cdp/wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdp/testing.hpp"
#include "test_support.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::JsonValue;

using testing::ScriptedPeer;

// `rest` brings its own leading comma: `reply(99, ",\"result\":{}")` gives
// `{"id":99,"result":{}}`.
std::string reply(std::uint64_t id, const std::string& rest) {
  return "{\"id\":" + std::to_string(id) + rest + "}";
}

// `runtime_` belongs to the fixture and so outlives the wires and peers, which are locals of the
// tests.
class DevToolsWireTest : public ::testing::Test {
 protected:
  // The wire is made inside the coroutine because its constructor starts the reader task on the
  // current runtime. Returns null when the connection fails, so each test checks the pointer
  // before using it.
  std::shared_ptr<DevToolsWire> connect(const ScriptedPeer& peer,
                                        std::chrono::milliseconds limit = kDevToolsReplyLimit,
                                        std::size_t max_message = 33'554'432) {
    auto made = runtime_.block_on([](std::string address, std::chrono::milliseconds reply_limit,
                                     std::size_t max) -> asio::awaitable<std::shared_ptr<DevToolsWire>> {
      platform::net::WebSocketOptions options;
      options.max_message_bytes = max;
      auto ws = co_await platform::net::connect_websocket(std::move(address), options);
      if (!ws) co_return nullptr;
      co_return std::make_shared<DevToolsWire>(std::move(*ws), reply_limit);
    }(peer.address(), limit, max_message));
    EXPECT_TRUE(made && *made);
    return made ? *made : nullptr;
  }

  // Blocks the test thread until the command is answered or fails.
  base::Result<JsonValue> send(DevToolsWire& wire, std::string method, JsonValue params = JsonValue::object(),
                               std::optional<std::string> session = std::nullopt) {
    auto done = runtime_.block_on(
        send_devtools_command(wire, std::move(method), std::move(params), std::move(session)));
    EXPECT_TRUE(done.has_value());
    // The wire's own failures are all Unavailable, so Protocol here marks a send that never
    // finished.
    return done ? std::move(*done) : base::fail(base::ErrorKind::Protocol, "the send did not finish");
  }

  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 2, .blocking_threads = 2}};
};

TEST(DevToolsReplyTest, ReadsRepliesAndDropsEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;  // none: dropped
    std::optional<std::string> refusal;
    // The default fits both a reply without a result and one whose result is null; the two read
    // the same.
    const char* result = "null";
  };
  // The two-byte character takes bytes 199 and 200 counted from zero, so a plain cut at 200 would
  // keep half of it. The expected message is the 199 letters before it.
  const std::string long_refusal = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');  // 300 bytes
  const std::string long_text = "{\"id\":3,\"error\":{\"message\":\"" + long_refusal + "\"}}";
  const Case cases[] = {
      {R"({"id":1,"result":{"b":1,"a":[true]}})", 1, std::nullopt, R"({"a":[true],"b":1})"},
      {R"({"id":7})", 7, std::nullopt},
      {R"({"id":7,"result":null})", 7, std::nullopt},
      {R"({"id":7,"error":{"code":-32000,"message":"Cannot navigate"}})", 7, "Cannot navigate"},
      {R"({"id":7,"error":null})", 7, "an unknown error"},
      {R"({"id":7,"error":{"message":5}})", 7, "an unknown error"},
      {R"({"id":7,"error":{"message":"m"},"result":{}})", 7, "m"},
      {long_text.c_str(), 3, std::string(199, 'a')},  // the cut never splits the two-byte character
      {R"({"id":1,"result":{"value":"\ud83d x"}})", 1, std::nullopt, "{\"value\":\"\xef\xbf\xbd x\"}"},
      {R"({"method":"Page.loadEventFired","params":{}})", std::nullopt, std::nullopt},
      {R"({"id":-1,"result":{}})", std::nullopt, std::nullopt},
      {R"({"id":2.5,"result":{}})", std::nullopt, std::nullopt},
      {R"({"id":7.0,"result":{}})", std::nullopt, std::nullopt},
      {R"({"id":"7","result":{}})", std::nullopt, std::nullopt},
      {R"([7])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {R"({"id":1,"result":{}} trailing)", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_devtools_reply(c.text);
    // A text that should be dropped has no id in its row, so this one check covers it and the loop
    // moves on.
    ASSERT_EQ(read.has_value(), c.id.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->id, *c.id) << c.text;
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<DevToolsRefusal>(read->reply)) << c.text;
      EXPECT_EQ(std::get<DevToolsRefusal>(read->reply).message, *c.refusal) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<JsonValue>(read->reply)) << c.text;
      // Compares the written text, which checks the values and the key order together.
      EXPECT_EQ(base::write_json_value(std::get<JsonValue>(read->reply)), c.result) << c.text;
    }
  }
}

TEST_F(DevToolsWireTest, NumbersCommandsAndWritesThemInByteOrder) {
  // Puts the method into the result, so each caller can see that it got the answer to its own
  // command.
  ScriptedPeer peer([](std::uint64_t id, const std::string& method) {
    return std::vector<std::string>{reply(id, ",\"result\":{\"method\":\"" + method + "\"}")};
  });
  auto wire = connect(peer);
  ASSERT_TRUE(wire);
  auto first = send(*wire, "Target.getTargets");
  ASSERT_TRUE(first.has_value()) << base::display(first.error());
  EXPECT_EQ((*first)["method"], "Target.getTargets");
  // "returnByValue" is given first here but written after "expression" in the text the peer
  // receives.
  auto second =
      send(*wire, "Runtime.evaluate", JsonValue{{"returnByValue", true}, {"expression", "1"}}, "S1");
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(
      peer.received(),
      ::testing::ElementsAre(
          R"({"id":1,"method":"Target.getTargets","params":{}})",
          R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true},"sessionId":"S1"})"));
}

// The error's code does not reach the caller; the message does, after the name of the refused
// method.
TEST_F(DevToolsWireTest, RefusalsNameTheMethod) {
  ScriptedPeer peer([](std::uint64_t id, const std::string&) {
    return std::vector<std::string>{
        reply(id, R"(,"error":{"code":-32000,"message":"Cannot navigate to invalid URL"})")};
  });
  auto wire = connect(peer);
  ASSERT_TRUE(wire);
  auto refused = send(*wire, "Page.navigate", JsonValue{{"url", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            base::engine_error_new(base::ErrorKind::Unavailable,
                                   "the browser refused Page.navigate: Cannot navigate to invalid URL"));
}

TEST_F(DevToolsWireTest, RepliesAreMatchedByIdWhateverComesAroundThem) {
  // The first command is answered after the second, and around the replies come an event, a
  // text that is not JSON, a reply nobody waits for, malformed ids and a ping.
  ScriptedPeer peer([](std::uint64_t id, const std::string&) -> std::vector<std::string> {
    // The first command gets nothing yet. Its reply is sent last, after the second command's.
    if (id == 1) return {};
    return {R"({"method":"Target.targetCreated","params":{}})",
            "garbage",
            reply(99, ",\"result\":{}"),
            R"({"id":-1,"result":{}})",
            R"({"id":1.5,"result":{}})",
            reply(2, ",\"result\":{\"n\":2}"),
            "<ping>",
            reply(1, ",\"result\":{\"n\":1}")};
  });
  auto wire = connect(peer);
  ASSERT_TRUE(wire);
  auto first = runtime_.spawn(send_devtools_command(*wire, "A", JsonValue::object()));
  // An id is given when the command runs, not when it is spawned. Waiting until the peer has the
  // first command makes sure that "A" is number 1 and "B" number 2, as the script expects.
  ASSERT_TRUE(providers::testing::eventually([&] { return peer.received().size() == 1; }));
  auto second = runtime_.spawn(send_devtools_command(*wire, "B", JsonValue::object()));
  auto one = first.wait();
  auto two = second.wait();
  ASSERT_TRUE(one && *one && two && *two);
  EXPECT_EQ((**one)["n"], 1);
  EXPECT_EQ((**two)["n"], 2);
  wire.reset();
  // A pong returns the payload of its ping, so one "abc" shows that the `<ping>` between the
  // replies was answered without disturbing them.
  EXPECT_TRUE(
      providers::testing::eventually([&] { return peer.pongs() == std::vector<std::string>{"abc"}; }));
}

TEST_F(DevToolsWireTest, AReplyAfterTheTimeLimitIsDroppedAndDisturbsNothing) {
  ScriptedPeer peer([](std::uint64_t id, const std::string&) -> std::vector<std::string> {
    // Number 1 stays unanswered until the second command arrives; then its late reply is sent just
    // ahead of the right one.
    if (id == 1) return {};
    return {reply(1, ",\"result\":{\"late\":true}"), reply(id, ",\"result\":{\"n\":2}")};
  });
  // 150 ms instead of the default 10 seconds, so giving up takes little time.
  auto wire = connect(peer, 150ms);
  ASSERT_TRUE(wire);
  auto given_up = send(*wire, "Page.navigate");
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error(),
            base::engine_error_new(base::ErrorKind::Unavailable, "the local browser did not answer in time"));
  auto next = send(*wire, "Page.reload");
  ASSERT_TRUE(next.has_value()) << base::display(next.error());
  // The late reply found no slot, because giving up had removed it, and the next command still got
  // its own result.
  EXPECT_EQ((*next)["n"], 2);
}

TEST_F(DevToolsWireTest, AClosedOrBrokenConnectionFailsWaitersAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
  };
  // Two ways for the reading side to end: the peer drops the connection 50 ms after the command,
  // or it sends more than 2000 bytes over a connection that accepts messages of at most 1024.
  const Case cases[] = {
      {"dropped while waiting", {"<sleep>50", "<drop>"}},
      {"message above the limit", {"{\"id\":1,\"result\":\"" + std::string(2'000, 'x') + "\"}"}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&c](std::uint64_t, const std::string&) { return c.answer; });
    auto wire = connect(peer, kDevToolsReplyLimit, 1'024);
    ASSERT_TRUE(wire);
    const auto started = std::chrono::steady_clock::now();
    auto waited = send(*wire, "Runtime.evaluate");
    ASSERT_FALSE(waited.has_value()) << c.name;
    EXPECT_EQ(waited.error(),
              base::engine_error_new(base::ErrorKind::Unavailable, "the local browser has closed"))
        << c.name;
    // Well under the 10 second reply limit, so the failure came from the closed connection and not
    // from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    // The reader has ended: the next command cannot even be queued.
    auto after = send(*wire, "Runtime.evaluate");
    // This cannot race with the reader's end: it marks the wire as ended before it releases the
    // waiting callers, so once the first command has failed the next one is refused at once.
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "the local browser has closed") << c.name;
  }
}

}  // namespace
}  // namespace quorvel::cdp
