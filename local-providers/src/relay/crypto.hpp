// The device's identity: its two key pairs, the key text and stored-device text kept in the
// keychain, the DPoP proofs that authenticate it, and strict base64url for keys and frame fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "engine/keys.hpp"

namespace quorvel::relay {

// Injectable sources, so proofs and identities can be reproduced in tests.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
using RealtimeClock = std::function<std::chrono::system_clock::time_point()>;

[[nodiscard]] const RandomSource& system_random();
[[nodiscard]] const RealtimeClock& system_realtime_clock();

// 32 random bytes, or "no random bytes" (unavailable).
[[nodiscard]] base::Result<base::crypto::SecretArray<32>> random_bytes_32(
    const RandomSource& random = system_random());

// Whole seconds since 1970; 0 for a reading before 1970.
[[nodiscard]] std::uint64_t unix_seconds_or_zero(std::chrono::system_clock::time_point time) noexcept;

// Strict base64url without padding, or "a frame field is not base64url" (protocol). The bytes
// come back in wiped memory since key halves pass through here.
[[nodiscard]] base::Result<base::SecretBytes> decode_frame_field(std::string_view text);

// The device's keys in memory. The X25519 private key is in clamped form and wiped on release;
// the Ed25519 seed stays inside the crypto library.
struct DeviceKeys {
  base::crypto::SecretArray<32> hpke_private_key;
  base::crypto::X25519PublicKey hpke_public_key{};
  base::crypto::Ed25519Key signing_key;
  base::crypto::Ed25519PublicKey signing_public_key{};
};

// key text = base64url(Ed25519 seed) "." base64url(clamped X25519 private key).
[[nodiscard]] base::Result<DeviceKeys> parse_device_keys(std::string_view key_text);

// A fresh key text: a random Ed25519 seed, then an X25519 key derived from further random bytes
// with the KEM's DeriveKeyPair and clamped. Every intermediate buffer is wiped.
[[nodiscard]] base::Result<base::SecretBytes> new_device_key_text(
    const RandomSource& random = system_random());

struct StoredDevice {
  std::string device_id;  // never holds "."; may be empty
  std::uint64_t paired_at = 0;
  DeviceKeys keys;
};

// The keychain text: device_id "." paired_at "." key text. Nothing for an id holding a ".",
// which would not read back.
[[nodiscard]] std::optional<base::SecretBytes> stored_device_text(std::string_view device_id,
                                                                  std::uint64_t paired_at,
                                                                  std::string_view key_text);

// Reads a keychain text; every failure reads as no device. The text is consumed and wiped.
[[nodiscard]] std::optional<StoredDevice> parse_stored_device(base::SecretBytes text);

// The device stored under "relay:device", read afresh; a load error, a missing item and a text
// that does not read all mean no device.
[[nodiscard]] std::optional<StoredDevice> read_stored_device(const providers::KeyStore& key_store);

// A DPoP proof (EdDSA) for one request: fails with "the clock is before 1970", "the clock is out
// of range" (protocol) or "no random bytes" (unavailable).
[[nodiscard]] base::Result<std::string> build_dpop_proof(const DeviceKeys& keys,
                                                         std::string_view method,
                                                         std::string_view url,
                                                         const RealtimeClock& clock = system_realtime_clock(),
                                                         const RandomSource& random = system_random());

}  // namespace quorvel::relay
