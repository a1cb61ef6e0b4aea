// Byte helpers for tests only: hexadecimal fixtures and text viewed as bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel::base::test {

// Accepts both letter cases but no spaces or prefix, and throws on anything else. Empty text gives
// an empty vector.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  const auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hexadecimal fixture");
  };
  // Checked before the loop, which reads hex[i + 1] without a bounds test.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal fixture");
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  const auto bytes = unhex(hex);
  // The size must match exactly; otherwise a short fixture would leave trailing zeros and a long
  // one would overrun the array.
  if (bytes.size() != N) throw std::invalid_argument("hexadecimal fixture of the wrong size");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The span owns nothing, so the text behind it must outlive it.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quorvel::base::test
