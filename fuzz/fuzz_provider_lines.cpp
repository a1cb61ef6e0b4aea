// Reads arbitrary bytes as a provider program's output: cut into lines (in pieces whose sizes
// the input picks, under the real limit and a small one), each line read as a JSON-RPC message
// and as a Claude event. Lines never pass their limit and together give back the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "claude.hpp"
#include "jsonrpc.hpp"
#include "line_reader.hpp"

namespace {

using namespace quorvel::providers;

void read_message(std::string_view line) {
  const auto message = jsonrpc_line_message(line);
  if (!message) return;
  if (!message->is_object()) std::abort();
  (void)parse_jsonrpc_reply(*message);
  (void)is_answer_to(*message, 1);
}

void cut(const std::string_view all, std::size_t limit, std::size_t piece) {
  std::string_view input = all;
  LineFramer framer(limit);
  ClaudeEventReader events;
  std::size_t delta_bytes = 0;
  const DeltaFn delta = [&](std::string text) { delta_bytes += text.size(); };
  std::string joined;
  const auto take = [&](std::string line) {
    if (line.empty() || line.size() > limit) std::abort();
    if (line.size() < limit && !line.ends_with('\n') && joined.size() + line.size() != all.size()) std::abort();
    joined += line;
    read_message(line);
    if (events.on_line(line, delta)) events = ClaudeEventReader();
  };
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      if (framer.feed(chunk)) take(framer.take());
    }
  }
  if (!framer.empty()) take(framer.take());
  (void)delta_bytes;
  if (joined != all) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  cut(input, kProviderLineLimit, piece);
  cut(input, 16, piece);
  return 0;
}
