// Sealing and framing a 1 MiB relayed answer as 4 KiB deltas (answer JSON, ChaCha20-Poly1305
// under the request's key, base64url, answer frame JSON), beside raw ChaCha20-Poly1305 over the
// same chunks: once set up per chunk, once under one key set up before. The ratios of the rates,
// printed at the end, are the cost of everything around the cipher.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "rate_report.hpp"
#include "relay/answer.hpp"

namespace {

using namespace quorvel;

// Compares the relay's whole answer path with the bare cipher on the same amount of text. One
// benchmark sends deltas through forward_turn_event, which reaches a callback that writes each
// frame as JSON; the other two call the cipher directly on equal chunks. All three count only the
// plain text as bytes processed, so their rates can be divided. main does this after the run, with
// the rates that RateReporter collected.
constexpr std::size_t kTurnBytes = 1 << 20;
// A turn is 1048576 / 4096 = 256 deltas.
constexpr std::size_t kDeltaBytes = 4 << 10;

// Cycles through a to z and ends on "n" (4095 % 26 = 13). Lowercase letters need no JSON escaping,
// so escapes do not swell the frames.
std::string delta_text() {
  std::string text;
  for (std::size_t i = 0; i < kDeltaBytes; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// The initializer sets the first key byte to 7 and the other 31 to zero. The result is
// dereferenced unchecked, so the key and id must be ones that new_answer_sealer accepts.
relay::AnswerSealer make_sealer() {
  const std::array<std::uint8_t, 32> key{7};
  return *relay::new_answer_sealer(key, "01890a5d-ac96-774b-bcce-b302099a8057");
}

void BM_SealAndFrameTurn(benchmark::State& state) {
  const providers::TurnEvent delta{providers::turn_event::Delta{delta_text()}};
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    std::size_t framed = 0;
    // Table, request and sealer are made anew for each turn, so their set-up is part of the
    // measured time.
    auto table = std::make_shared<relay::InFlightTable>();
    auto request = std::make_shared<relay::RelayRequest>(
        "01890a5d-ac96-774b-bcce-b302099a8057",
        [&framed](relay::OutgoingFrame frame) {
          // Writing the JSON here, in the callback, puts it inside the timed path. The callback
          // holds framed by reference, so framed is declared before the request and outlives it.
          const std::string json = relay::write_outgoing_frame(frame);
          framed += json.size();
          benchmark::DoNotOptimize(json.data());
          return true;
        },
        table, make_sealer());
    const relay::RelayTurnSink sink{request, {}, kTurnBytes};
    // As the engine hands the turn's deltas to its sink.
    for (std::size_t sent = 0; sent < kTurnBytes; sent += kDeltaBytes) relay::forward_turn_event(sink, delta);
    // Overwritten each time, so the counter shows the size of one turn's frames and not a sum over
    // iterations.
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
  // Room for the text and the 16-byte Poly1305 tag. clear() keeps the capacity, so the loop need
  // not allocate for the output.
  out.reserve(kDeltaBytes + 16);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Runs on across iterations, so no nonce repeats under this key: the first turn uses 0 to 255,
  // the second starts at 256.
  std::uint64_t seq = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kTurnBytes; sent += kDeltaBytes) {
      out.clear();
      // The raw key goes in with each call, so the cipher's key set-up is paid for every chunk.
      const bool ok = base::crypto::chacha20_poly1305_seal(key, relay::answer_nonce(seq++), {},
                                                           std::span(bytes, text.size()), out);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_RawChaCha20Poly1305)->Unit(benchmark::kMillisecond);

void BM_RawChaCha20Poly1305OneKey(benchmark::State& state) {
  const std::string text = delta_text();
  const std::array<std::uint8_t, 32> key{7};
  // Made once before the loop, so the timed part holds only the sealing under a ready key.
  auto sealer = base::crypto::ChaCha20Poly1305Key::create(key);
  std::vector<std::uint8_t> out;
  out.reserve(kDeltaBytes + 16);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint64_t seq = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kTurnBytes; sent += kDeltaBytes) {
      out.clear();
      const bool ok = sealer->seal(relay::answer_nonce(seq++), {}, std::span(bytes, text.size()), out);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_RawChaCha20Poly1305OneKey)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvel::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double framed = reporter.rate("BM_SealAndFrameTurn");
  for (const char* raw : {"BM_RawChaCha20Poly1305", "BM_RawChaCha20Poly1305OneKey"}) {
    // Both rates must be above zero, which also prevents a division by zero; otherwise the pair is
    // not printed.
    if (framed > 0 && reporter.rate(raw) > 0) {
      // raw + 3 skips "BM_". Rates of 200 framed and 800 raw print 0.25, so a lower number means
      // more cost around the cipher.
      std::printf("sealing and framing / %s: %.2f\n", raw + 3, framed / reporter.rate(raw));
    }
  }
  benchmark::Shutdown();
  return 0;
}
