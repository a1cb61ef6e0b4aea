/*
 * Runs the websocket client against real loopback sockets. A typical test gives the server a
 * session lambda, drives the client through run, which blocks on the fixture's runtime, and checks
 * the value or error that comes back. Sessions run on the server's threads, so what they store in
 * a test's locals is read after the server's scope has ended or under a mutex. The TLS tests add a
 * certificate authority made for the run.
 */
#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "platform/net/test_server.hpp"

namespace quorvel::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ServerConnection;
using testing::WebSocketTestServer;

class WebSocketTest : public ::testing::Test {
 protected:
  // The outer result of block_on says whether the coroutine finished; a WebSocketResult inside it
  // is left for the test to check.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto result = runtime_.block_on(std::move(body));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  // Connects and reads one message.
  asio::awaitable<WebSocketResult<WebSocketMessage>> read_one(std::string address, WebSocketOptions options) {
    // ws lives in this frame, so the connection goes once the single read is over, and a server
    // session waiting in its last read can return.
    auto ws = co_await connect_websocket(std::move(address), std::move(options));
    if (!ws) co_return std::unexpected(ws.error());
    co_return co_await ws->read();
  }

  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 2, .blocking_threads = 2}};
};

TEST_F(WebSocketTest, SendsTheCallersHeadersOnlyAndTalksBothWays) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::string target;
  std::vector<WebSocketMessage> got;
  {
    // The session's last read makes it wait for the client to finish instead of returning while
    // the client still reads.
    WebSocketTestServer server([&](ServerConnection& c) {
      seen = c.headers();
      target = c.target();
      auto text = c.read();
      c.write_text("echo:" + text.value_or("?"));
      // The explicit length keeps the zero byte, at which a plain C string would end.
      c.write_binary(std::string("\0\1", 2));
      (void)c.read();
    });
    got = run([&]() -> asio::awaitable<std::vector<WebSocketMessage>> {
      WebSocketOptions options;
      options.headers = {{"DPoP", "proof.text"}};
      auto ws = co_await connect_websocket(server.address("/desktop/relay?device_id=d1"), options);
      // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure is
      // recorded here and the coroutine leaves by its own co_return.
      EXPECT_TRUE(ws.has_value()) << (ws ? "" : describe(ws.error()));
      std::vector<WebSocketMessage> messages;
      if (!ws) co_return messages;
      EXPECT_TRUE(co_await ws->write_text("hi"));
      // Two reads match the server's two writes. A failed read leaves the list short, which the
      // size check below catches.
      for (int i = 0; i < 2; ++i) {
        auto message = co_await ws->read();
        if (message) messages.push_back(std::move(*message));
      }
      co_return messages;
    }());
  }  // the server's end orders its writes before the checks
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].binary);
  EXPECT_EQ(got[0].data, "echo:hi");
  EXPECT_TRUE(got[1].binary);
  EXPECT_EQ(got[1].data, std::string("\0\1", 2));
  EXPECT_EQ(target, "/desktop/relay?device_id=d1");
  // Beast adds the headers the upgrade itself needs, such as Host, so the test looks for single
  // names instead of comparing the whole list.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), "DPoP"), names.end());
  for (const char* absent : {"Origin", "User-Agent"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
  }
}

TEST_F(WebSocketTest, ServerEndingsBecomeTheirFailures) {
  struct Case {
    const char* name;
    testing::Session session;
    WebSocketFailure failure;
    std::optional<std::uint16_t> close_code;
  };
  // 4403 lies in the range 4000 to 4999 that the protocol leaves to applications, and has to reach
  // the caller unchanged.
  const Case cases[] = {
      {"close frame with a code", [](ServerConnection& c) { c.close(4403); }, WebSocketFailure::Closed, 4403},
      // FIN text frame, mask bit set, three payload bytes under a zero mask.
      {"masked frame",
       [](ServerConnection& c) {
         // Two header bytes, four of mask key and three of payload make nine; the length is given
         // because the literal holds zero bytes. A server must not mask its frames, so the client
         // has to fail the connection even though the zero mask leaves the payload readable.
         c.write_raw(std::string("\x81\x83\0\0\0\0abc", 9));
         (void)c.read();
       },
       WebSocketFailure::Broken, std::nullopt},
      {"message above the limit",
       [](ServerConnection& c) {
         // One byte above the limit of 1024 that the loop sets.
         c.write_text(std::string(1025, 'x'));
         (void)c.read();
       },
       WebSocketFailure::Broken, std::nullopt},
      {"dropped stream", [](ServerConnection& c) { c.drop(); }, WebSocketFailure::Broken, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, since its session is the script for one ending.
    WebSocketTestServer server(c.session);
    WebSocketOptions options;
    options.max_message_bytes = 1024;
    auto read = run(read_one(server.address(), options));
    // error() may only be called on a failed result, hence the ASSERT before the two checks.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().failure, c.failure) << c.name << ": " << describe(read.error());
    EXPECT_EQ(read.error().close_code, c.close_code) << c.name;
  }
}

// Together with the 1025-byte case above, this fixes the limit as inclusive: 1024 bytes pass where
// the limit is 1024.
TEST_F(WebSocketTest, AMessageAtTheLimitIsRead) {
  WebSocketTestServer server([](ServerConnection& c) {
    c.write_text(std::string(1024, 'x'));
    (void)c.read();
  });
  WebSocketOptions options;
  options.max_message_bytes = 1024;
  auto read = run(read_one(server.address(), options));
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(read->data.size(), 1024u);
}

TEST_F(WebSocketTest, PingsAreAnsweredWithTheirPayloadAndReported) {
  std::vector<std::string> pongs;
  std::vector<std::string> reported;
  std::string got;
  {
    WebSocketTestServer server([&](ServerConnection& c) {
      c.ping("abc");
      // The pong comes before the client's next message.
      c.write_text("after");
      (void)c.read();
      // Reading "done" took the server past the pong, so the list already holds it. The copy is
      // needed because the connection ends with the session.
      pongs = c.pongs();
    });
    got = run([&]() -> asio::awaitable<std::string> {
      WebSocketOptions options;
      // The payload is only a view, so it is copied into a string. The vector needs no lock, as
      // the test's thread is blocked in run until the coroutine ends.
      options.on_control = [&](ControlFrame kind, std::string_view payload) {
        if (kind == ControlFrame::Ping) reported.emplace_back(payload);
      };
      auto ws = co_await connect_websocket(server.address(), options);
      // Returning a text instead of a message makes the comparison at the end fail and show the
      // reason.
      if (!ws) co_return "no connection";
      auto message = co_await ws->read();
      (void)co_await ws->write_text("done");
      co_await ws->close(1000);
      co_return message ? message->data : describe(message.error());
    }());
  }
  EXPECT_EQ(got, "after");
  EXPECT_EQ(reported, std::vector<std::string>{"abc"});
  EXPECT_EQ(pongs, std::vector<std::string>{"abc"});
}

// The session is empty because a refused upgrade gives it no connection to run on.
TEST_F(WebSocketTest, RefusedUpgradeCarriesTheStatus) {
  WebSocketTestServer server(
      [](ServerConnection&) {},
      testing::ServerOptions{.certificate_pem = {}, .key_pem = {}, .refuse_status = 426});
  auto ws = run(connect_websocket(server.address(), {}));
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().failure, WebSocketFailure::Refused);
  EXPECT_EQ(ws.error().http_status, 426);
}

TEST_F(WebSocketTest, AddressesAndHeadersThatCannotBeUsed) {
  // Each case has to fail before a connection is tried. If the client went on to a closed port it
  // would report Unreachable, so BadAddress also shows that the check came first.
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> cases[] = {
      {"http://127.0.0.1:1/", {}},
      {"ws://user:pw@127.0.0.1:1/", {}},
      {"ws://127.0.0.1:1/#frag", {}},
      {"wss://relay.quorvel.example/", {}},  // no trusted roots given
      {"ws://127.0.0.1:1/", {{"DPoP", "a\r\nX-Injected: 1"}}},
      {"ws://127.0.0.1:1/", {{"Bad Name", "v"}}},
  };
  for (const auto& [address, headers] : cases) {
    WebSocketOptions options;
    options.headers = headers;
    auto ws = run(connect_websocket(address, options));
    ASSERT_FALSE(ws.has_value()) << address;
    EXPECT_EQ(ws.error().failure, WebSocketFailure::BadAddress) << address;
  }
}

TEST_F(WebSocketTest, ANameIsLookedUpBeforeTheConnection) {
  WebSocketTestServer server([](ServerConnection& c) {
    // The reply repeats the Host header, which shows that it carries the name and port of the
    // address and not the IP address found by the lookup.
    c.write_text("by name " + c.header("Host").value_or("?"));
    (void)c.read();
  });
  // localhost needs no name server; its IPv6 address, when it comes first, is refused and the
  // next address is tried.
  const std::string address = "ws://localhost:" + std::to_string(server.port()) + "/";
  auto read = run(read_one(address, {}));
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(read->data, "by name localhost:" + std::to_string(server.port()));
}

TEST_F(WebSocketTest, AClosedPortIsUnreachable) {
  std::string address;
  {
    // Starting a server and letting it go yields a port that was just in use and now has no
    // listener. The address is copied out, as it has to outlive the server.
    WebSocketTestServer gone([](ServerConnection&) {});
    address = gone.address();
  }
  auto ws = run(connect_websocket(address, {}));
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().failure, WebSocketFailure::Unreachable);
}

TEST_F(WebSocketTest, ATimeLimitCancelsAStalledHandshake) {
  // Accepts the connection but never answers the upgrade.
  asio::io_context io;
  // Port 0 lets the system choose a free one. The kernel completes TCP connections for a listening
  // socket by itself, so the client connects and then waits in the upgrade, although accept is not
  // called and io never runs.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(base::async::with_timeout(
      200ms, connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", {})));
  EXPECT_FALSE(outcome.has_value());
  // The bound is far above the 200 ms limit to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(WebSocketTest, AReadAndAWriteMayWaitAtOnceAndAReadCanBeCancelled) {
  WebSocketTestServer server([](ServerConnection& c) {
    // The server speaks only after it has heard from the client, so the client's waiting read can
    // succeed only if the write goes out meanwhile.
    auto first = c.read();
    c.write_text("got " + first.value_or("?"));
    (void)c.read();
  });
  auto got = run([&]() -> asio::awaitable<std::string> {
    // Named: g++ 12 frees a braced temporary inside a co_await wrongly.
    const WebSocketOptions options;
    auto ws = co_await connect_websocket(server.address(), options);
    if (!ws) co_return "no connection";
    // The read waits while the write goes out, in one task.
    auto both = co_await base::async::race(ws->read(), [&]() -> asio::awaitable<void> {
      (void)co_await ws->write_text("x");
      // The race ends with the first branch to finish. Without this sleep the write branch could
      // win and cancel the read before the reply arrived.
      co_await base::async::sleep_for(10s);
    }());
    // Index 0 means the read won; the second test then asks whether that read gave a message.
    if (both.index() != 0 || !std::get<0>(both)) co_return "no reply";
    // Nothing more comes: the time limit cancels the waiting read.
    auto idle = co_await base::async::with_timeout(50ms, ws->read());
    // idle has a value whenever the read ended within the limit, even with an error, so " timed
    // out" appears only if it was still waiting.
    co_return std::get<0>(both)->data + (idle ? " read" : " timed out");
  }());
  EXPECT_EQ(got, "got x timed out");
}

// Adds certificates to the fixture. They are made once for the suite, because each set means
// running an external tool.
class WebSocketTlsTest : public WebSocketTest {
 protected:
  static void SetUpTestSuite() { certificates_ = testing::make_test_certificates("relay.quorvel.example"); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without certificates.
    ASSERT_FALSE(certificates_.ca_pem.empty()) << "the openssl tool could not make test certificates";
  }
  testing::ServerOptions tls_server() const {
    testing::ServerOptions options;
    options.certificate_pem = certificates_.server_certificate_pem;
    options.key_pem = certificates_.server_key_pem;
    return options;
  }
  static testing::TestCertificates certificates_;
};
testing::TestCertificates WebSocketTlsTest::certificates_;

TEST_F(WebSocketTlsTest, TrustsOnlyTheGivenRootsForTheAddressesName) {
  // The server lives through all the attempts, so its end cannot order the session's write before
  // the check; the mutex guards the name instead.
  std::mutex mutex;
  std::string server_name;
  WebSocketTestServer server(
      [&](ServerConnection& c) {
        {
          std::lock_guard lock(mutex);
          // The name is stored before the greeting is sent, so a client that has read the greeting
          // finds it set.
          server_name = c.server_name();
        }
        c.write_text("secure hello");
        (void)c.read();
      },
      tls_server());
  const auto attempt = [&](std::string host, std::string roots) {
    WebSocketOptions options;
    options.tls_roots_pem = std::move(roots);
    // The .example names do not resolve, so the connection is sent to loopback while TLS still
    // works with the address's host.
    options.connect_to = {{"127.0.0.1", server.port()}};
    return run(read_one("wss://" + host + "/desktop/relay", options));
  };
  auto good = attempt("relay.quorvel.example", certificates_.ca_pem);
  ASSERT_TRUE(good.has_value()) << describe(good.error());
  EXPECT_EQ(good->data, "secure hello");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(server_name, "relay.quorvel.example");
  }

  // The certificate names relay.quorvel.example and 127.0.0.1. The failure shows that the
  // address's name is compared, not the IP address in connect_to, which the certificate would
  // match.
  auto wrong_name = attempt("other.quorvel.example", certificates_.ca_pem);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().failure, WebSocketFailure::Tls);

  // A second authority signs for the same name, so the only thing wrong here is who signed the
  // server's certificate.
  const testing::TestCertificates stranger = testing::make_test_certificates("relay.quorvel.example");
  auto untrusted = attempt("relay.quorvel.example", stranger.ca_pem);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().failure, WebSocketFailure::Tls);

  // Text that holds no certificate fails while the transport is made, before any handshake, hence
  // BadAddress and not Tls.
  auto not_pem = attempt("relay.quorvel.example", "not a certificate");
  ASSERT_FALSE(not_pem.has_value());
  EXPECT_EQ(not_pem.error().failure, WebSocketFailure::BadAddress);
}

}  // namespace
}  // namespace quorvel::platform::net
