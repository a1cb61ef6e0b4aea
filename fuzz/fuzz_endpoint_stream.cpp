// Reads arbitrary bytes as an endpoint's chat stream: cut into chunks whose size the input picks,
// through the event-stream reader under the real line limit and a small one, each payload read as
// a completion chunk. Cut or whole, the payloads are the same; the unfinished rest never passes
// its limit unnoticed; every delta is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "openai_compat.hpp"

namespace {

using namespace quorvel::providers;

struct Read {
  std::vector<std::string> payloads;
  bool oversized = false;
};

Read read(std::string_view input, std::size_t piece, std::size_t limit) {
  SseReader reader(limit);
  Read out;
  while (!input.empty() && !out.oversized) {
    const std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    SseReader::Fed fed = reader.feed(chunk);
    if (fed.oversized && !fed.payloads.empty()) std::abort();
    out.oversized = fed.oversized;
    for (auto& payload : fed.payloads) out.payloads.push_back(std::move(payload));
  }
  return out;
}

void check_payloads(const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) {
    if (!quorvel::base::is_valid_utf8(payload)) std::abort();
    const ChatPayload chunk = read_chat_payload(payload, "secret-key");
    if (const auto* text = std::get_if<chat_payload::Text>(&chunk)) {
      if (text->text.empty() || !quorvel::base::is_valid_utf8(text->text)) std::abort();
    }
    if (const auto* error = std::get_if<quorvel::base::EngineError>(&chunk)) {
      if (error->message.find("secret-key") != std::string::npos) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Read whole = read(input, input.size() + 1, kStreamLineLimit);
  const Read cut = read(input, piece, kStreamLineLimit);
  if (whole.oversized || cut.oversized || whole.payloads != cut.payloads) std::abort();
  check_payloads(whole.payloads);

  // Under a small limit a long unfinished line fails; what came before it is the same.
  const Read small = read(input, piece, 16);
  if (small.payloads.size() > whole.payloads.size()) std::abort();
  for (std::size_t i = 0; i < small.payloads.size(); ++i) {
    if (small.payloads[i] != whole.payloads[i]) std::abort();
  }

  ChatStreamReader chat;
  std::size_t deltas = 0;
  const DeltaFn delta = [&deltas](std::string text) { deltas += text.size(); };
  for (std::string_view rest = input; !rest.empty();) {
    const std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    if (chat.feed(chunk, delta)) break;
  }
  (void)deltas;
  return 0;
}
