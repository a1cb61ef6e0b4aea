/*
 * Checks key derivation, decapsulation, exports, opening and sealing against fixed published
 * vectors, then two ways a receiver refuses input. The receiver test opens the ciphertexts of the
 * shared table and the sender test must produce the same ones. Both drive a context whose sequence
 * number moves by one per successful seal or open, so messages between the rows must be processed
 * too. The tests' own counter has to stay in step, since it also builds the associated data.
 */
#include "relay/hpke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/test_bytes.hpp"

namespace quorvel::relay::hpke {
namespace {

using base::crypto::to_hex;
using base::test::bytes_of;
using base::test::unhex;
using base::test::unhex_array;

// RFC 9180, appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305, base mode.
constexpr std::string_view kInfo = "4f6465206f6e2061204772656369616e2055726e";
constexpr std::string_view kIkmE = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
constexpr std::string_view kIkmR = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
// The last byte shows that the key is expected unclamped: fb here, where X25519 clamping would
// make it 7b.
constexpr std::string_view kSkRm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
constexpr std::string_view kPkRm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
constexpr std::string_view kSkEm = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
// Serves both as the encapsulated key given to the receiver and as the public key derived from
// kIkmE; in this KEM they are the same bytes.
constexpr std::string_view kEnc = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
constexpr std::string_view kSharedSecret =
    "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7";
constexpr std::string_view kPlaintext = "Beauty is truth, truth beauty";

struct Encryption {
  std::uint64_t seq;
  const char* ciphertext;
};
// Keep the rows in ascending seq, as both tests walk them forward once. Rows 255 and 256 straddle
// the point where the counter outgrows one byte, so a nonce using just its low byte would fail on
// the last row.
const Encryption kEncryptions[] = {
    {0, "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
    {1, "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
    {2, "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
    {4, "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122bb153495ff0b02e9e54a50dbe16"},
    {255, "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b8880a5f6b3936da9cd6c23ef2a95c"},
    {256, "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076214c0c40d4c728d6ed9e727a5b"},
};

struct Export {
  const char* context;
  const char* value;
};
const Export kExports[] = {
    {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
    {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
    {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
};

// Gives Count-4 for sequence 4, for example; a number out of step with the context makes
// authentication fail.
std::vector<std::uint8_t> aad_for(std::uint64_t seq) {
  const std::string aad = "Count-" + std::to_string(seq);
  return {aad.begin(), aad.end()};
}

TEST(Hpke, DeriveKeyPairAndDecapMatchTheRfc) {
  const auto receiver = derive_key_pair(unhex(kIkmR));
  ASSERT_TRUE(receiver.has_value());
  EXPECT_EQ(to_hex(receiver->private_key.span()), kSkRm);
  EXPECT_EQ(to_hex(receiver->public_key), kPkRm);
  const auto ephemeral = derive_key_pair(unhex(kIkmE));
  ASSERT_TRUE(ephemeral.has_value());
  EXPECT_EQ(to_hex(ephemeral->private_key.span()), kSkEm);
  EXPECT_EQ(to_hex(ephemeral->public_key), kEnc);

  const auto shared = decapsulate(unhex_array<32>(kEnc), unhex_array<32>(kSkRm), unhex_array<32>(kPkRm));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(to_hex(shared->span()), kSharedSecret);
}

TEST(Hpke, ReceiverOpensTheRfcEncryptionsAndExports) {
  auto ctx = setup_base_receiver(unhex_array<32>(kEnc), unhex_array<32>(kSkRm), unhex_array<32>(kPkRm),
                                 unhex(kInfo));
  ASSERT_TRUE(ctx.has_value());
  for (const auto& e : kExports) {
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(ctx->export_secret(unhex(e.context), out));
    EXPECT_EQ(to_hex(out), e.value) << "context " << e.context;
  }
  std::uint64_t seq = 0;
  for (const auto& e : kEncryptions) {
    // Step the context over the messages the table skips, as a receiver of all of them would.
    while (seq < e.seq) {
      // Sealing on the receiver's context merely moves the counter, which open and seal share.
      // After row 2 it stands at 3, so one seal brings it to 4.
      ASSERT_TRUE(ctx->seal(aad_for(seq), bytes_of(kPlaintext)).has_value());
      ++seq;
    }
    SCOPED_TRACE(e.seq);
    const auto ciphertext = unhex(e.ciphertext);
    auto tampered = ciphertext;
    tampered[0] ^= 1;
    // The bad copy goes first: had its failure advanced the counter, the good one below would meet
    // the wrong nonce and fail too.
    EXPECT_FALSE(ctx->open(aad_for(seq), tampered).has_value());
    EXPECT_EQ(ctx->sequence(), seq) << "a failed open must not advance the sequence";
    const auto plain = ctx->open(aad_for(seq), ciphertext);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->text(), kPlaintext);
    ++seq;
  }
}

TEST(Hpke, SenderReproducesTheRfcEncryptions) {
  // The fixed seed makes enc and the ciphertexts reproducible, so they can be compared with the
  // table.
  auto sender = setup_base_sender(unhex_array<32>(kPkRm), unhex(kInfo), unhex(kIkmE));
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(to_hex(sender->enc), kEnc);
  std::size_t next = 0;
  for (std::uint64_t seq = 0; seq <= 256; ++seq) {
    const auto sealed = sender->context.seal(aad_for(seq), bytes_of(kPlaintext));
    ASSERT_TRUE(sealed.has_value());
    if (next < std::size(kEncryptions) && kEncryptions[next].seq == seq) {
      EXPECT_EQ(to_hex(*sealed), kEncryptions[next].ciphertext) << "seq " << seq;
      ++next;
    }
  }
  // Catches rows the loop passed over, such as one with a seq above 256 or out of order.
  EXPECT_EQ(next, std::size(kEncryptions));
}

TEST(Hpke, ReceiverRefusesLowOrderEncAndWrongInfo) {
  const auto sk = unhex_array<32>(kSkRm);
  const auto pk = unhex_array<32>(kPkRm);
  EXPECT_FALSE(setup_base_receiver(std::array<std::uint8_t, 32>{}, sk, pk, unhex(kInfo)).has_value());

  // Setup cannot notice a different info, which merely feeds the key schedule; the mismatch shows
  // when the first message fails to authenticate.
  auto other_info = setup_base_receiver(unhex_array<32>(kEnc), sk, pk, bytes_of("other info"));
  ASSERT_TRUE(other_info.has_value());
  EXPECT_FALSE(other_info->open(aad_for(0), unhex(kEncryptions[0].ciphertext)).has_value());
}

}  // namespace
}  // namespace quorvel::relay::hpke
