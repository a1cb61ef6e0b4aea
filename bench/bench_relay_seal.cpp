// Sealing and framing a 1 MiB relayed answer as 4 KiB deltas (answer JSON, ChaCha20-Poly1305
// under the request's key, base64url, answer frame JSON), beside raw ChaCha20-Poly1305 over the
// same chunks. The ratio of the two rates is the cost of everything around the cipher.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "relay/answer.hpp"

namespace {

using namespace quorvel;

constexpr std::size_t kTurnBytes = 1 << 20;
constexpr std::size_t kDeltaBytes = 4 << 10;

std::string delta_text() {
  std::string text;
  for (std::size_t i = 0; i < kDeltaBytes; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

relay::AnswerSealer make_sealer() {
  const std::array<std::uint8_t, 32> key{7};
  return *relay::new_answer_sealer(key, "01890a5d-ac96-774b-bcce-b302099a8057");
}

void BM_SealAndFrameTurn(benchmark::State& state) {
  const std::string text = delta_text();
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    std::size_t framed = 0;
    auto table = std::make_shared<relay::InFlightTable>();
    relay::RelayRequest request(
        "01890a5d-ac96-774b-bcce-b302099a8057",
        [&framed](relay::OutgoingFrame frame) {
          const std::string json = relay::write_outgoing_frame(frame);
          framed += json.size();
          benchmark::DoNotOptimize(json.data());
          return true;
        },
        table, make_sealer());
    for (std::size_t sent = 0; sent < kTurnBytes; sent += kDeltaBytes) {
      request.seal_and_queue_answer(relay::answer::Delta{text});
    }
    frame_bytes = framed;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTurnBytes));
  state.counters["frame_bytes_per_turn"] = static_cast<double>(frame_bytes);
}
BENCHMARK(BM_SealAndFrameTurn)->Unit(benchmark::kMillisecond);

void BM_RawChaCha20Poly1305(benchmark::State& state) {
  const std::string text = delta_text();
  const std::array<std::uint8_t, 32> key{7};
  std::vector<std::uint8_t> out;
  out.reserve(kDeltaBytes + 16);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint64_t seq = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kTurnBytes; sent += kDeltaBytes) {
      out.clear();
      const bool ok = base::crypto::chacha20_poly1305_seal(key, relay::answer_nonce(seq++), {},
                                                           std::span(bytes, text.size()), out);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_RawChaCha20Poly1305)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
