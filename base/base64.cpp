#include "base/base64.hpp"

#include <array>
#include <cstddef>
#include <cstring>

namespace quorvel::base {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);
constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kZ85Table = make_table(kZ85Alphabet);

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The two characters of every 12 bits, so three bytes take two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(std::string_view alphabet) {
  PairTable pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return pairs;
}

constexpr PairTable kUrlPairs = make_pairs(kUrlAlphabet);
constexpr PairTable kStdPairs = make_pairs(kStdAlphabet);

std::string encode64(std::span<const std::uint8_t> bytes, std::string_view alphabet, const PairTable& pairs,
                     bool pad) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* cursor = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(cursor, pairs[v >> 12].data(), 2);
    std::memcpy(cursor + 2, pairs[v & 0xFFF].data(), 2);
    cursor += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *cursor++ = alphabet[(v >> 18) & 63];
    *cursor++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *cursor++ = alphabet[(v >> 6) & 63];
    // Padded, the rest of the group is "=" already.
    if (!pad) out.resize(static_cast<std::size_t>(cursor - out.data()));
  }
  return out;
}

// How many bytes an unpadded run of `length` characters decodes to; none for a length that is
// 1 mod 4, which no bytes encode to.
std::optional<std::size_t> decoded_size(std::size_t length) {
  if (length % 4 == 1) return std::nullopt;
  return length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
}

// Decodes an unpadded run of alphabet characters into `out`, exactly `decoded_size` bytes long;
// the caller has removed any padding. On failure `out` holds part of the bytes: the caller's
// storage wipes them when it must.
bool decode64_into(std::string_view text, const DecodeTable& table, std::span<std::uint8_t> out) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (const char c : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return false;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1U << bits) - 1;
    }
  }
  // Whatever is left over are the unused low bits of the last character.
  return acc == 0;
}

std::optional<Bytes> decode64(std::string_view text, const DecodeTable& table) {
  const auto size = decoded_size(text.size());
  if (!size) return std::nullopt;
  Bytes out(*size);
  if (!decode64_into(text, table, out)) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kUrlAlphabet, kUrlPairs, false);
}
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

std::optional<Bytes> base64url_decode(std::string_view text) { return decode64(text, kUrlTable); }

std::optional<SecretBytes> base64url_decode_secret(std::string_view text) {
  const auto size = decoded_size(text.size());
  if (!size) return std::nullopt;
  // Decoded in place into storage that wipes itself, also when a later character is refused.
  SecretBytes out(*size);
  if (!decode64_into(text, kUrlTable, out.bytes())) return std::nullopt;
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kStdAlphabet, kStdPairs, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "=" elsewhere (a third one included) is not in the table and fails below.
  return decode64(text.substr(0, text.size() - padding), kStdTable);
}

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                      (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
    std::array<char, 5> group{};
    for (std::size_t k = 5; k-- > 0;) {
      group[k] = kZ85Alphabet[v % 85];
      v /= 85;
    }
    out.append(group.data(), group.size());
  }
  return out;
}

std::optional<Bytes> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::uint8_t digit = kZ85Table[static_cast<unsigned char>(text[i + k])];
      if (digit == kInvalid) return std::nullopt;
      v = v * 85 + digit;
    }
    if (v > 0xFFFFFFFFU) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

}  // namespace quorvel::base
