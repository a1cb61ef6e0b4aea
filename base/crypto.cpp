/*
 * Wraps OpenSSL in functions over byte spans: hashing, random bytes, Ed25519, X25519, HKDF and
 * ChaCha20-Poly1305. OpenSSL objects made for a call are held by a unique_ptr with a matching
 * deleter, so an early return frees them. Key and cipher operations report failure as false or an
 * empty optional, while hkdf_sha256_extract aborts. Both HKDF steps run on one HMAC helper, and
 * both ways of sealing end in seal_with, which needs a context that already holds key and nonce.
 * What outlives a call is the HMAC algorithm handle, the key inside an Ed25519Key and the context
 * inside a ChaCha20Poly1305Key.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace quorvel::base::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
  Sha256Digest out{};
  // EVP_Digest reports the digest length here; SHA-256 gives 32 bytes, which is exactly the size
  // of the array.
  unsigned int size = 0;
  // EVP_Digest with SHA-256 cannot fail for in-memory input short of allocation failure.
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) noexcept {
  // Hashes the characters in place. The length comes from the view, so a terminating null is not
  // part of the digest.
  return sha256(bytes_of(data));
}

Blake2b512Digest blake2b512(std::span<const std::uint8_t> data) noexcept {
  Blake2b512Digest out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr);
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  // An empty request succeeds without asking the random source.
  if (out.empty()) return true;
  // RAND_bytes can return 0 or -1 on failure, so the result is compared with 1; a plain truth test
  // would take -1 for success.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF gives index 10, "a", then index 15, "f".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

void secure_zero(void* data, std::size_t size) noexcept {
  // An empty span may carry a null pointer, so callers can pass any span's data and size without
  // checking first.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

namespace {

// EVP_CIPHER_CTX_free also clears the key material in the context, so the functions below need no
// wipe of their own for it.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The cipher calls take lengths as int. Seal and open check with this first, because a larger size
// would change value in the cast.
bool fits_int(std::size_t size) noexcept { return size <= static_cast<std::size_t>(INT_MAX); }

// Raw public half of a library key; false when the library cannot give exactly 32 bytes.
bool raw_public_key(EVP_PKEY* key, std::span<std::uint8_t, 32> out) noexcept {
  // Goes in as the room available and comes back as the bytes written, so a key with a shorter raw
  // public half is refused as well.
  std::size_t size = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &size) == 1 && size == out.size();
}

// One HMAC-SHA256 over the concatenation of `parts`.
bool hmac_sha256(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, 32> out) noexcept {
  // Fetched once: fetching the algorithm is the slow part of a MAC in OpenSSL 3.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // A failed fetch is kept too: the static stays null and later calls return false here without
  // another try.
  if (mac == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return false;
  // The parameter constructor takes a non-const char pointer, hence the array. The parameter only
  // points at it, so it must live until EVP_MAC_init has read it.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static constexpr std::uint8_t kNoKey[1] = {0};
  // The length stays key.size(), so for an empty key the placeholder byte does not become key
  // material.
  if (EVP_MAC_init(ctx.get(), key.empty() ? kNoKey : key.data(), key.size(), params) != 1) {
    return false;
  }
  // Feeding the parts one after another gives the same MAC as one joined buffer, so callers need
  // not build one. Their order matters. Empty parts add nothing and may have a null pointer, so
  // they are skipped.
  for (auto part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  std::size_t size = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) == 1 && size == out.size();
}

}  // namespace

// Defined here because the header only forward-declares the key type and cannot name OpenSSL's
// free function.
void PkeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// ---- Ed25519 ----

std::optional<Ed25519Key> Ed25519Key::from_seed(std::span<const std::uint8_t, 32> seed) {
  // The raw private key of Ed25519 is the seed itself; the library derives the signing scalar and
  // the public half from it.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  Ed25519PublicKey public_key{};
  // The public half is read once and stored in the object, so public_key() can return a reference
  // and has no failure case.
  if (!raw_public_key(key.get(), public_key)) return std::nullopt;
  // The constructor turns the unique_ptr into a shared_ptr, which takes over PkeyDeleter and frees
  // the key with its last copy.
  return Ed25519Key(std::move(key), public_key);
}

std::optional<Ed25519Key> Ed25519Key::generate() {
  // The stack copy of the seed is wiped on each return, a failed one included; the library keeps
  // its own copy inside the key.
  SecretArray<32> seed;
  if (!random_bytes(seed.span())) return std::nullopt;
  return from_seed(seed.span());
}

std::optional<SecretArray<32>> Ed25519Key::seed() const {
  SecretArray<32> seed;
  std::size_t size = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &size) != 1 || size != seed.size()) {
    return std::nullopt;
  }
  // SecretArray cannot be copied, so this moves the seed into the optional, and the move wipes the
  // local array.
  return seed;
}

std::optional<Ed25519Signature> Ed25519Key::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its hashing inside the scheme and OpenSSL
  // refuses a named digest. Pure Ed25519 also works in one call only, so the whole message must be
  // in memory.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return std::nullopt;
  }
  Ed25519Signature signature{};
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                          public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature. A mismatch gives 0 and an error may give a negative value, so
  // both end up as false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// ---- X25519 ----

std::optional<X25519PublicKey> x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  // Loading the private key also computes its public half, which is then simply read back.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  X25519PublicKey public_key{};
  if (!key || !raw_public_key(key.get(), public_key)) return std::nullopt;
  return public_key;
}

std::optional<SecretArray<32>> x25519(std::span<const std::uint8_t, 32> private_key,
                                      std::span<const std::uint8_t, 32> peer_public) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                           peer_public.size()));
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The order is fixed: initialise the derivation, set the peer, then derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  SecretArray<32> shared;
  std::size_t size = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != shared.size()) {
    return std::nullopt;
  }
  // The library refuses low-order points already; the check stays so no build can lose it.
  std::uint8_t any = 0;
  // Combines all 32 bytes without stopping at the first non-zero one; the result is 0 only when
  // the whole secret is zero.
  for (std::uint8_t b : shared.span()) any |= b;
  if (any == 0) return std::nullopt;
  return shared;
}

// ---- HKDF-SHA256 ----

SecretArray<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> ikm) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  SecretArray<32> prk;
  // The salt is the HMAC key and the input keying material is the message; swapped, they would
  // give a different key. HMAC pads short keys with zeros, so the zero salt gives the same result
  // as an empty key.
  if (!hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, {ikm},
                   prk.span())) {
    // HMAC over memory fails only when the library cannot allocate; nothing sound can follow.
    std::abort();
  }
  return prk;
}

bool hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) noexcept {
  // The counter is a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in all, is the
  // limit. At exactly 8160 the loop ends after block 255, before a wrapped counter could be used.
  // A refused request leaves `out` untouched.
  if (out.size() > 255 * 32) return false;
  SecretArray<32> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const std::uint8_t counter_byte[1] = {counter};
    const std::span<const std::uint8_t> previous =
        counter == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(block.span());
    // `block` is both input, through `previous`, and output. This works because hmac_sha256 takes
    // in all the parts before it writes the digest.
    if (!hmac_sha256(prk, {previous, info, counter_byte}, block.span())) {
      // Clears the whole output, so blocks written before the failure do not remain as partial key
      // material.
      secure_zero(out.data(), out.size());
      return false;
    }
    // The last block may be cut: 42 bytes take 32 from the first block and 10 from the second.
    const std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return true;
}

// ---- ChaCha20-Poly1305 ----

namespace {

// The rest of a seal once the context holds the key and the message's nonce.
bool seal_with(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::vector<std::uint8_t>& out) {
  int size = 0;
  // A null output pointer marks the input as additional data: it is authenticated but not
  // encrypted. It has to go in before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &size, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  const std::size_t start = out.size();
  // Makes room for ciphertext and tag behind what `out` already holds: with 1 byte there and 5 of
  // plaintext it grows to 22, ciphertext at 1 and tag at 6. The resize may move the storage, so
  // the cursor is taken afterwards, and `aad` and `plaintext` must not point into `out`.
  out.resize(start + plaintext.size() + kAeadTagSize);
  std::uint8_t* cursor = out.data() + start;
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, cursor, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      // Cuts back to the old length, so a failed seal leaves the caller's earlier bytes as they
      // were.
      out.resize(start);
      return false;
    }
  }
  int final_size = 0;
  // The tag exists only after the final call. ChaCha20 is a stream cipher, so the ciphertext must
  // be as long as the plaintext, and the tag goes directly behind it.
  if (EVP_EncryptFinal_ex(ctx, cursor + written, &final_size) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(final_size) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), cursor + plaintext.size()) !=
          1) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace

bool chacha20_poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                            std::span<const std::uint8_t, kAeadNonceSize> nonce,
                            std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext,
                            std::vector<std::uint8_t>& out) {
  // Must come before seal_with, which casts both sizes to int.
  if (!fits_int(aad.size()) || !fits_int(plaintext.size())) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1) {
    return false;
  }
  return seal_with(ctx.get(), aad, plaintext, out);
}

void ChaCha20Poly1305Key::ContextDeleter::operator()(evp_cipher_ctx_st* context) const noexcept {
  EVP_CIPHER_CTX_free(context);
}

std::optional<ChaCha20Poly1305Key> ChaCha20Poly1305Key::create(std::span<const std::uint8_t, kAeadKeySize> key) {
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context(EVP_CIPHER_CTX_new());
  // Sets cipher and key but passes no nonce; seal() supplies one for each message.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    return std::nullopt;
  }
  return ChaCha20Poly1305Key(std::move(context));
}

// Each call changes the shared context, so calls on one object must not overlap. The caller must
// give a new nonce each time, since repeating one under the same key breaks the cipher's
// guarantees.
bool ChaCha20Poly1305Key::seal(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  // The context is null once the object has been moved from; sealing with it then just fails.
  if (!context_ || !fits_int(aad.size()) || !fits_int(plaintext.size())) return false;
  // A new nonce restarts the cipher under the key already set.
  if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  return seal_with(context_.get(), aad, plaintext, out);
}

bool chacha20_poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                            std::span<const std::uint8_t, kAeadNonceSize> nonce,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                            std::span<std::uint8_t> out) noexcept {
  // The first test guards the subtraction in the second: with fewer than 16 bytes, the unsigned
  // size would wrap to a huge value.
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize ||
      !fits_int(aad.size()) || !fits_int(sealed.size())) {
    secure_zero(out.data(), out.size());
    return false;
  }
  const std::size_t body = out.size();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  // The library reads the expected tag from this buffer; it is not modified.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  // The tag is the last 16 bytes: of 20 sealed bytes, 0 to 3 are ciphertext and 4 to 19 the tag.
  std::copy_n(sealed.data() + body, kAeadTagSize, tag.data());
  int size = 0;
  int written = 0;
  int final_size = 0;
  // A spare byte: the final call writes nothing for a stream cipher but wants a valid pointer.
  std::uint8_t spare[1] = {0};
  // The chain stops at the first failing step, and its order is needed: key and nonce, expected
  // tag, additional data, ciphertext, then the final call that compares the tags.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          tag.data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &size, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(),
                                      static_cast<int>(body)) == 1) &&
      EVP_DecryptFinal_ex(ctx.get(), body != 0 ? out.data() + written : spare, &final_size) == 1 &&
      static_cast<std::size_t>(written) + static_cast<std::size_t>(final_size) == body;
  // Decryption writes to `out` before the tag has been checked, so a refused message has already
  // left plaintext there that must be cleared.
  if (!ok) secure_zero(out.data(), out.size());
  return ok;
}

}  // namespace quorvel::base::crypto
