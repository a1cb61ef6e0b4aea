// Verification of minisign signatures ("Ed" over the file, "ED" over its BLAKE2b-512 hash), with
// the signed trusted comment. Everything is checked before the caller touches the file's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace quorvel::platform::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  base::crypto::Ed25519PublicKey key{};
};

// The text of a public key file: an "untrusted comment:" line, then the base64 key line.
[[nodiscard]] base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The updater's setting: the base64 text of a whole public key file.
[[nodiscard]] base::Result<MinisignPublicKey> decode_minisign_public_key_setting(std::string_view base64_text);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  base::crypto::Ed25519Signature signature{};
  std::string trusted_comment;
  base::crypto::Ed25519Signature global_signature{};
};

// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] base::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks the key id, the signature over `message` and the trusted comment's signature.
[[nodiscard]] base::Result<void> minisign_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> message,
                                                 const MinisignSignature& signature);

}  // namespace quorvel::platform::shell
