// HPKE base mode (RFC 9180) for one suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and
// ChaCha20-Poly1305. The receiver opens relayed requests; the sender exists for tests and peers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto.hpp"
#include "base/secret.hpp"

namespace quorvel::relay::hpke {

inline constexpr std::size_t kEncSize = 32;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;

struct KeyPair {
  base::crypto::SecretArray<32> private_key;
  base::crypto::X25519PublicKey public_key{};
};

// DeriveKeyPair of the KEM: the private key exactly as the RFC computes it (not clamped; the
// X25519 operation clamps it when used). Nothing only on a library failure.
[[nodiscard]] std::optional<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm);

// An encryption context after setup. Sequence numbers start at 0 and never wrap.
class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;

  // Opens the next message; nothing when it does not authenticate (the sequence number then
  // stays, as the RFC says).
  [[nodiscard]] std::optional<base::SecretBytes> open(std::span<const std::uint8_t> aad,
                                                      std::span<const std::uint8_t> sealed);
  // Seals the next message as ciphertext followed by the tag.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> aad,
                                                              std::span<const std::uint8_t> plaintext);
  // The secret export of RFC 9180 section 5.3; false when more than 255 * 32 bytes are asked.
  [[nodiscard]] bool export_secret(std::span<const std::uint8_t> exporter_context,
                                   std::span<std::uint8_t> out) const;

  [[nodiscard]] std::uint64_t sequence() const noexcept { return seq_; }

 private:
  friend std::optional<Context> key_schedule(std::span<const std::uint8_t, 32> shared_secret,
                                             std::span<const std::uint8_t> info);
  Context() = default;
  [[nodiscard]] std::array<std::uint8_t, kNonceSize> nonce() const noexcept;

  base::crypto::SecretArray<kKeySize> key_;
  base::crypto::SecretArray<kNonceSize> base_nonce_;
  base::crypto::SecretArray<32> exporter_secret_;
  std::uint64_t seq_ = 0;
};

// The base-mode key schedule over a KEM shared secret (exposed for the RFC's vectors).
[[nodiscard]] std::optional<Context> key_schedule(std::span<const std::uint8_t, 32> shared_secret,
                                                  std::span<const std::uint8_t> info);

// Decap: the KEM shared secret; nothing when the X25519 result is all zero.
[[nodiscard]] std::optional<base::crypto::SecretArray<32>> decapsulate(
    std::span<const std::uint8_t, kEncSize> enc, std::span<const std::uint8_t, 32> private_key,
    std::span<const std::uint8_t, 32> public_key);

// SetupBaseR. `public_key` is the receiver's own public key (part of the KEM context).
[[nodiscard]] std::optional<Context> setup_base_receiver(std::span<const std::uint8_t, kEncSize> enc,
                                                         std::span<const std::uint8_t, 32> private_key,
                                                         std::span<const std::uint8_t, 32> public_key,
                                                         std::span<const std::uint8_t> info);

struct SenderSetup {
  std::array<std::uint8_t, kEncSize> enc{};
  Context context;
};

// SetupBaseS with the ephemeral key derived from `ephemeral_ikm` (fresh random bytes in real use,
// fixed bytes for the RFC's vectors).
[[nodiscard]] std::optional<SenderSetup> setup_base_sender(std::span<const std::uint8_t, 32> public_key,
                                                           std::span<const std::uint8_t> info,
                                                           std::span<const std::uint8_t> ephemeral_ikm);

}  // namespace quorvel::relay::hpke
