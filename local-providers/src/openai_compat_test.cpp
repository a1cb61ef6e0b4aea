#include "openai_compat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/build_settings.hpp"
#include "base/http/test_server.hpp"
#include "engine/proxy.hpp"
#include "engine/run.hpp"
#include "engine/turns.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::ErrorKind;
using base::http::Header;
using base::http::testing::TestServer;
using testing::describe;
using testing::TestFolder;
using testing::TurnRecorder;
using Events = std::vector<std::string>;

// A completion as a server streams it: a comment, a CRLF line, event and id lines, a role-only
// first chunk, text with multi-byte characters, the finish and usage chunk, then "[DONE]" and a
// chunk after it that is never read.
const std::string kRecorded =
    ": keep-alive\n\n"
    R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
    "\r\n\r\n"
    "event: message\nid: 7\n"
    R"(data:{"id":"c1","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"
    "\n\n"
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"lo, "}}]})"
    "\n\n"
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"wörld 🌍"}}]})"
    "\n\n"
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{"tool_calls":null,"content":"!"}}]})"
    "\n\n"
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})"
    "\n\n"
    "data: [DONE]\n\n"
    R"(data: {"choices":[{"delta":{"content":"after the end"}}]})"
    "\n\n";
const Events kRecordedEvents = {"delta Hel", "delta lo, ", "delta wörld 🌍", "delta !", "done end_turn"};

std::string content_event(std::string_view text) {
  return R"(data: {"choices":[{"delta":{"content":")" + std::string(text) + "\"}}]}\n\n";
}

// The events a chat stream gives when it arrives in these chunks; the end, if one came, last.
Events read_stream(const std::vector<std::string_view>& chunks) {
  ChatStreamReader reader;
  Events out;
  const DeltaFn delta = [&out](std::string text) { out.push_back("delta " + text); };
  for (std::string_view chunk : chunks) {
    if (auto end = reader.feed(chunk, delta)) {
      out.push_back(*end ? "done " + **end : "error " + base::display(end->error()));
      break;
    }
  }
  return out;
}

TEST(ChatStream, EverySplitOfARecordedStreamGivesItsDeltasInOrderAndOneEnd) {
  const std::string_view all = kRecorded;
  for (std::size_t at = 0; at <= all.size(); ++at) {
    ASSERT_EQ(read_stream({all.substr(0, at), all.substr(at)}), kRecordedEvents) << "split at " << at;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(read_stream(bytes), kRecordedEvents);
}

TEST(ChatStream, LinesAndPayloads) {
  const std::string hi = R"({"choices":[{"delta":{"content":"hi"}}]})";
  const std::pair<std::string, Events> cases[] = {
      {"data:[DONE]\n", {"done end_turn"}},
      {"data: [DONE]\r\n", {"done end_turn"}},
      {"data: \t [DONE]\r\r\n", {"done end_turn"}},
      // A blank after it is no longer "[DONE]", and not JSON either.
      {"data: [DONE] \ndata: " + hi + "\n", {"delta hi"}},
      // Two "data:" lines are two payloads.
      {"data: " + hi + "\ndata: " + hi + "\n", {"delta hi", "delta hi"}},
      {"event: done\nid: 1\n: [DONE]\nretry: 5\nDATA: [DONE]\n data: [DONE]\n\n", {}},
      // The last line without a line feed is never handled.
      {"data: " + hi, {}},
      {"data: [DONE]", {}},
      {"data: [1,2]\ndata: \"text\"\ndata: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
       {}},
      {"data: {\"choices\":{\"0\":{\"delta\":{\"content\":\"keyed\"}}}}\n", {"delta keyed"}},
      // Invalid UTF-8 on the line and a lone surrogate escape are both replaced.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n", {"delta a\uFFFD"}},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"\\ud83c!\"}}]}\n", {"delta \uFFFD!"}},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n",
       {"error ToolDenied: the model asked for a tool; Chat Mode runs none"}},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":null,\"content\":\"hi\"}}]}\n", {"delta hi"}},
      {"data: {\"error\":{\"message\":\"slow down\",\"code\":429}}\n", {"error UsageLimit: slow down"}},
      {"data: {\"error\":{\"message\":\"try again\",\"code\":70000}}\n", {"error Protocol: try again"}},
      {"data: {\"error\":{\"code\":\"invalid_api_key\"}}\n", {"error AuthRequired: the provider failed"}},
      {"data: {\"error\":null}\n", {"error Protocol: the provider failed"}},
      {"data: " + hi + "\ndata: [DONE]\ndata: " + hi + "\n", {"delta hi", "done end_turn"}},
  };
  for (const auto& [stream, events] : cases) EXPECT_EQ(read_stream({stream}), events) << stream;
}

TEST(ChatStream, TheUnfinishedRestHasItsLimit) {
  const std::string event = content_event("a");
  const std::string rest(kStreamLineLimit, 'x');
  // Complete events before the line feed are dropped with the chunk that passes the limit.
  EXPECT_EQ(read_stream({event + rest + "y"}), Events{"error Protocol: the provider sent an oversized event"});
  EXPECT_EQ(read_stream({event + rest}), Events{"delta a"});
  // Growing across chunks, the rest fails once it passes the limit.
  std::vector<std::string_view> pieces(kStreamLineLimit / 4096, std::string_view(rest).substr(0, 4096));
  pieces.push_back("\n");
  pieces.push_back(event);
  EXPECT_EQ(read_stream(pieces), Events{"delta a"});
  pieces.pop_back();
  pieces.back() = "z";
  EXPECT_EQ(read_stream(pieces), Events{"error Protocol: the provider sent an oversized event"});
}

TEST(ChatBody, MembersInByteOrderAndTextsAsTheyAre) {
  const std::vector<ChatMessage> messages = {{ChatRole::System, "be \"brief\""},
                                             {ChatRole::User, "héllo\n"},
                                             {ChatRole::Assistant, "hi"},
                                             {ChatRole::User, "again"}};
  EXPECT_EQ(chat_request_body("gpt-x", messages).value(),
            R"({"messages":[{"content":"be \"brief\"","role":"system"},{"content":"héllo\n","role":"user"},)"
            R"({"content":"hi","role":"assistant"},{"content":"again","role":"user"}],"model":"gpt-x","stream":true})");
  EXPECT_EQ(chat_request_body("m", {{ChatRole::User, "a\xC3"}}).error(),
            base::engine_error_new(ErrorKind::InvalidRequest, "the messages could not be encoded"));
}

TEST(EndpointBalance, CentsFromTheAvailableBalance) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {R"({"data":{"available_balance":12.5}})", 1250},
      {R"({"data":{"available_balance":-0.004}})", 0},
      {R"({"data":{"available_balance":0.125}})", 12},  // an exact tie goes to the even digit
      {R"({"data":{"available_balance":0.135}})", 14},  // not a tie: the float lies above
      {R"({"data":{"available_balance":7}})", 700},
      {R"({"data":{"available_balance":-1e12}})", -100'000'000'000'000},
      {R"({"data":{"available_balance":2e12}})", std::nullopt},
      {R"({"data":{"available_balance":"12.5"}})", std::nullopt},
      {R"({"data":{"balance":1}})", std::nullopt},
      {R"({"data":[1]})", std::nullopt},
  };
  for (const auto& [text, cents] : cases) {
    const auto balance = balance_from_json(*base::parse_json_value(text));
    if (cents) {
      EXPECT_EQ(balance, (ProviderBalance{*cents, "USD"})) << text;
    } else {
      EXPECT_EQ(balance.error(), base::engine_error_new(ErrorKind::Protocol, "the balance is malformed")) << text;
    }
  }
}

TEST(EndpointText, StatusTextsAndIds) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(json_id_text(*base::parse_json_value(R"({"id":"a","x":1})")), "a");
  EXPECT_EQ(json_id_text(*base::parse_json_value(R"({"id":5})")), std::nullopt);
  EXPECT_EQ(json_id_text(*base::parse_json_value(R"(["id"])")), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Against loopback servers.

constexpr std::string_view kOpenAiHost = "api.openai.com";
constexpr std::string_view kKey = "sk-test-0123456789";

// An event stream: the head, then the body in `parts`, `pause` apart; the body ends with the
// connection.
TestServer::Reply stream_reply(std::vector<std::string> parts, std::chrono::milliseconds pause = 0ms) {
  parts.insert(parts.begin(),
               TestServer::head(200, {{"Content-Type", "text/event-stream"}, {"Connection", "close"}}));
  return TestServer::Reply{std::move(parts), pause, false};
}

TestServer::Options plain() {
  TestServer::Options options;
  options.tls = false;
  return options;
}
TestServer::Options named(std::string host) {
  TestServer::Options options;
  options.names = {std::move(host)};
  return options;
}

class Endpoints : public ::testing::Test {
 protected:
  // The built-ins and one added server at `base` ("custom:1").
  void add_server(const std::string& base) {
    Preferences preferences;
    preferences.servers = {{"custom:1", "Mine", base}};
    build_provider_catalogue(folder_.host, preferences);
  }
  void reach(const TestServer& server, std::string_view host) {
    folder_.host.network =
        std::make_shared<base::http::NetworkOverrides>(server.overrides_for(std::string(host)));
  }
  void save_key(std::string_view account, std::string_view key) {
    ASSERT_TRUE(engine().keys->save(account, base::SecretString(key)));
  }
  void fail_key_loads() {
    platform::keychain::MemoryBackend::Faults faults;
    faults.load = platform::keychain::Failure::StoreUnavailable;
    folder_.keychain->set_faults(faults);
  }
  EngineHandles& engine() { return folder_.engine; }
  ProviderEntry entry(std::string_view id) { return find_provider(folder_.host, id).value(); }

  std::string start(std::string_view provider, std::shared_ptr<TurnRecorder> recorder,
                    std::string model = "gpt-test") {
    auto id = runtime_.block_on(testing::start_turn_on_task(engine(), std::string(provider), std::move(model),
                                                            {{ChatRole::User, "hi"}},
                                                            TurnRecorder::sink(recorder)));
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }
  // A whole turn through the turn start, as the relay runs one.
  Events turn(std::string_view provider, std::string model = "gpt-test") {
    auto recorder = std::make_shared<TurnRecorder>();
    start(provider, recorder, std::move(model));
    EXPECT_TRUE(recorder->wait_final());
    EXPECT_EQ(recorder->after_final, 0);
    return describe(recorder->snapshot());
  }
  EndpointModels models(std::string_view id, bool ask) {
    return runtime_.block_on(list_endpoint_models(engine(), entry(id), ask)).value();
  }

  base::async::Runtime runtime_{{.task_threads = 2}};
  TestFolder folder_;
};

TEST_F(Endpoints, ATurnOnALocalServerStreamsEveryDeltaUnderEachSplit) {
  std::atomic<int> variant{0};
  TestServer server(
      [&](const TestServer::Request&) {
        const std::string& all = kRecorded;
        switch (variant.load()) {
          case 0:
            return stream_reply({all});
          case 1: {  // a byte a write
            std::vector<std::string> bytes;
            for (char c : all) bytes.emplace_back(1, c);
            return stream_reply(std::move(bytes), 1ms);
          }
          default: {  // inside "data:", inside a CRLF and inside the four bytes of the globe
            const std::size_t globe = all.find("\xF0\x9F\x8C") + 2;
            const std::size_t crlf = all.find("\r\n") + 1;
            return stream_reply({all.substr(0, 3), all.substr(3, crlf - 3), all.substr(crlf, globe - crlf),
                                 all.substr(globe)},
                                5ms);
          }
        }
      },
      plain());
  add_server("http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  for (int i = 0; i < 3; ++i) {
    variant = i;
    EXPECT_EQ(turn("custom:1"), kRecordedEvents) << "variant " << i;
  }

  // What the server was sent: no key (none is saved for the added server), the body as given.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "quorvel-desktop/0.2.2");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("HTTP-Referer"), std::nullopt);
  EXPECT_EQ(request.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-test","stream":true})");
}

TEST_F(Endpoints, ATurnOnAnApiProviderCarriesItsKeyInTheHeaderOnly) {
  std::atomic<unsigned> status{200};
  TestServer server(
      [&](const TestServer::Request& request) {
        // Echoes the key it was sent, in an error event or an error answer.
        const std::string sent = request.header("Authorization").value_or("");
        if (status == 200) return stream_reply({content_event("ok"), "data: [DONE]\n\n"});
        if (status == 299) return stream_reply({R"(data: {"error":{"message":"bad )" + sent + R"("}})" "\n"});
        return TestServer::reply(status, "no such key: " + sent);
      },
      named(std::string(kOpenAiHost)));
  build_provider_catalogue(folder_.host, {});
  reach(server, kOpenAiHost);

  EXPECT_EQ(turn("byok:openai"), (Events{"error AuthRequired: no OpenAI key is saved"}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(turn("byok:openai", "default"), (Events{"error AuthRequired: no OpenAI key is saved"}));

  save_key("byok:openai", kKey);
  EXPECT_EQ(turn("byok:openai", "default"), (Events{"error InvalidRequest: this provider needs a model id"}));
  EXPECT_EQ(turn("byok:openai"), (Events{"delta ok", "done end_turn"}));
  status = 401;
  EXPECT_EQ(turn("byok:openai"), (Events{"error AuthRequired: HTTP 401 Unauthorized: no such key: Bearer [key]"}));
  status = 299;
  EXPECT_EQ(turn("byok:openai"), (Events{"error Protocol: bad Bearer [key]"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(request.body.find(kKey), std::string::npos);
    EXPECT_EQ(request.target.find(kKey), std::string::npos);
  }
}

TEST_F(Endpoints, ChatErrorsByStatusAndBrokenStreams) {
  struct Case {
    TestServer::Reply reply;
    Events events;
  };
  const std::string big(200'000, 'e');
  std::vector<Case> cases = {
      {TestServer::reply(429, "slow down"), {"error UsageLimit: HTTP 429 Too Many Requests: slow down"}},
      {TestServer::reply(402, "pay"), {"error UsageLimit: HTTP 402 Payment Required: pay"}},
      {TestServer::reply(503, "later"), {"error Unavailable: HTTP 503 Service Unavailable: later"}},
      {TestServer::reply(400, "rate limit reached"), {"error UsageLimit: HTTP 400 Bad Request: rate limit reached"}},
      // Not followed: the redirect is an answer like any other.
      {TestServer::reply(302, "", {{"Location", "http://127.0.0.1:1/"}}), {"error Protocol: HTTP 302 Found: "}},
      {TestServer::reply(599, "x\xFFy"), {"error Unavailable: HTTP 599 <unknown status code>: x\uFFFDy"}},
      // An error body is read to its first 64 KiB; the message keeps 400 bytes.
      {TestServer::reply(500, big),
       {"error Unavailable: HTTP 500 Internal Server Error: " + std::string(400 - 32, 'e')}},
      // Not an event stream: nothing to read, and the body's end ends the turn.
      {TestServer::reply(200, R"({"choices":[{"message":{"content":"whole"}}]})"), {"done end_turn"}},
      // No "[DONE]": the end of the body ends it, and the unfinished last line is not read.
      {stream_reply({content_event("a"), R"(data: {"choices":[{"delta":{"content":"b"}}]})"}),
       {"delta a", "done end_turn"}},
      // The body breaks off inside a chunked body.
      {TestServer::Reply{{TestServer::head(200, {{"Transfer-Encoding", "chunked"}}), "40\r\n" + content_event("a")}},
       {"delta a", "error Unavailable: the stream broke"}},
  };
  std::atomic<std::size_t> at{0};
  TestServer server([&](const TestServer::Request&) { return cases[at].reply; }, plain());
  add_server("http://localhost:" + std::to_string(server.port()) + "/v1");
  for (; at < cases.size(); ++at) EXPECT_EQ(turn("custom:1"), cases[at].events) << "case " << at.load();

  // Nothing listens.
  add_server("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1");
  EXPECT_EQ(turn("custom:1"), Events{"error Unavailable: the endpoint is unreachable"});
}

TEST_F(Endpoints, ModelsAnswersAndTheirHealth) {
  struct Case {
    TestServer::Reply reply;
    ProviderHealth health;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {TestServer::reply(200, R"({"object":"list","data":[{"id":"a"},{"id":5},"b",{"id":"b"},{"id":"a"}]})"),
       health::Ready{},
       {"a", "b", "a"}},
      {TestServer::reply(200, R"({"object":"list"})"), health::Ready{}, {}},
      {TestServer::reply(200, R"({"data":{"id":"a"}})"), health::Ready{}, {}},
      {TestServer::reply(401, "who?"), health::NeedsKey{}, {}},
      {TestServer::reply(403, "no"), health::NeedsKey{}, {}},
      {TestServer::reply(404, "none"), health::Unreachable{}, {}},
      {TestServer::reply(500, "down"), health::Unreachable{}, {}},
      {TestServer::reply(429, "later"), health::Unreachable{}, {}},
      {TestServer::reply(200, "<html>not json</html>"), health::Unreachable{}, {}},
      {TestServer::reply(200, std::string(kEndpointJsonBodyLimit + 1, ' ')), health::Unreachable{}, {}},
  };
  std::atomic<std::size_t> at{0};
  TestServer server([&](const TestServer::Request&) { return cases[at].reply; }, plain());
  add_server("http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  for (; at < cases.size(); ++at) {
    const auto listed = models("custom:1", false);
    EXPECT_EQ(listed.health, cases[at].health) << "case " << at.load();
    EXPECT_EQ(listed.ids, cases[at].ids) << "case " << at.load();
  }
  EXPECT_EQ(server.requests().at(0).target, "/v1/models");

  // A base that ends in slashes still gives one "/" before "models".
  const EndpointRequest slashes{std::nullopt, "http://127.0.0.1:" + std::to_string(server.port()) + "/v1//",
                                &folder_.host};
  at = 0;
  EXPECT_TRUE(runtime_.block_on(read_endpoint_json(slashes, "models")).value());
  EXPECT_EQ(server.requests().back().target, "/v1/models");
  at = 5;
  EXPECT_EQ(runtime_.block_on(read_endpoint_json(slashes, "models")).value().error(),
            base::engine_error_new(ErrorKind::Protocol, "models: HTTP 404 Not Found"));

  // The built-in local servers never ask the key store (here, one that fails): nothing listens
  // at their addresses, or a server does.
  fail_key_loads();
  for (const std::string_view id : {"local:ollama", "local:lmstudio", "local:mlx"}) {
    const auto health = models(id, false).health;
    EXPECT_TRUE(health == ProviderHealth(health::Unreachable{}) || health == ProviderHealth(health::Ready{})) << id;
  }
}

TEST_F(Endpoints, KeyedEndpointsAreAskedOnlyByTheProbe) {
  TestServer server(
      [](const TestServer::Request& request) {
        if (request.target.ends_with("/balance")) return TestServer::reply(200, R"({"data":{"available_balance":12.5}})");
        return TestServer::reply(200, R"({"data":[{"id":"m-1"}]})");
      },
      named("api.moonshot.ai"));
  add_server("https://models.example/v1");
  folder_.host.network = std::make_shared<base::http::NetworkOverrides>(server.overrides_for("api.moonshot.ai"));

  // No key saved: a key provider needs one, an added server is ready without a request.
  EXPECT_EQ(models("byok:moonshot", false).health, ProviderHealth(health::NeedsKey{}));
  EXPECT_EQ(models("byok:moonshot", true).health, ProviderHealth(health::NeedsKey{}));
  EXPECT_EQ(models("custom:1", false).health, ProviderHealth(health::Ready{}));
  save_key("byok:moonshot", kKey);
  const auto listed = models("byok:moonshot", false);
  EXPECT_EQ(listed.health, ProviderHealth(health::Ready{}));
  EXPECT_TRUE(listed.ids.empty());
  EXPECT_TRUE(server.requests().empty());

  // The probe asks, with the key; the balance too.
  EXPECT_EQ(models("byok:moonshot", true).ids, std::vector<std::string>{"m-1"});
  const ProviderEntry moonshot = entry("byok:moonshot");
  ASSERT_TRUE(moonshot.balance_path);
  EXPECT_EQ(runtime_.block_on(read_endpoint_balance(engine(), moonshot, *moonshot.balance_path)).value(),
            (ProviderBalance{1250, "USD"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[1].target, "/v1/" + *moonshot.balance_path);
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kKey));

  // A key store that fails: unsupported, and no balance.
  fail_key_loads();
  EXPECT_EQ(models("byok:moonshot", true).health, ProviderHealth(health::Unsupported{}));
  EXPECT_EQ(models("custom:1", false).health, ProviderHealth(health::Unsupported{}));
  EXPECT_EQ(runtime_.block_on(read_endpoint_balance(engine(), moonshot, *moonshot.balance_path)).value(),
            std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Endpoints, OpenRoutersBaseGetsTheAttributionHeaders) {
  TestServer server([](const TestServer::Request&) { return TestServer::reply(200, R"({"data":[]})"); },
                    named("openrouter.ai"));
  reach(server, "openrouter.ai");
  const std::pair<std::string, bool> bases[] = {
      {"https://openrouter.ai/api/v1", true},
      {"https://openrouter.ai/", true},
      {"https://openrouter.ai", false},
  };
  for (const auto& [base, attributed] : bases) {
    const EndpointRequest request{std::nullopt, base, &folder_.host};
    EXPECT_TRUE(runtime_.block_on(read_endpoint_json(request, "models")).value()) << base;
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.header("HTTP-Referer").has_value(), attributed) << base;
    if (attributed) {
      EXPECT_EQ(seen.header("HTTP-Referer"), std::string(base::build::kMakerSite));
      EXPECT_EQ(seen.header("X-Title"), "Quorvel Desktop");
    }
  }
}

// A models request that gets no answer, and one whose body trickles a byte a second, end at the
// 3-second limit; a chat stream that stalls as long waits until its turn is cancelled.
TEST_F(Endpoints, StallsEndAtTheJsonLimitButAChatWaitsForItsCancel) {
  TestServer server(
      [](const TestServer::Request& request) {
        if (request.target.ends_with("/chat/completions")) {
          return TestServer::Reply{{TestServer::head(200, {{"Content-Type", "text/event-stream"}}),
                                    content_event("first")},
                                   0ms,
                                   true};
        }
        if (request.target.starts_with("/stall")) return TestServer::Reply{{}, 0ms, true};
        const std::string body = R"({"data":[{"id":"x"}]})";
        std::vector<std::string> parts = {TestServer::head(200, {{"Content-Length", std::to_string(body.size())}})};
        for (char c : body) parts.emplace_back(1, c);
        return TestServer::Reply{std::move(parts), 1s, true};
      },
      plain());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  add_server(base + "/v1");

  auto recorder = std::make_shared<TurnRecorder>();
  const std::string turn_id = start("custom:1", recorder);
  ASSERT_TRUE(recorder->wait_events(1));

  const EndpointRequest stalled{std::nullopt, base + "/stall", &folder_.host};
  const EndpointRequest trickled{std::nullopt, base + "/trickle", &folder_.host};
  using namespace asio::experimental::awaitable_operators;
  const auto began = std::chrono::steady_clock::now();
  auto [no_answer, slow_body] =
      runtime_.block_on(read_endpoint_json(stalled, "models") && read_endpoint_json(trickled, "models")).value();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(no_answer.error(), base::engine_error_new(ErrorKind::Unavailable, "the endpoint timed out"));
  EXPECT_EQ(slow_body.error(), base::engine_error_new(ErrorKind::Unavailable, "the answer broke"));
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);

  EXPECT_EQ(describe(recorder->snapshot()), Events{"delta first"});
  cancel_local_turn(*engine().turns, turn_id);
  ASSERT_TRUE(recorder->wait_final());
  EXPECT_EQ(describe(recorder->snapshot()), (Events{"delta first", "cancelled"}));
  EXPECT_TRUE(server.wait_for_closed(2, 5s));
}

// Through a real proxy: a base that is not loopback reaches the server only by the proxy's
// CONNECT (the override maps the name to the server's port, which the proxy allows).
TEST_F(Endpoints, ThroughTheCustomProxyAndNeverForLoopback) {
  ASSERT_EQ(::access("/usr/bin/tinyproxy", X_OK), 0) << "tinyproxy is installed by scripts/install-deps";
  TestServer server(
      [](const TestServer::Request& request) {
        if (request.target.ends_with("/balance")) return TestServer::reply(200, R"({"data":{"available_balance":3}})");
        if (request.target.ends_with("/models")) return TestServer::reply(200, R"({"data":[{"id":"p-1"}]})");
        return stream_reply({content_event("proxied"), "data: [DONE]\n\n"});
      },
      named("api.moonshot.ai"));
  const std::uint16_t proxy_port = testing::free_port();
  const auto config = folder_.path() / "tinyproxy.conf";
  std::ofstream(config) << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "BasicAuth proxyuser secret\nConnectPort " << server.port()
                        << "\nMaxClients 8\nLogLevel Critical\n";
  testing::ProxyProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", config.string()}, proxy_port);
  ASSERT_TRUE(proxy.running());
  build_provider_catalogue(folder_.host, {});
  reach(server, "api.moonshot.ai");
  save_key("byok:moonshot", kKey);
  const std::string proxy_address = "http://proxyuser:secret@127.0.0.1:" + std::to_string(proxy_port);
  store_proxy_setting(folder_.host, ProxySetting{parse_proxy_setting(proxy_address).value()});

  EXPECT_EQ(models("byok:moonshot", true).ids, std::vector<std::string>{"p-1"});
  const ProviderEntry moonshot = entry("byok:moonshot");
  EXPECT_EQ(runtime_.block_on(read_endpoint_balance(engine(), moonshot, *moonshot.balance_path)).value(),
            (ProviderBalance{300, "USD"}));
  EXPECT_EQ(turn("byok:moonshot"), (Events{"delta proxied", "done end_turn"}));
  EXPECT_EQ(server.requests().size(), 3u);

  // The proxy is on the path: with a wrong password it refuses, and nothing reaches the server.
  store_proxy_setting(folder_.host,
                      ProxySetting{parse_proxy_setting("http://proxyuser:wrong@127.0.0.1:" +
                                                       std::to_string(proxy_port))
                                       .value()});
  EXPECT_EQ(models("byok:moonshot", true).health, ProviderHealth(health::Unreachable{}));
  EXPECT_EQ(turn("byok:moonshot"), Events{"error Unavailable: the endpoint is unreachable"});
  EXPECT_EQ(server.requests().size(), 3u);

  // A loopback http base never takes it.
  TestServer local([](const TestServer::Request&) { return TestServer::reply(200, R"({"data":[{"id":"l"}]})"); },
                   plain());
  add_server("http://127.0.0.1:" + std::to_string(local.port()) + "/v1");
  EXPECT_EQ(models("custom:1", false).ids, std::vector<std::string>{"l"});

  // A saved setting that did not load fails every request, loopback ones included.
  store_proxy_setting(folder_.host,
                      base::engine_error_new(ErrorKind::Unavailable, "the saved proxy setting is invalid"));
  EXPECT_EQ(models("custom:1", false).health, ProviderHealth(health::Unreachable{}));
  EXPECT_EQ(turn("custom:1"), Events{"error Unavailable: the saved proxy setting is invalid"});
  EXPECT_EQ(local.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::providers
