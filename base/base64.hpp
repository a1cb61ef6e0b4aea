// Byte-to-text encodings: base64url without padding (keys, proofs, launcher payloads), standard
// base64 with padding (terminal output, screenshots, key files) and Z85 (the invoke key).
// Every decoder is strict: a text has exactly one accepted spelling, so anything that is not the
// canonical encoding of some bytes is refused (std::nullopt) rather than repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace quorvel::base {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 section 5 alphabet (A-Z a-z 0-9 - _), never any "=".
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Refuses "=", characters outside the alphabet, a length that is 1 mod 4, and non-zero unused
// bits in the last character.
[[nodiscard]] std::optional<Bytes> base64url_decode(std::string_view text);
// The same, for keys: the bytes go straight into storage that wipes itself, so no copy is left
// behind on any path, a refused text included.
[[nodiscard]] std::optional<SecretBytes> base64url_decode_secret(std::string_view text);

// RFC 4648 section 4 alphabet (A-Z a-z 0-9 + /) with "=" padding to a multiple of 4.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Refuses a length that is not a multiple of 4, "=" anywhere but as the one or two final
// padding characters, characters outside the alphabet (white space included) and non-zero
// unused bits.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// Z85 (ZeroMQ RFC 32): four bytes to five characters. Encoding needs a length that is a multiple
// of 4; decoding needs a multiple of 5, characters from the alphabet, and groups that fit in
// 32 bits.
[[nodiscard]] std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<Bytes> z85_decode(std::string_view text);

}  // namespace quorvel::base
