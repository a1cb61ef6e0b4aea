// Strict decoders accept exactly one spelling per byte string: whatever decodes must encode back
// to the same text, and every encoding must decode back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/base64.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto decoded = base64url_decode(text)) check(base64url_encode(*decoded) == text);
  check(base64url_decode(base64url_encode(bytes)) == Bytes(bytes.begin(), bytes.end()));

  if (const auto decoded = base64_decode(text)) check(base64_encode(*decoded) == text);
  check(base64_decode(base64_encode(bytes)) == Bytes(bytes.begin(), bytes.end()));

  if (const auto decoded = z85_decode(text)) check(z85_encode(*decoded) == text);
  const auto whole = bytes.first(size - size % 4);
  const auto encoded = z85_encode(whole);
  check(encoded.has_value() && z85_decode(*encoded) == Bytes(whole.begin(), whole.end()));
  return 0;
}
