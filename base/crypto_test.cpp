/*
 * Checks the crypto module in two ways: fixed inputs must give the answers published in the RFCs,
 * and altered or badly sized inputs must be refused. Tampering tests first show that the untouched
 * input is accepted, so a later refusal comes from the change made. The reusable ChaCha20-Poly1305
 * key has no vectors of its own and is compared with the one-shot function instead. Byte results
 * are mostly compared as hex text through to_hex, which keeps failure output readable.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include "base/test_bytes.hpp"

#include <string>
#include <vector>

namespace quorvel::base::crypto {
namespace {

using test::bytes_of;
using test::unhex;
using test::unhex_array;

// The expected text has 128 hex digits, which pins the full 64-byte output as well as the digest's
// value.
TEST(Crypto, Blake2b512KnownAnswer) {
  // RFC 7693 appendix A.
  EXPECT_EQ(to_hex(blake2b512(bytes_of("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// The fields are hex text; an empty message string means a message of zero bytes.
struct Ed25519Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to 3.
TEST(Crypto, Ed25519KnownAnswers) {
  const Ed25519Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    // Adds the seed to any failure message below, which shows which of the cases failed.
    SCOPED_TRACE(c.seed);
    const auto seed = unhex_array<32>(c.seed);
    const auto key = Ed25519Key::from_seed(seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(key->public_key()), c.public_key);
    const auto message = unhex(c.message);
    const auto signature = key->sign(message);
    ASSERT_TRUE(signature.has_value());
    // Ed25519 signatures are deterministic: one seed and message give one signature, so it can be
    // compared with a fixed text.
    EXPECT_EQ(to_hex(*signature), c.signature);
    EXPECT_TRUE(ed25519_verify(key->public_key(), message, *signature));
    // Exporting must return the very seed the key was made from, or a stored key would load as a
    // different one.
    const auto exported = key->seed();
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(to_hex(exported->span()), c.seed);
  }
}

TEST(Crypto, Ed25519VerifyRefusesTampering) {
  const auto key = Ed25519Key::generate();
  ASSERT_TRUE(key.has_value());
  const auto message = bytes_of("update manifest");
  const auto signature = key->sign(message);
  ASSERT_TRUE(signature.has_value());
  // The baseline: signature, message and key are valid together, and each check below changes just
  // one of the three.
  EXPECT_TRUE(ed25519_verify(key->public_key(), message, *signature));

  auto bad_signature = *signature;
  // Flips one bit in the first half of the signature; the second half stays intact.
  bad_signature[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(key->public_key(), message, bad_signature));
  // The messages differ only in the case of the last letter.
  EXPECT_FALSE(ed25519_verify(key->public_key(), bytes_of("update manifesT"), *signature));
  auto other_key = key->public_key();
  // The changed bytes may be a different public key or no valid one at all; verification must
  // return false in either case.
  other_key[0] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(other_key, message, *signature));
}

// RFC 7748, sections 5.2 and 6.1.
TEST(Crypto, X25519KnownAnswers) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // These inputs also exercise the library's own preparation: the first scalar starts with a5,
    // whose low three bits get cleared, and the second u ends in 93, whose top bit is ignored.
    const auto shared = x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(to_hex(shared->span()), c.out);
  }

  const auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_public_key(alice);
  const auto bob_public = x25519_public_key(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(to_hex(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  const auto ab = x25519(alice, *bob_public);
  const auto ba = x25519(bob, *alice_public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(ba->span()), to_hex(ab->span()));
}

TEST(Crypto, X25519RefusesLowOrderPoints) {
  const auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // With any of these as peer key, the shared secret comes out as zero whatever the private key
  // is, so x25519 must return nothing.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : low_order) {
    EXPECT_FALSE(x25519(alice, unhex_array<32>(point)).has_value()) << point;
  }
}

// RFC 5869, appendix A.1 and A.3.
TEST(Crypto, HkdfSha256KnownAnswers) {
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto prk = hkdf_sha256_extract(unhex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(to_hex(prk.span()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes is not a multiple of 32, so this covers chaining into a second block and cutting it
  // to 10 bytes.
  std::array<std::uint8_t, 42> okm{};
  ASSERT_TRUE(hkdf_sha256_expand(prk.span(), unhex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // Takes the path where an empty salt is replaced by 32 zero bytes; the expansion below also has
  // an empty info part, which the HMAC helper skips.
  const auto prk3 = hkdf_sha256_extract({}, ikm);
  EXPECT_EQ(to_hex(prk3.span()), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  ASSERT_TRUE(hkdf_sha256_expand(prk3.span(), {}, okm));
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  // 8161 bytes, one more than the 255 blocks a one-byte counter can number.
  std::vector<std::uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256_expand(prk3.span(), {}, too_long));
}

// RFC 8439, section 2.8.2, then the ways an opening must fail.
TEST(Crypto, ChaCha20Poly1305KnownAnswerAndTampering) {
  const auto key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  std::vector<std::uint8_t> sealed{0xAA};  // sealing appends: the prefix must stay
  ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, aad, bytes_of(plaintext), sealed));
  // Prefix, ciphertext and tag: 1 + 114 + 16 = 131 bytes.
  ASSERT_EQ(sealed.size(), 1 + plaintext.size() + kAeadTagSize);
  EXPECT_EQ(sealed[0], 0xAA);
  // Opening expects ciphertext and tag only, so the prefix has to go first.
  sealed.erase(sealed.begin());
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
            "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
            "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");

  std::vector<std::uint8_t> opened(plaintext.size());
  ASSERT_TRUE(chacha20_poly1305_open(key, nonce, aad, sealed, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);

  // Returns true when opening fails, so the checks below read as "refused". It also checks the
  // output buffer each time.
  const auto refused = [&](std::span<const std::uint8_t, 12> n, std::span<const std::uint8_t> a,
                           const std::vector<std::uint8_t>& s) {
    // Filled with 0x55 so that the zeros checked below can only come from the wipe. Input shorter
    // than a tag gets an empty buffer, since the subtraction would wrap.
    std::vector<std::uint8_t> out(s.size() >= kAeadTagSize ? s.size() - kAeadTagSize : 0, 0x55);
    const bool ok = chacha20_poly1305_open(key, n, a, s, out);
    // A refused opening leaves no partial plaintext behind.
    for (std::uint8_t b : out) EXPECT_EQ(b, 0);
    return !ok;
  };
  auto flipped = sealed;
  // Alters the ciphertext and leaves the tag as it was.
  flipped[5] ^= 0x01;
  EXPECT_TRUE(refused(nonce, aad, flipped));
  auto bad_tag = sealed;
  bad_tag.back() ^= 0x80;
  EXPECT_TRUE(refused(nonce, aad, bad_tag));
  // The additional data is not stored in the sealed bytes, so leaving it out must be noticed
  // through the tag.
  EXPECT_TRUE(refused(nonce, {}, sealed));
  auto other_nonce = nonce;
  other_nonce[11] ^= 1;
  EXPECT_TRUE(refused(other_nonce, aad, sealed));
  // 15 bytes, one too few to hold even a tag.
  EXPECT_TRUE(refused(nonce, aad, std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 15)));
  // The message itself is valid here; only the output size is wrong, 3 bytes where 114 are needed.
  std::vector<std::uint8_t> wrong_size(3);
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, sealed, wrong_size));

  // An empty message seals to its tag alone and opens to nothing.
  std::vector<std::uint8_t> empty;
  ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, {}, {}, empty));
  ASSERT_EQ(empty.size(), kAeadTagSize);
  // With no body and an empty output span, the final call inside has to use its spare byte as the
  // output pointer.
  EXPECT_TRUE(chacha20_poly1305_open(key, nonce, {}, empty, {}));
}

TEST(Crypto, OneChaCha20Poly1305KeySealsEachMessageAsTheOneShotDoes) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  // One sealer serves all the rounds, so state left over from one message would show up as a
  // difference in the next.
  auto sealer = ChaCha20Poly1305Key::create(key);
  ASSERT_TRUE(sealer);
  // Messages of several sizes under changing nonces and additional data, empty ones included.
  for (std::uint8_t n = 0; n < 6; ++n) {
    const std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n};
    // The lengths run 0, 5, 10, 0, 5, 10 while the plaintext grows from 0 to 3500 bytes in steps
    // of 700. Round 0 therefore has both empty, and round 3 has 2100 bytes without additional
    // data.
    const std::vector<std::uint8_t> aad(n % 3 * 5, n);
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(n) * 700, static_cast<std::uint8_t>(0x41 + n));
    // Both outputs start with one byte, so the comparison also covers appending behind existing
    // content.
    std::vector<std::uint8_t> one_key{0x01};
    std::vector<std::uint8_t> one_shot{0x01};
    ASSERT_TRUE(sealer->seal(nonce, aad, plaintext, one_key));
    ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, aad, plaintext, one_shot));
    EXPECT_EQ(one_key, one_shot) << int{n};
  }
}

TEST(Crypto, SecretArrayMoveLeavesNoCopy) {
  SecretArray<4> a;
  a[0] = 7;
  // Moving a plain byte array only copies it; the zero checked below comes from the explicit wipe
  // in the move constructor.
  SecretArray<4> b(std::move(a));
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(a[0], 0);  // NOLINT(bugprone-use-after-move): the moved-from secret must be wiped
}

}  // namespace
}  // namespace quorvel::base::crypto
