// A 1 MiB relayed answer in 4 KiB deltas from a scripted turn, sealed, framed and written to a
// TLS websocket server on loopback, beside the same bytes written as plain 4 KiB text messages
// over the same kind of connection. Each run ends when the server has read everything and said
// so. The ratio of the two rates, printed at the end, is what the relay's answer path costs on
// the wire.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "rate_report.hpp"
#include "platform/net/test_server.hpp"
#include "platform/net/websocket.hpp"
#include "relay/answer.hpp"

namespace {

using namespace quorvel;
namespace net = platform::net;
using boost::asio::awaitable;

constexpr std::size_t kTurnBytes = 1 << 20;
constexpr std::size_t kDeltaBytes = 4 << 10;
constexpr std::string_view kEnd = "end";

std::string delta_text() {
  std::string text;
  for (std::size_t i = 0; i < kDeltaBytes; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// The server reads until "end", then answers with the bytes it read.
struct Loopback {
  net::testing::TestCertificates certificates = net::testing::make_test_certificates("localhost");
  net::testing::WebSocketTestServer server{
      [](net::testing::ServerConnection& connection) {
        for (;;) {
          std::size_t bytes = 0;
          for (;;) {
            auto message = connection.read();
            if (!message) return;
            if (*message == kEnd) break;
            bytes += message->size();
          }
          if (!connection.write_text(std::to_string(bytes))) return;
        }
      },
      net::testing::ServerOptions{certificates.server_certificate_pem, certificates.server_key_pem, {}}};
  base::async::Runtime runtime;
  std::optional<net::WebSocket> socket;

  Loopback() {
    net::WebSocketOptions options;
    options.max_message_bytes = 4 * 1024 * 1024;
    options.write_buffer_bytes = 128 * 1024;
    options.read_buffer_bytes = 128 * 1024;
    options.tls_roots_pem = certificates.ca_pem;
    auto connected = runtime.block_on(net::connect_websocket(server.address("/desktop/relay"), std::move(options)));
    if (connected && *connected) socket.emplace(std::move(**connected));
  }

  // Writes what `next` gives until it gives nothing, then waits for the server's count.
  template <class Next>
  bool stream(Next next) {
    auto run = [](net::WebSocket& wire, Next texts) -> awaitable<bool> {
      while (std::optional<std::string> text = texts()) {
        if (!co_await wire.write_text(std::move(*text))) co_return false;
      }
      if (!co_await wire.write_text(std::string(kEnd))) co_return false;
      auto count = co_await wire.read();
      co_return count.has_value();
    };
    auto done = runtime.block_on(run(*socket, std::move(next)));
    return done && *done;
  }
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

relay::AnswerSealer make_sealer() {
  const std::array<std::uint8_t, 32> key{7};
  return *relay::new_answer_sealer(key, "01890a5d-ac96-774b-bcce-b302099a8057");
}

void BM_RelayedAnswerOverTls(benchmark::State& state) {
  Loopback& wire = loopback();
  if (!wire.socket) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const providers::TurnEvent delta{providers::turn_event::Delta{delta_text()}};
  for (auto _ : state) {
    // The turn's sink queues each sealed answer; the pump writes the queue in order.
    auto queue = std::make_shared<std::deque<relay::OutgoingFrame>>();
    auto request = std::make_shared<relay::RelayRequest>(
        "01890a5d-ac96-774b-bcce-b302099a8057",
        [queue](relay::OutgoingFrame frame) {
          queue->push_back(std::move(frame));
          return true;
        },
        std::make_shared<relay::InFlightTable>(), make_sealer());
    const relay::RelayTurnSink sink{request, {}, kTurnBytes};
    std::size_t sent = 0;
    const bool ok = wire.stream([&]() -> std::optional<std::string> {
      if (queue->empty()) {
        if (sent >= kTurnBytes) return std::nullopt;
        relay::forward_turn_event(sink, delta);
        sent += kDeltaBytes;
      }
      std::string json = relay::write_outgoing_frame(queue->front());
      queue->pop_front();
      return json;
    });
    if (!ok) state.SkipWithError("the connection failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_RelayedAnswerOverTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainMessagesOverTls(benchmark::State& state) {
  Loopback& wire = loopback();
  if (!wire.socket) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::string text = delta_text();
  for (auto _ : state) {
    std::size_t sent = 0;
    const bool ok = wire.stream([&]() -> std::optional<std::string> {
      if (sent >= kTurnBytes) return std::nullopt;
      sent += kDeltaBytes;
      return text;
    });
    if (!ok) state.SkipWithError("the connection failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_PlainMessagesOverTls)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvel::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double relayed = reporter.rate("BM_RelayedAnswerOverTls/real_time");
  const double plain = reporter.rate("BM_PlainMessagesOverTls/real_time");
  if (relayed > 0 && plain > 0) std::printf("plain messages / relayed answer over TLS: %.2fx\n", plain / relayed);
  benchmark::Shutdown();
  return 0;
}
