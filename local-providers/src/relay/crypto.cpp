/*
 * Turns random bytes into a device's key text, wraps that text with an id and a pairing time for
 * the keychain, and reads it all back into usable keys. Reading goes from the key store through
 * the stored-device parser to the key parser, and the first part that fails ends it. The resulting
 * keys then sign the DPoP proofs. Randomness and time come in as function objects, so the same
 * inputs give the same texts. Secrets travel in buffers that wipe themselves, and plain strings
 * holding them are wiped by hand.
 */
#include "relay/crypto.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/json_value.hpp"
#include "relay/hpke.hpp"

namespace quorvel::relay {
namespace {

namespace crypto = base::crypto;
using base::ErrorKind;

// Clears the three lowest bits and the top bit and sets the second highest, as X25519 does with a
// scalar. A last byte of 0xfb becomes 0x3b and then 0x7b.
void clamp_x25519(std::span<std::uint8_t, 32> key) noexcept {
  key[0] &= 0xF8;
  key[31] &= 0x3F;
  key[31] |= 0x40;
}


// Base64url of secret bytes straight into wiped memory.
base::SecretBytes encode_secret(std::span<const std::uint8_t> bytes) {
  std::string encoded = base::base64url_encode(bytes);
  base::SecretBytes out{std::string_view(encoded)};
  // The encoder returns an ordinary string, so its whole capacity is wiped once the secret copy
  // has been made.
  crypto::secure_zero(encoded.data(), encoded.capacity());
  return out;
}

// An unsigned decimal with one optional leading "+", as the stored text writes paired_at.
std::optional<std::uint64_t> parse_paired_at(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or blank for an unsigned value, so "++5" and " 5" fail here. "5a"
  // stops short of the end, and a value above 64 bits reports an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const RandomSource& system_random() {
  static const RandomSource source = [](std::span<std::uint8_t> out) {
    return crypto::random_bytes(out);
  };
  return source;
}

const RealtimeClock& system_realtime_clock() {
  static const RealtimeClock clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

base::Result<crypto::SecretArray<32>> random_bytes_32(const RandomSource& random) {
  crypto::SecretArray<32> out;
  if (!random(out.span())) {
    // A source that fails may already have filled part of the array.
    out.wipe();
    return base::fail(ErrorKind::Unavailable, "no random bytes");
  }
  return out;
}

std::uint64_t unix_seconds_or_zero(std::chrono::system_clock::time_point time) noexcept {
  // Rounds down, so 1999 ms gives 1 and -1 ms gives -1, which then reads as 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

base::Result<base::SecretBytes> decode_frame_field(std::string_view text) {
  auto decoded = base::base64url_decode_secret(text);
  if (!decoded) return base::fail(ErrorKind::Protocol, "a frame field is not base64url");
  return std::move(*decoded);
}

base::Result<DeviceKeys> parse_device_keys(std::string_view key_text) {
  // Splits at the first dot. A further dot ends up in the encryption half, where the strict
  // decoder refuses it.
  const auto dot = key_text.find('.');
  if (dot == std::string_view::npos) {
    return base::fail(ErrorKind::Protocol, "the stored device key is malformed");
  }
  // Both halves are decoded before either length is looked at.
  QV_TRY(const auto signing_half, decode_frame_field(key_text.substr(0, dot)));
  QV_TRY(auto encryption_half, decode_frame_field(key_text.substr(dot + 1)));

  if (signing_half.size() != 32) {
    return base::fail(ErrorKind::Protocol, "the stored signing key is malformed");
  }
  auto signing_key = crypto::Ed25519Key::from_seed(signing_half.bytes().first<32>());
  if (!signing_key) return base::fail(ErrorKind::Protocol, "the stored signing key is malformed");

  if (encryption_half.size() != 32) {
    return base::fail(ErrorKind::Protocol, "the stored encryption key is malformed");
  }
  crypto::SecretArray<32> hpke_private_key(encryption_half.bytes().first<32>());
  // Clamping again keeps the rule that keys in memory are clamped, even if the stored text was
  // not. X25519 clamps its scalar anyway, so the public key stays the same.
  clamp_x25519(hpke_private_key.span());
  const auto hpke_public_key = crypto::x25519_public_key(hpke_private_key.span());
  if (!hpke_public_key) {
    return base::fail(ErrorKind::Protocol, "the stored encryption key is malformed");
  }
  // Taken before the signing key is moved into the result below, as a moved-from key could no
  // longer be asked for it.
  const auto signing_public_key = signing_key->public_key();
  return DeviceKeys{std::move(hpke_private_key), *hpke_public_key, std::move(*signing_key),
                    signing_public_key};
}

base::Result<base::SecretBytes> new_device_key_text(const RandomSource& random) {
  // The seed is drawn before the key material. A scripted source has to supply its bytes in this
  // order.
  QV_TRY(const auto seed, random_bytes_32(random));
  QV_TRY(const auto ikm, random_bytes_32(random));
  auto pair = hpke::derive_key_pair(ikm.span());
  if (!pair) return base::fail(ErrorKind::Unavailable, "no random bytes");
  clamp_x25519(pair->private_key.span());

  const auto signing = encode_secret(seed.span());
  const auto encryption = encode_secret(pair->private_key.span());
  // Sized exactly: 43 characters for each 32-byte half and one dot, 87 in all.
  base::SecretBytes text(signing.size() + 1 + encryption.size());
  auto out = text.bytes();
  std::copy(signing.bytes().begin(), signing.bytes().end(), out.begin());
  out[signing.size()] = '.';
  std::copy(encryption.bytes().begin(), encryption.bytes().end(),
            out.begin() + static_cast<std::ptrdiff_t>(signing.size() + 1));
  return text;
}

std::optional<base::SecretBytes> stored_device_text(std::string_view device_id,
                                                    std::uint64_t paired_at,
                                                    std::string_view key_text) {
  // The reader takes everything before the first dot as the id, so "a.b" would come back as "a".
  // An empty id is allowed.
  if (device_id.find('.') != std::string_view::npos) return std::nullopt;
  const std::string seconds = std::to_string(paired_at);
  base::SecretBytes text(device_id.size() + 1 + seconds.size() + 1 + key_text.size());
  auto out = text.bytes().begin();
  out = std::copy(device_id.begin(), device_id.end(), out);
  *out++ = '.';
  out = std::copy(seconds.begin(), seconds.end(), out);
  *out++ = '.';
  std::copy(key_text.begin(), key_text.end(), out);
  return text;
}

std::optional<StoredDevice> parse_stored_device(base::SecretBytes text) {
  // `text` is owned here and wiped by its destructor on every return.
  const std::string_view all = text.text();
  // Only the first two dots separate fields; the key text keeps its own. "d.5.A.B" gives the id
  // "d", the time 5 and the key text "A.B".
  const auto first = all.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = all.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto paired_at = parse_paired_at(all.substr(first + 1, second - first - 1));
  if (!paired_at) return std::nullopt;
  auto keys = parse_device_keys(all.substr(second + 1));
  if (!keys) return std::nullopt;
  return StoredDevice{std::string(all.substr(0, first)), *paired_at, std::move(*keys)};
}

std::optional<StoredDevice> read_stored_device(const providers::KeyStore& key_store) {
  auto loaded = key_store.load(providers::kDeviceAccount);
  // The outer check is for a load error, the inner one for a missing item.
  if (!loaded || !*loaded) return std::nullopt;
  return parse_stored_device(std::move(**loaded));
}

base::Result<std::string> build_dpop_proof(const DeviceKeys& keys, std::string_view method,
                                           std::string_view url, const RealtimeClock& clock,
                                           const RandomSource& random) {
  const auto since_epoch = clock().time_since_epoch();
  // Tests the raw tick count, so even one nanosecond before 1970 fails instead of being rounded
  // first.
  if (since_epoch.count() < 0) {
    return base::fail(ErrorKind::Protocol, "the clock is before 1970");
  }
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // Unreachable with a 64-bit nanosecond clock; kept so a wider clock cannot overflow "iat".
  if (static_cast<std::uint64_t>(seconds) >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return base::fail(ErrorKind::Protocol, "the clock is out of range");
  }
  // Drawn after the clock checks, so a bad clock uses up no random bytes. The nonce makes two
  // proofs from the same second differ.
  QV_TRY(const auto nonce, random_bytes_32(random));

  // Generic values keep their members in byte order of the keys, as the proof requires.
  const base::JsonValue header = {
      {"alg", "EdDSA"},
      {"jwk", {{"crv", "Ed25519"}, {"kty", "OKP"}, {"x", base::base64url_encode(keys.signing_public_key)}}},
      {"typ", "dpop+jwt"},
  };
  const base::JsonValue claims = {
      {"htm", method},
      {"htu", url},
      {"iat", static_cast<std::int64_t>(seconds)},
      {"jti", base::base64url_encode(nonce.span())},
  };
  std::string proof = base::base64url_encode(base::write_json_value(header));
  proof += '.';
  proof += base::base64url_encode(base::write_json_value(claims));
  // The signature covers the encoded header, the dot and the encoded claims, so it has to be made
  // before the next dot is appended.
  const auto signature = keys.signing_key.sign(crypto::bytes_of(proof));
  // Signing with a key the library accepted fails only if the library itself is broken.
  if (!signature) std::abort();
  proof += '.';
  proof += base::base64url_encode(*signature);
  return proof;
}

}  // namespace quorvel::relay
