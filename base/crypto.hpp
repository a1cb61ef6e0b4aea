// The one module that talks to the crypto library: free functions over byte spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's opaque key and cipher context types, named here only so they can be owned without
// its headers.
struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace quorvel::base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Sha256Digest sha256(std::string_view data) noexcept;

// BLAKE2b with its full 64-byte output (RFC 7693), as signed-file prehashes use it.
using Blake2b512Digest = std::array<std::uint8_t, 64>;
[[nodiscard]] Blake2b512Digest blake2b512(std::span<const std::uint8_t> data) noexcept;

// Fills `out` from the system's secure random source. False only when the source fails.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// A text's bytes, for the functions below.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// Overwrites memory in a way the optimiser keeps.
void secure_zero(void* data, std::size_t size) noexcept;

// ---------------------------------------------------------------------------------------------
// Secrets on the stack (heap secrets: base/secret.hpp)

// A fixed-size secret (a key, a seed, a shared secret), zeroed when it goes out of scope.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~SecretArray() { wipe(); }

  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  void wipe() noexcept { secure_zero(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// ---------------------------------------------------------------------------------------------
// Ed25519 (RFC 8032, pure)

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct PkeyDeleter {
  void operator()(evp_pkey_st* key) const noexcept;
};

// A signing key held by the crypto library; the 32-byte seed stays inside it.
class Ed25519Key {
 public:
  // The key of a 32-byte seed; nothing when the library refuses it.
  [[nodiscard]] static std::optional<Ed25519Key> from_seed(std::span<const std::uint8_t, 32> seed);
  // A key from a fresh random seed; nothing when the random source fails.
  [[nodiscard]] static std::optional<Ed25519Key> generate();

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  // The seed, for storing the key. Nothing only when the library fails.
  [[nodiscard]] std::optional<SecretArray<32>> seed() const;
  // Nothing only on an internal failure of the library (allocation).
  [[nodiscard]] std::optional<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519Key(std::unique_ptr<evp_pkey_st, PkeyDeleter> key, const Ed25519PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  std::shared_ptr<evp_pkey_st> key_;  // shared: copies of the key hold the same library object
  Ed25519PublicKey public_key_{};
};

[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, 64> signature) noexcept;

// ---------------------------------------------------------------------------------------------
// X25519 (RFC 7748)

using X25519PublicKey = std::array<std::uint8_t, 32>;

// The public key of a private scalar (the library clamps it as it loads it).
[[nodiscard]] std::optional<X25519PublicKey> x25519_public_key(
    std::span<const std::uint8_t, 32> private_key);

// The shared secret; nothing for a low-order peer key (an all-zero result) or a library failure.
[[nodiscard]] std::optional<SecretArray<32>> x25519(std::span<const std::uint8_t, 32> private_key,
                                                    std::span<const std::uint8_t, 32> peer_public);

// ---------------------------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869)

// An empty salt stands for 32 zero bytes, as the RFC says.
[[nodiscard]] SecretArray<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> ikm);

// `out.size()` bytes of output keying material; false when more than 255 * 32 bytes are asked.
[[nodiscard]] bool hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                      std::span<const std::uint8_t> info,
                                      std::span<std::uint8_t> out) noexcept;

// ---------------------------------------------------------------------------------------------
// ChaCha20-Poly1305 (RFC 8439)

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Appends ciphertext then the 16-byte tag to `out`. False only on a library failure (or input
// beyond the library's int length).
[[nodiscard]] bool chacha20_poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                                          std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                          std::span<const std::uint8_t> aad,
                                          std::span<const std::uint8_t> plaintext,
                                          std::vector<std::uint8_t>& out);

// One ChaCha20-Poly1305 key for many messages, each with a nonce of its own: the key is set up
// once (the one-shot function above sets it up per message). It lives inside the crypto library,
// which wipes it when the key is released.
class ChaCha20Poly1305Key {
 public:
  [[nodiscard]] static std::optional<ChaCha20Poly1305Key> create(std::span<const std::uint8_t, kAeadKeySize> key);

  // As chacha20_poly1305_seal.
  [[nodiscard]] bool seal(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);

 private:
  struct ContextDeleter {
    void operator()(evp_cipher_ctx_st* context) const noexcept;
  };
  explicit ChaCha20Poly1305Key(std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context)
      : context_(std::move(context)) {}
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context_;
};

// Opens ciphertext-with-tag into `out`, which must be exactly the tag shorter than `sealed`
// (hand it a base::SecretBytes when the plaintext is secret). False, with `out` zeroed, when the
// sizes disagree or the message does not authenticate.
[[nodiscard]] bool chacha20_poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                                          std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                          std::span<const std::uint8_t> aad,
                                          std::span<const std::uint8_t> sealed,
                                          std::span<std::uint8_t> out) noexcept;

}  // namespace quorvel::base::crypto
