// Reads arbitrary bytes as an opened relay request. Reading is pure: the same bytes read the
// same way twice, and a turn's limits can always be checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/plaintext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = relay::read_plaintext(text);
  const auto second = relay::read_plaintext(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) return 0;
  if (first->index() != second->index()) std::abort();
  if (const auto* turn = std::get_if<relay::TurnRequest>(&*first)) {
    const bool within = relay::turn_within_limits(*turn);
    if (within && (turn->messages.empty() || turn->max_output_bytes == 0)) std::abort();
  }
  return 0;
}
