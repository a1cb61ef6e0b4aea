/*
 * Carries out the base mode of HPKE with X25519, HKDF-SHA256 and ChaCha20-Poly1305, for the
 * receiver and the sender. Each side gets the same shared secret from a Diffie-Hellman result, and
 * the key schedule turns it into a Context with a key, a base nonce and an exporter secret. The
 * Context then opens or seals messages by a running count that is not sent along, so both sides
 * must handle them in the same order. Failures come back as an empty optional or false.
 */
#include "relay/hpke.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace quorvel::relay::hpke {
namespace {

namespace crypto = base::crypto;
using Bytes = std::span<const std::uint8_t>;


// The KEM's derivations are labelled with the first id and the key schedule's with the second, so
// the same label and input give unrelated results in the two.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";

// The labelled inputs carry key material (ikm, the DH result), so they live in wiped memory.
base::SecretBytes concat(std::initializer_list<Bytes> parts) {
  // Adding up the size first lets the secret buffer be allocated once, so no smaller copy is left
  // behind by growth.
  std::size_t size = 0;
  for (Bytes part : parts) size += part.size();
  base::SecretBytes out(size);
  std::size_t at = 0;
  for (Bytes part : parts) {
    std::copy(part.begin(), part.end(), out.bytes().begin() + static_cast<std::ptrdiff_t>(at));
    at += part.size();
  }
  return out;
}

// The version, suite and label go in front of the key material; the salt is passed on unlabelled.
crypto::SecretArray<32> labeled_extract(Bytes suite, Bytes salt, std::string_view label, Bytes ikm) {
  const auto labeled = concat({crypto::bytes_of(kVersionLabel), suite, crypto::bytes_of(label), ikm});
  return crypto::hkdf_sha256_extract(salt, labeled.bytes());
}

bool labeled_expand(Bytes suite, std::span<const std::uint8_t, 32> prk, std::string_view label,
                    Bytes info, std::span<std::uint8_t> out) {
  // The length must fit the two-byte field below, or two different lengths could be encoded alike.
  if (out.size() > 0xFFFF) return false;
  // High byte first: 32 becomes 00 20. With the length in the input, a shorter output is not the
  // beginning of a longer one.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size() & 0xFF)};
  const auto labeled = concat({length, crypto::bytes_of(kVersionLabel), suite, crypto::bytes_of(label), info});
  return crypto::hkdf_sha256_expand(prk, labeled.bytes(), out);
}

// ExtractAndExpand of the KEM, over the DH result and enc || pkR.
std::optional<crypto::SecretArray<32>> kem_shared_secret(const crypto::SecretArray<32>& dh,
                                                         Bytes enc, Bytes receiver_public) {
  // enc fills bytes 0 to 31 and the receiver's key 32 to 63. Both spans must be 32 bytes long, as
  // the copies do not check it.
  std::array<std::uint8_t, 64> kem_context{};
  std::copy(enc.begin(), enc.end(), kem_context.begin());
  std::copy(receiver_public.begin(), receiver_public.end(), kem_context.begin() + 32);
  const auto eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh.span());
  crypto::SecretArray<32> shared;
  if (!labeled_expand(kKemSuite, eae_prk.span(), "shared_secret", kem_context, shared.span())) {
    return std::nullopt;
  }
  return shared;
}

}  // namespace

// The same input always gives the same pair, so an ephemeral key needs fresh random input for each
// setup.
std::optional<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm) {
  const auto dkp_prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  KeyPair pair;
  if (!labeled_expand(kKemSuite, dkp_prk.span(), "sk", {}, pair.private_key.span())) {
    return std::nullopt;
  }
  const auto public_key = crypto::x25519_public_key(pair.private_key.span());
  if (!public_key) return std::nullopt;
  pair.public_key = *public_key;
  return pair;
}

// `public_key` must belong to `private_key`. A mismatch is not noticed here: it gives a different
// secret, and the first open fails.
std::optional<crypto::SecretArray<32>> decapsulate(std::span<const std::uint8_t, kEncSize> enc,
                                                   std::span<const std::uint8_t, 32> private_key,
                                                   std::span<const std::uint8_t, 32> public_key) {
  const auto dh = crypto::x25519(private_key, enc);
  if (!dh) return std::nullopt;
  return kem_shared_secret(*dh, enc, public_key);
}

std::optional<Context> key_schedule(std::span<const std::uint8_t, 32> shared_secret,
                                    std::span<const std::uint8_t> info) {
  // Base mode has no pre-shared key, but the hash of its empty id still belongs in the context.
  const auto psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const auto info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  std::array<std::uint8_t, 65> context{};  // mode 0 (base), then both hashes
  // The mode byte is at 0, this hash at 1 to 32 and the next at 33 to 64, which makes 65 bytes.
  std::copy_n(psk_id_hash.data(), 32, context.begin() + 1);
  std::copy_n(info_hash.data(), 32, context.begin() + 33);
  // The shared secret is the salt and the (empty) psk the key material: easy to swap by mistake.
  const auto secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context ctx;
  // Three labels over the same secret and context give three independent values. If one fails, the
  // half-filled context is dropped.
  if (!labeled_expand(kHpkeSuite, secret.span(), "key", context, ctx.key_.span()) ||
      !labeled_expand(kHpkeSuite, secret.span(), "base_nonce", context, ctx.base_nonce_.span()) ||
      !labeled_expand(kHpkeSuite, secret.span(), "exp", context, ctx.exporter_secret_.span())) {
    return std::nullopt;
  }
  return ctx;
}

std::optional<Context> setup_base_receiver(std::span<const std::uint8_t, kEncSize> enc,
                                           std::span<const std::uint8_t, 32> private_key,
                                           std::span<const std::uint8_t, 32> public_key,
                                           std::span<const std::uint8_t> info) {
  const auto shared = decapsulate(enc, private_key, public_key);
  if (!shared) return std::nullopt;
  return key_schedule(shared->span(), info);
}

std::optional<SenderSetup> setup_base_sender(std::span<const std::uint8_t, 32> public_key,
                                             std::span<const std::uint8_t> info,
                                             std::span<const std::uint8_t> ephemeral_ikm) {
  const auto ephemeral = derive_key_pair(ephemeral_ikm);
  if (!ephemeral) return std::nullopt;
  const auto dh = crypto::x25519(ephemeral->private_key.span(), public_key);
  if (!dh) return std::nullopt;
  // The ephemeral public key takes the place of enc, in the same order as in decapsulate;
  // otherwise the two sides would get different secrets.
  const auto shared = kem_shared_secret(*dh, ephemeral->public_key, public_key);
  if (!shared) return std::nullopt;
  auto context = key_schedule(shared->span(), info);
  if (!context) return std::nullopt;
  return SenderSetup{ephemeral->public_key, std::move(*context)};
}

std::array<std::uint8_t, kNonceSize> Context::nonce() const noexcept {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::copy_n(base_nonce_.data(), kNonceSize, nonce.begin());
  // Mixes the count into the last eight bytes, lowest byte last: for 0x0102 the final byte is
  // XORed with 02 and the one before it with 01.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  return nonce;
}

std::optional<base::SecretBytes> Context::open(std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> sealed) {
  // The length check keeps the subtraction below from wrapping; a message of just the tag opens to
  // an empty plaintext. Refusing the largest count means it never wraps round to a nonce already
  // used.
  if (seq_ == UINT64_MAX || sealed.size() < crypto::kAeadTagSize) return std::nullopt;
  base::SecretBytes plain(sealed.size() - crypto::kAeadTagSize);
  if (!crypto::chacha20_poly1305_open(key_.span(), nonce(), aad, sealed, plain.bytes())) {
    return std::nullopt;
  }
  // Counted only after a success, so a damaged message does not put the receiver out of step and
  // the genuine one still opens.
  ++seq_;
  return plain;
}

// Uses the same count as open, so one Context serves one direction.
std::optional<std::vector<std::uint8_t>> Context::seal(std::span<const std::uint8_t> aad,
                                                       std::span<const std::uint8_t> plaintext) {
  if (seq_ == UINT64_MAX) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!crypto::chacha20_poly1305_seal(key_.span(), nonce(), aad, plaintext, out)) return std::nullopt;
  ++seq_;
  return out;
}

// Leaves the count alone, so it can be called before, between or after messages with the same
// result. Another exporter context or output length gives unrelated bytes.
bool Context::export_secret(std::span<const std::uint8_t> exporter_context,
                            std::span<std::uint8_t> out) const {
  return labeled_expand(kHpkeSuite, exporter_secret_.span(), "sec", exporter_context, out);
}

}  // namespace quorvel::relay::hpke
