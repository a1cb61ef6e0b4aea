// Reading and writing speed of the strict JSON kit, next to nlohmann's own parser as a yardstick.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"

namespace {

using namespace quorvel::base;

// Measures JSON reading and writing, and base64url decoding, on data that all comes from one
// generated list of 4000 entries. Grant and Entry list their members in json_record, which is what
// lets write_json and read_json work on them directly. document() holds the list as text for the
// parsers, and the long-text and decoding benchmarks use its base64url form. Each benchmark
// reports its rate through bytes().
struct Grant {
  std::string path;
  bool write = false;
  static constexpr auto json_record() {
    return quorvel::base::json_record(field("path", &Grant::path), field("write", &Grant::write));
  }
};

struct Entry {
  std::string id;
  std::string title;
  std::vector<Grant> grants;
  std::vector<std::string> args;
  std::uint64_t size = 0;
  static constexpr auto json_record() {
    return quorvel::base::json_record(field("id", &Entry::id), field("title", &Entry::title),
                                      field("grants", &Entry::grants), field("args", &Entry::args),
                                      field("size", &Entry::size));
  }
};

std::vector<Entry> entries() {
  std::vector<Entry> out;
  for (int i = 0; i < 4000; ++i) {
    // The quotes must be escaped, and the accent and emoji are multi-byte UTF-8, so the text is
    // not all plain ASCII. Entry 3 gets size 3703701 and a first grant without write. The cast
    // comes before the multiplication because an int product would overflow from i = 1740 on.
    out.push_back({"entry-" + std::to_string(i),
                   "A title with \"quotes\" and caf\xC3\xA9 " + std::to_string(i),
                   {{"/home/user/projects/" + std::to_string(i), (i % 2) == 0}, {"/tmp/x", false}},
                   {"--flag", "value", "\xF0\x9F\x98\x80 emoji"},
                   static_cast<std::uint64_t>(i) * 1234567});
  }
  return out;
}

// Written once, on the first call, and handed out by reference, so that later calls cost no copy
// and all readers see the same bytes.
const std::string& document() {
  static const std::string text = write_json(entries());
  return text;
}

// Takes the size of one pass: 10 iterations over 1000 bytes count as 10000, which the library
// divides by the time.
void bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_ParseTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(document()));
  bytes(state, document().size());
}

void BM_ReadRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_json<std::vector<Entry>>(document()));
  bytes(state, document().size());
}

void BM_ParseGenericValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_value(document()));
  bytes(state, document().size());
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  bytes(state, document().size());
}

void BM_WriteRecords(benchmark::State& state) {
  // Built before the loop, so only the writing is timed. entries() gives the same list on each
  // call, so the size of document() is also the size of this output.
  const auto list = entries();
  for (auto _ : state) benchmark::DoNotOptimize(write_json(list));
  bytes(state, document().size());
}

void BM_WriteLongText(benchmark::State& state) {
  // Base64url text holds no character that JSON must escape, so this times one long string with no
  // escapes.
  const std::string text = base64url_encode(document());
  for (auto _ : state) benchmark::DoNotOptimize(write_json(text));
  bytes(state, text.size());
}

void BM_Base64UrlDecode(benchmark::State& state) {
  const std::string text = base64url_encode(document());
  for (auto _ : state) benchmark::DoNotOptimize(base64url_decode(text));
  // Counts the encoded characters read; the decoded output is about three quarters of that.
  bytes(state, text.size());
}

BENCHMARK(BM_ParseTree);
BENCHMARK(BM_ReadRecords);
BENCHMARK(BM_ParseGenericValue);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_WriteRecords);
BENCHMARK(BM_WriteLongText);
BENCHMARK(BM_Base64UrlDecode);

}  // namespace

BENCHMARK_MAIN();
