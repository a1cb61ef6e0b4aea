// A 1 MiB answer streamed by an OpenAI-compatible endpoint, fed in 4 KiB chunks: through the
// event-stream reader alone, through the chat-chunk reader into a turn's sink, and beside a plain
// cut of the same bytes at line feeds. The ratio of the rates is the cost of reading the events.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "openai_compat.hpp"
#include "turn.hpp"

namespace {

using namespace quorvel;

constexpr std::size_t kAnswerBytes = 1 << 20;
constexpr std::size_t kChunk = 4096;

// Deltas of a few words each, as a model streams them, then "[DONE]".
struct Stream {
  std::string bytes;
  std::size_t deltas = 0;
};
Stream recorded_stream() {
  Stream out;
  std::size_t answer = 0;
  for (std::size_t i = 0; answer < kAnswerBytes; ++i) {
    const std::string text = "token " + std::to_string(i) + " of the answer, ";
    out.bytes += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1767225600,)"
                 R"("model":"m","choices":[{"index":0,"delta":{"content":")" +
                 text + R"("},"finish_reason":null}]})" + "\n\n";
    answer += text.size();
    ++out.deltas;
  }
  out.bytes += "data: [DONE]\n\n";
  return out;
}

template <class F>
void in_chunks(std::string_view bytes, F&& feed) {
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) feed(bytes.substr(at, kChunk));
}

void report(benchmark::State& state, const Stream& stream) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.bytes.size()));
  state.counters["deltas/s"] = benchmark::Counter(static_cast<double>(stream.deltas) *
                                                      static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_PlainLineSplit(benchmark::State& state) {
  const Stream stream = recorded_stream();
  for (auto _ : state) {
    std::string rest;
    std::size_t lines = 0;
    in_chunks(stream.bytes, [&](std::string_view chunk) {
      rest.append(chunk);
      std::size_t start = 0;
      for (const char* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size())); lf != nullptr;
           lf = static_cast<const char*>(std::memchr(rest.data() + start, '\n', rest.size() - start))) {
        const char* from = rest.data() + start;
        std::string line(from, lf + 1);
        benchmark::DoNotOptimize(line);
        start = static_cast<std::size_t>(lf - rest.data()) + 1;
        ++lines;
      }
      rest.erase(0, start);
    });
    benchmark::DoNotOptimize(lines);
  }
  report(state, stream);
}
BENCHMARK(BM_PlainLineSplit);

void BM_SseReader(benchmark::State& state) {
  const Stream stream = recorded_stream();
  for (auto _ : state) {
    providers::SseReader reader;
    std::size_t payloads = 0;
    in_chunks(stream.bytes, [&](std::string_view chunk) { payloads += reader.feed(chunk).payloads.size(); });
    if (payloads != stream.deltas + 1) state.SkipWithError("payloads were lost");
  }
  report(state, stream);
}
BENCHMARK(BM_SseReader);

// The whole reading path of a turn: events, chunks and the delta handed to the turn's sink.
void BM_ChatStreamIntoTheSink(benchmark::State& state) {
  const Stream stream = recorded_stream();
  std::size_t received = 0;
  const providers::TurnSink sink = [&received](const providers::TurnEvent& event) {
    received += std::get<providers::turn_event::Delta>(event).text.size();
  };
  const providers::DeltaFn delta = [&sink](std::string text) {
    sink(providers::turn_event::Delta{std::move(text)});
  };
  for (auto _ : state) {
    providers::ChatStreamReader reader;
    bool ended = false;
    in_chunks(stream.bytes, [&](std::string_view chunk) {
      if (!ended) ended = reader.feed(chunk, delta).has_value();
    });
    if (!ended) state.SkipWithError("the stream did not end");
  }
  benchmark::DoNotOptimize(received);
  report(state, stream);
}
BENCHMARK(BM_ChatStreamIntoTheSink);

}  // namespace

BENCHMARK_MAIN();
