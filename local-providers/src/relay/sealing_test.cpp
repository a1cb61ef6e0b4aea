/*
 * Tests request opening and answer sealing against fixed vectors and freshly sealed requests. The
 * golden request is opened with the fixed device keys; its answers are compared with a known
 * ciphertext or opened again with the known answer key. Damaged requests are each changed in one
 * respect, so that a refusal points at the check concerned.
 */
#include "relay/sealing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/test_bytes.hpp"
#include "relay/answer_test_support.hpp"

namespace quorvel::relay {
namespace {

using base::test::bytes_of;
using base::test::unhex;
using test::seal_request;

using test::kAnswerKeyHex;
using test::kCt;
using test::kEnc;
using test::kId;
using test::kKeyText;

constexpr std::string_view kPlaintext =
    R"({"provider":"local:x","model":"m","messages":[{"role":"user","content":"hi"}],"max_output_bytes":100})";

DeviceKeys device() {
  auto keys = parse_device_keys(kKeyText);
  EXPECT_TRUE(keys.has_value());
  return std::move(*keys);
}

TEST(Sealing, OpensTheGoldenRequestAndSealsItsFirstAnswer) {
  const auto keys = device();
  auto opened = open_request(keys, kId, kEnc, kCt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext.text(), kPlaintext);
  EXPECT_EQ(opened->sealer.id(), kId);
  EXPECT_EQ(opened->sealer.next_seq(), 0u);

  const auto answer = opened->sealer.seal(R"({"kind":"delta","text":"Hello"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->seq, 0u);
  // The 31 bytes of JSON and the 16-byte tag make 47 bytes, which are 63 base64url characters
  // without padding. The text is fixed because key, nonce, additional data and plaintext are.
  EXPECT_EQ(answer->ct, "abXtcQt4ysLkJowBZ3LqmszixZP_eaaHiBU8j2vZHG2bISGY8Nt0Ptj6hVrgzFs");
  EXPECT_EQ(opened->sealer.next_seq(), 1u);
}

// Plays the receiving side: it uses the exported key directly and rebuilds nonce and additional
// data from the id and the number, without the sealer's state.
TEST(Sealing, AnswersOpenWithTheExportedKeyNonceAndAad) {
  const auto keys = device();
  auto opened = open_request(keys, kId, kEnc, kCt);
  ASSERT_TRUE(opened.has_value());
  const auto key = base::test::unhex_array<32>(kAnswerKeyHex);
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    const std::string json = R"({"kind":"delta","text":")" + std::to_string(seq) + R"("})";
    const auto answer = opened->sealer.seal(json);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->seq, seq);
    const auto sealed = base::base64url_decode(answer->ct);
    ASSERT_TRUE(sealed.has_value());
    // The tag takes the last 16 bytes of the sealed text, so the plaintext is that much shorter.
    std::vector<std::uint8_t> plain(sealed->size() - 16);
    ASSERT_TRUE(base::crypto::chacha20_poly1305_open(key, answer_nonce(seq), answer_aad(kId, seq), *sealed, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), json);
  }
  EXPECT_EQ(base::crypto::to_hex(answer_nonce(0x0102)), "000000000000000000000102");
  // The id "x" is the byte 78, followed by 3 as eight big-endian bytes.
  EXPECT_EQ(base::crypto::to_hex(answer_aad("x", 3)), "780000000000000003");
}

TEST(Sealing, SequenceEndsBeforeItWraps) {
  const auto keys = device();
  auto opened = open_request(keys, kId, kEnc, kCt);
  ASSERT_TRUE(opened.has_value());
  // Leaves one usable number: the first seal takes 2^64 - 2, and the second meets 2^64 - 1 and is
  // refused.
  opened->sealer.set_next_seq_for_test(UINT64_MAX - 1);
  const auto last = opened->sealer.seal("{}");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->seq, UINT64_MAX - 1);
  EXPECT_FALSE(opened->sealer.seal("{}").has_value());
}

TEST(Sealing, RefusesEveryDamagedRequest) {
  const auto keys = device();
  // The control case: a request from seal_request opens when info and additional data both name
  // the id, so the two mismatched ones below fail for their mismatch and not for how they were
  // made.
  const auto good = seal_request(keys, kId, "{}", kId);
  ASSERT_TRUE(open_request(keys, kId, good.enc, good.ct).has_value());

  std::string flipped = std::string(kCt);
  // Swaps in a different letter whatever stood there, and one that is still valid base64url, so
  // decoding passes and authentication has to refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string enc31 = base::base64url_encode(std::vector<std::uint8_t>(31, 1));
  const std::string enc33 = base::base64url_encode(std::vector<std::uint8_t>(33, 1));
  const auto wrong_aad = seal_request(keys, kId, "{}", "another id");
  const auto other_info = seal_request(keys, "another id", "{}", kId);
  struct Case {
    const char* what;
    std::string id, enc, ct;
  };
  // Each case keeps the other fields good. "AAAA" decodes to three bytes, too few to hold a
  // 16-byte tag.
  const Case cases[] = {
      {"flipped ct", std::string(kId), std::string(kEnc), flipped},
      {"enc of 31 bytes", std::string(kId), enc31, std::string(kCt)},
      {"enc of 33 bytes", std::string(kId), enc33, std::string(kCt)},
      {"padded enc", std::string(kId), std::string(kEnc) + "=", std::string(kCt)},
      {"padded ct", std::string(kId), std::string(kEnc), std::string(kCt) + "="},
      {"all-zero enc", std::string(kId), base::base64url_encode(std::vector<std::uint8_t>(32, 0)), std::string(kCt)},
      {"other id", "01890a5d-ac96-774b-bcce-b302099a8058", std::string(kEnc), std::string(kCt)},
      {"aad is not the id", std::string(kId), wrong_aad.enc, wrong_aad.ct},
      {"info names another id", std::string(kId), other_info.enc, other_info.ct},
      {"ct shorter than a tag", std::string(kId), std::string(kEnc), "AAAA"},
      {"empty ct", std::string(kId), std::string(kEnc), ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(open_request(keys, c.id, c.enc, c.ct).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::relay
