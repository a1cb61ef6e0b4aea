/*
 * Checks the HTTP client end to end against a TestServer, whose handler lambda turns a request
 * into a scripted reply. The usual test starts the server, then a run time, then a client whose
 * overrides lead kHost to that server, and compares the client's result with the requests the
 * server recorded. Small coroutines carry the requests: fetch where one combined result is enough,
 * staged where it matters whether the send or the body read failed. Replies that are held open set
 * up the time limit and cancellation tests.
 */
#include "base/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/async/time.hpp"
#include "base/http/test_server.hpp"

namespace quorvel::base::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// The .example domain is reserved and has no public hosts, so a request for this name arrives only
// through the network overrides.
constexpr std::string_view kHost = "api.quorvel.example";

// Designated initializers would name every field (-Wmissing-field-initializers).
template <class Options, class F>
Options with(F set) {
  // Starts from the type's defaults, so a field that set leaves alone keeps its own. Options
  // appears only in the return type and can't be deduced: callers must spell it out.
  Options options;
  set(options);
  return options;
}

// A certificate for kHost.
TestServer::Options for_host(bool tls = true) {
  // The certificate must carry the host name used in the URL, or the handshake check fails.
  return with<TestServer::Options>([tls](auto& o) {
    o.names = {std::string(kHost)};
    o.tls = tls;
  });
}

std::string url(std::string_view path) { return "https://" + std::string(kHost) + std::string(path); }

// A client whose requests for kHost reach `server`, trusting only the server's own root.
HttpClient client_for(async::Runtime& runtime, const TestServer& server, ClientOptions options = {}) {
  // Network and proxy are overwritten whatever the caller passed; a test that needs other values
  // for them has to call create itself.
  options.network = server.overrides_for(std::string(kHost));
  options.proxy = Proxy{Proxy::Mode::None, {}};
  auto client = HttpClient::create(runtime.executor(), std::move(options));
  // The streamed message is evaluated only when the check fails, so error() isn't called on a
  // result that holds a client.
  EXPECT_TRUE(client) << client.error().message;
  return std::move(*client);
}

// Takes the builder by value so that the coroutine's frame owns it: a spawned task may run after
// the caller's temporary is gone.
asio::awaitable<HttpResult<FullResponse>> fetch(RequestBuilder request) { co_return co_await std::move(request).fetch(); }

// There are two layers of result: value() takes off the one around the task, and the HttpResult
// inside is left for the test to judge.
HttpResult<FullResponse> run(async::Runtime& runtime, RequestBuilder request) {
  return runtime.block_on(fetch(std::move(request))).value();
}

// Sends, then reads the body in a second step: where a failure happens tells send and body apart.
struct Staged {
  // Look at this first: when it is set, status and body still hold their initial values.
  std::optional<HttpError> send_error;
  std::uint16_t status = 0;
  // Starts as a successful empty string, so after a failed send it doesn't show an error of its
  // own.
  HttpResult<std::string> body = std::string();
};
asio::awaitable<Staged> staged(RequestBuilder request) {
  Staged out;
  auto response = co_await std::move(request).send();
  if (!response) {
    out.send_error = response.error();
    co_return out;
  }
  out.status = response->status();
  // The response has to stay alive in this frame until the read ends, because its destructor
  // cancels the transfer.
  out.body = co_await response->read_body();
  co_return out;
}

TEST(HttpClient, GetsThroughTheOverrideWithTheTestRootAndSendsItsHeaders) {
  // Echoes the target, so the body shows that path and query arrived unchanged.
  TestServer server([](const TestServer::Request& request) {
    return TestServer::reply(200, "hello " + request.target, {{"X-Reply", "yes"}});
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server, with<ClientOptions>([](auto& o) { o.default_headers = {{"User-Agent", "Quorvel-Test/1"}, {"Accept", "*/*"}}; }));
  auto request = http_request_to_url(client, Method::Get, url("/a/b?c=d"));
  request.add_header_text("Accept", "application/json");
  auto response = run(runtime, std::move(request));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello /a/b?c=d");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  // The override moves the connection, not the request: Host still names the URL's host, without
  // the server's real port.
  EXPECT_EQ(seen.header("Host"), kHost);
  EXPECT_EQ(seen.header("User-Agent"), "Quorvel-Test/1");
  // The request's own header replaces the default of that name.
  EXPECT_EQ(seen.header("Accept"), "application/json");
  // FullResponse has no lookup by name, and the reply may carry other headers too, so the list is
  // searched and not compared whole.
  bool found = false;
  for (const auto& header : response->headers) found = found || (header.name == "X-Reply" && header.value == "yes");
  EXPECT_TRUE(found);
}

TEST(HttpClient, PostsItsBodyAndHeadsWithoutOne) {
  TestServer server([](const TestServer::Request& request) {
    return TestServer::reply(201, request.method + ":" + request.body, {{"Content-Type", "text/plain"}});
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  auto post = http_request_to_url(client, Method::Post, url("/post"));
  post.add_header_text("Content-Type", "application/json").body(R"({"a":1})");
  auto posted = run(runtime, std::move(post));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"(POST:{"a":1})");
  // An Expect header would make the client wait for an interim answer before it sends the body.
  EXPECT_EQ(server.requests().back().header("Expect"), std::nullopt);

  auto head = run(runtime, http_request_to_url(client, Method::Head, url("/")));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 201);
  // For this request the handler builds the body "HEAD:", but an answer to HEAD ends with its
  // headers. The client must report an empty body and not wait for those bytes.
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST(HttpClient, TheBuilderKeepsTheFirstRefusalAndSendsNothing) {
  TestServer server([](const TestServer::Request&) { return TestServer::reply(200); }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  struct Case {
    std::string url;
    std::string name;
    std::string value;
  };
  // The first three cases fail on the URL, the others on the header. Sent as it is, the CR LF
  // value would end its line and start a second Host header. The NUL value needs its explicit
  // length of 3, since a string built from the bare literal would stop after "a".
  const std::vector<Case> cases = {
      {"not a url", "Accept", "x"},
      {"file:///etc/passwd", "Accept", "x"},
      {"ftp://" + std::string(kHost) + "/", "Accept", "x"},
      {url("/"), "Bad Name", "x"},
      {url("/"), "", "x"},
      {url("/"), "X-Injected", "a\r\nHost: elsewhere"},
      {url("/"), "X-Nul", std::string("a\0b", 3)},
      {url("/"), "X-Del", "a\x7f"},
  };
  for (const auto& c : cases) {
    auto request = http_request_to_url(client, Method::Get, c.url);
    request.add_header_text(c.name, c.value);
    // A valid header after the refused one: it must not clear the error the builder already holds.
    request.add_header_text("Accept", "text/plain");
    auto response = run(runtime, std::move(request));
    ASSERT_FALSE(response) << c.url << " " << c.name;
    EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest) << c.url << " " << c.name;
  }
  // Covers all the cases above at once, so it has to come before the valid request below, which
  // does reach the server.
  EXPECT_TRUE(server.requests().empty());

  // Tabs, blanks and bytes above 0x7f are allowed in values.
  auto request = http_request_to_url(client, Method::Get, url("/"));
  request.add_header_text("X-Text", "a\tb c \xc3\xa9");
  EXPECT_TRUE(run(runtime, std::move(request)));

  EXPECT_FALSE(HttpClient::create(runtime.executor(), with<ClientOptions>([](auto& o) { o.default_headers = {{"User-Agent", "a\nb"}}; })));
  for (const auto* proxy : {"not a url", "ftp://p.example:21", "file:///tmp/x"}) {
    auto refused = HttpClient::create(runtime.executor(), with<ClientOptions>([&](auto& o) { o.proxy = Proxy{Proxy::Mode::Url, proxy}; }));
    ASSERT_FALSE(refused) << proxy;
    EXPECT_EQ(refused.error().kind, HttpErrorKind::InvalidRequest);
  }
  // Accepted although nothing listens on that port: creation judges the proxy URL and doesn't try
  // to reach the proxy.
  EXPECT_TRUE(HttpClient::create(runtime.executor(), with<ClientOptions>([](auto& o) { o.proxy = Proxy{Proxy::Mode::Url, "socks5h://u:p@127.0.0.1:1"}; })));
}

TEST(HttpClient, RedirectsAreAnswersUnlessTheClientFollowsThem) {
  TestServer server([](const TestServer::Request& request) {
    if (request.target == "/loop") return TestServer::reply(302, "", {{"Location", "/loop"}});
    if (request.target == "/from") return TestServer::reply(302, "moved", {{"Location", "/to"}});
    return TestServer::reply(200, "arrived");
  }, for_host());
  async::Runtime runtime;
  auto plain = client_for(runtime, server);
  auto answer = run(runtime, http_request_to_url(plain, Method::Get, url("/from")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->body, "moved");
  // One request means that "/to" was not asked for. Check this before the second client adds its
  // requests to the same server.
  EXPECT_EQ(server.requests().size(), 1u);

  // Three redirects are enough for "/from", which needs one. "/loop" points at itself: the first
  // request and the three followed ones each get a 302, and the last of these would need a fourth
  // redirect, so the request fails.
  auto following = client_for(runtime, server, with<ClientOptions>([](auto& o) { o.max_redirects = 3; }));
  auto followed = run(runtime, http_request_to_url(following, Method::Get, url("/from")));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  auto looping = run(runtime, http_request_to_url(following, Method::Get, url("/loop")));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, HttpErrorKind::Redirects);
}

TEST(HttpClient, TrustsOnlyTheGivenRootAndTheNameInTheCertificate) {
  TestServer server([](const TestServer::Request&) { return TestServer::reply(200); }, for_host());
  async::Runtime runtime;
  // The system's roots don't know the test root.
  ClientOptions system_roots;
  system_roots.network = server.overrides_for(std::string(kHost));
  // Only the root is dropped. The address override stays, so the request still reaches the server
  // and the refusal comes from the certificate check, not from a failed connection.
  system_roots.network.trusted_roots_pem.reset();
  system_roots.proxy = Proxy{Proxy::Mode::None, {}};
  auto untrusting = HttpClient::create(runtime.executor(), system_roots);
  auto refused = run(runtime, http_request_to_url(*untrusting, Method::Get, url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls);

  // Trusted root, but a certificate for another name.
  TestServer other([](const TestServer::Request&) { return TestServer::reply(200); },
                   with<TestServer::Options>([](auto& o) { o.names = {"other.quorvel.example"}; }));
  // The client still asks for kHost and trusts this server's root, which leaves the name as the
  // only thing that doesn't match.
  auto client = client_for(runtime, other);
  auto mismatch = run(runtime, http_request_to_url(client, Method::Get, url("/")));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, HttpErrorKind::Tls);
  // The handshake comes before the request, so neither server may have seen one.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, BodyCapAnnouncedOrReachedFailsTheReadNotTheSend) {
  TestServer server([](const TestServer::Request& request) {
    // The target is a slash, a letter and the size: "/c16385" gives 16385. The letter chooses
    // between a body that ends with the connection and one with an announced length.
    const std::size_t size = std::stoul(request.target.substr(2));
    if (request.target.starts_with("/c")) {
      // Close-delimited: no length announced.
      return TestServer::Reply{{TestServer::head(200, {{"Connection", "close"}}), std::string(size, 'x')}};
    }
    return TestServer::reply(200, std::string(size, 'x'));
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  const auto capped = [&](std::string path) {
    auto request = http_request_to_url(client, Method::Get, url(path));
    request.max_body_bytes(16384);
    return runtime.block_on(staged(std::move(request))).value();
  };
  // The cap is inclusive: a body of exactly 16384 bytes passes, and the next loop shows that one
  // byte more fails.
  for (const auto* path : {"/l16384", "/c16384"}) {
    auto at_cap = capped(path);
    ASSERT_FALSE(at_cap.send_error) << path << at_cap.send_error->message;
    ASSERT_TRUE(at_cap.body) << path << at_cap.body.error().message;
    EXPECT_EQ(at_cap.body->size(), 16384u) << path;
  }
  for (const auto* path : {"/l16385", "/c16385", "/c100000"}) {
    auto over = capped(path);
    // Even when Content-Length already exceeds the cap, the send succeeds and the caller sees the
    // status; only the read reports TooLarge.
    ASSERT_FALSE(over.send_error) << path;
    EXPECT_EQ(over.status, 200) << path;
    ASSERT_FALSE(over.body) << path;
    EXPECT_EQ(over.body.error().kind, HttpErrorKind::TooLarge) << path;
  }
}

TEST(HttpClient, TruncatedAndMalformedAnswersAreBroken) {
  TestServer server([](const TestServer::Request& request) {
    if (request.target == "/short") {
      // Announces 100 bytes and delivers 50. The headers are in order, so the send succeeds and
      // the read fails.
      return TestServer::Reply{{TestServer::head(200, {{"Content-Length", "100"}}), std::string(50, 'x')}};
    }
    return TestServer::Reply{{"this is not HTTP\r\n\r\n"}};
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  auto truncated = runtime.block_on(staged(http_request_to_url(client, Method::Get, url("/short")))).value();
  ASSERT_FALSE(truncated.send_error);
  ASSERT_FALSE(truncated.body);
  EXPECT_EQ(truncated.body.error().kind, HttpErrorKind::Broken);
  auto garbage = run(runtime, http_request_to_url(client, Method::Get, url("/garbage")));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, HttpErrorKind::Broken);
}

TEST(HttpClient, TimeLimitsCoverTheWaitForHeadersAndTheBody) {
  TestServer server([](const TestServer::Request& request) {
    // No parts and held open: the client gets no headers, so the limit runs out inside the send.
    if (request.target == "/silent") return TestServer::Reply{{}, 0ms, true};
    // Headers at once, then the body stalls.
    return TestServer::Reply{{TestServer::head(200, {{"Content-Length", "10"}}), "12345"}, 0ms, true};
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server, with<ClientOptions>([](auto& o) { o.timeout = 300ms; }));
  auto silent = run(runtime, http_request_to_url(client, Method::Get, url("/silent")));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, HttpErrorKind::TimedOut);

  auto stalled = runtime.block_on(staged(http_request_to_url(client, Method::Get, url("/stall")))).value();
  // The headers came in time. Five of the ten announced bytes follow, and since the connection
  // stays open, the read ends with TimedOut and not with Broken.
  ASSERT_FALSE(stalled.send_error);
  ASSERT_FALSE(stalled.body);
  EXPECT_EQ(stalled.body.error().kind, HttpErrorKind::TimedOut);

  // The request's own limit replaces the client's.
  auto request = http_request_to_url(client, Method::Get, url("/silent"));
  request.timeout(50ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(runtime, std::move(request)));
  // The bound lies below the client's 300 ms, so only the request's 50 ms limit can meet it, with
  // 230 ms to spare for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 280ms);
}

TEST(HttpClient, NothingListeningIsAConnectFailure) {
  async::Runtime runtime;
  ClientOptions options;
  options.proxy = Proxy{Proxy::Mode::None, {}};
  // Port 1 on loopback: nothing listens there.
  options.network.connect_to.push_back({std::string(kHost), 443, "127.0.0.1", 1});
  auto client = HttpClient::create(runtime.executor(), options);
  auto response = run(runtime, http_request_to_url(*client, Method::Get, url("/")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
}

asio::awaitable<std::vector<std::string>> first_chunk_then_wait(HttpClient client, std::atomic<bool>* got_first) {
  std::vector<std::string> chunks;
  auto response = co_await http_request_to_url(client, Method::Get, url("/stream")).send();
  if (!response) co_return chunks;
  auto chunk = co_await response->next_chunk();
  // Three levels: chunk is false on failure, *chunk is empty at the end of the body, and **chunk
  // is the bytes.
  if (chunk && *chunk) chunks.push_back(**chunk);
  // Set before the second read, so the test can abort the task while it waits there.
  got_first->store(true);
  // The server never finishes: this waits until the task is aborted.
  chunk = co_await response->next_chunk();
  co_return chunks;
}

TEST(HttpClient, StreamsChunksAsTheyArriveAndDroppingTheTaskClosesTheConnection) {
  TestServer server([](const TestServer::Request&) {
    // One complete chunk, size 5 and then "first", without the zero-size chunk that would end the
    // body.
    return TestServer::Reply{{TestServer::head(200, {{"Transfer-Encoding", "chunked"}}), "5\r\nfirst\r\n"}, 0ms, true};
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  // Atomic because the task sets it while the test's own thread polls it.
  std::atomic<bool> got_first = false;
  auto task = runtime.spawn(first_chunk_then_wait(client, &got_first));
  // Polls for at most 500 times 10 ms, five seconds, and stops as soon as the flag is set.
  for (int i = 0; i < 500 && !got_first; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(got_first);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  EXPECT_EQ(task.wait().error(), async::TaskFailure::cancelled);
  // The server holds its reply open and the test's client is still alive, so the close must come
  // from the aborted task dropping its response.
  EXPECT_TRUE(server.wait_for_closed(1, 5s));
}

asio::awaitable<void> send_only(HttpClient client) { (void)co_await http_request_to_url(client, Method::Get, url("/")).send(); }

TEST(HttpClient, AbandoningASendClosesTheConnection) {
  TestServer server([](const TestServer::Request&) { return TestServer::Reply{{}, 0ms, true}; }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  auto task = runtime.spawn(send_only(client));
  // Waits until the server has the request, so that the abort hits a send already waiting for
  // headers on an open connection.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  task.abort();
  (void)task.wait();
  EXPECT_TRUE(server.wait_for_closed(1, 5s));
}

// Reads nothing for a while, so the transfer pauses, then reads the whole body.
asio::awaitable<HttpResult<std::string>> slow_reader(HttpClient client) {
  auto response = co_await http_request_to_url(client, Method::Get, url("/big")).send();
  if (!response) co_return std::unexpected(response.error());
  // Holds the response without reading while the server goes on sending.
  co_await async::sleep_for(200ms);
  co_return co_await response->read_body();
}

TEST(HttpClient, ASlowReaderGetsEveryByteInOrder) {
  std::string big(4 * 1024 * 1024, '\0');
  // Neighbouring letters differ by 7 places, and each block of 4096 shifts by one more, so lost or
  // swapped pieces show: byte 0 is 'a', byte 1 is 'h', and byte 4096 is 'v' where the plain
  // pattern would give 'u'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  // The handler refers to big, which is declared before the server and so outlives it.
  TestServer server([&big](const TestServer::Request&) { return TestServer::reply(200, big); }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  auto body = runtime.block_on(slow_reader(client)).value();
  ASSERT_TRUE(body) << body.error().message;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would put both 4 MiB strings into its failure
  // message.
  EXPECT_TRUE(*body == big);
}

TEST(HttpClient, ManyRequestsAtOnceOnOneClient) {
  TestServer server([](const TestServer::Request& request) {
    // Takes the parts of an ordinary reply and adds a 20 ms delay, so that the requests overlap.
    return TestServer::Reply{TestServer::reply(200, request.target).parts, 20ms};
  }, for_host());
  async::Runtime runtime;
  auto client = client_for(runtime, server);
  std::vector<async::Task<HttpResult<FullResponse>>> tasks;
  for (int i = 0; i < 24; ++i) {
    tasks.push_back(runtime.spawn(fetch(http_request_to_url(client, Method::Get, url("/" + std::to_string(i))))));
  }
  for (int i = 0; i < 24; ++i) {
    auto result = tasks[static_cast<std::size_t>(i)].wait().value();
    ASSERT_TRUE(result) << result.error().message;
    // Each body names its own request, so an answer delivered to the wrong transfer would show, in
    // whatever order they finish.
    EXPECT_EQ(result->body, "/" + std::to_string(i));
  }
}

TEST(HttpClient, PlainHttpOnLoopbackWithoutAProxy) {
  TestServer server([](const TestServer::Request&) { return TestServer::reply(200, "plain"); },
                    for_host(false));
  async::Runtime runtime;
  // No overrides here: the URL itself carries the loopback address and the server's port.
  auto client = HttpClient::create(runtime.executor(), with<ClientOptions>([](auto& o) { o.proxy = Proxy{Proxy::Mode::None, {}}; }));
  auto response =
      run(runtime, http_request_to_url(*client, Method::Get, "http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "plain");
}

}  // namespace
}  // namespace quorvel::base::http
