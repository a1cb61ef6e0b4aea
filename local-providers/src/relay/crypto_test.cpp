/*
 * Pins the device identity code to published test vectors and to exact error messages. A fixed
 * seed and fixed key material yield one known key text, which most of the later tests reuse as
 * their starting point. From there the tests break single parts of that text, carry it through an
 * in-memory key store and sign proofs with it. Scripted random bytes and fixed clocks make results
 * repeatable, while the tests for fresh values fall back on the system's random source.
 */
#include "relay/crypto.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/test_bytes.hpp"
#include "platform/keychain/memory_backend.hpp"

namespace quorvel::relay {
namespace {

using base::ErrorKind;
using base::crypto::to_hex;
using base::test::unhex;

// A device made from RFC 8032 TEST 1's seed and RFC 9180 A.2.1's receiver ikm.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kIkmRHex = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
// Two halves of 43 characters with the dot at index 43. The encryption half is the clamped key,
// not the raw one derived from the key material.
constexpr std::string_view kKeyText =
    "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A.gFeZHu-PHxrxj0qUkdFqHOMz9pXU24442nWXXER44Hs";

// Hands out scripted bytes, then fails.
RandomSource scripted_random(std::vector<std::vector<std::uint8_t>> chunks) {
  // The queue is shared because std::function copies its target, and each copy must go on where
  // the last one stopped.
  auto queue = std::make_shared<std::deque<std::vector<std::uint8_t>>>(chunks.begin(), chunks.end());
  return [queue](std::span<std::uint8_t> out) {
    // A request of the wrong size fails too and leaves the chunk in place, so a change in how many
    // bytes the code draws shows up as a failure.
    if (queue->empty() || queue->front().size() != out.size()) return false;
    std::copy(queue->front().begin(), queue->front().end(), out.begin());
    queue->pop_front();
    return true;
  };
}

// Every reading gives the same moment, a whole number of seconds after 1970.
RealtimeClock fixed_clock(std::int64_t seconds) {
  return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

TEST(DeviceIdentity, NewKeyTextDerivesAndClampsTheEncryptionKey) {
  // The chunks are in the order the code draws them: signing seed first, then key material.
  const auto text = new_device_key_text(scripted_random({unhex(kSeedHex), unhex(kIkmRHex)}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text(), kKeyText);

  const auto keys = parse_device_keys(text->text());
  ASSERT_TRUE(keys.has_value());
  // RFC 9180's skRm with the last byte clamped (fb -> 7b); the public key is the RFC's pkRm.
  EXPECT_EQ(to_hex(keys->hpke_private_key.span()),
            "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e07b");
  EXPECT_EQ(base::base64url_encode(keys->hpke_public_key), "QxDul9iMwfCIpVdsd6sM9cOseX89lROcbIS1QpxZZio");
  EXPECT_EQ(base::base64url_encode(keys->signing_public_key), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");

  // With only the seed scripted, the second draw finds the queue empty. This covers a failure
  // halfway through.
  const auto no_random = new_device_key_text(scripted_random({unhex(kSeedHex)}));
  ASSERT_FALSE(no_random.has_value());
  EXPECT_EQ(no_random.error(), base::engine_error_new(ErrorKind::Unavailable, "no random bytes"));
}

TEST(DeviceIdentity, ParseDeviceKeysErrorsInOrder) {
  // Cuts the key text around its dot, so each case can damage one half and keep the other good.
  const std::string signing(kKeyText.substr(0, 43));
  const std::string encryption(kKeyText.substr(44));
  // These are valid base64url of the wrong length. They pass the decoder and reach the length
  // checks, one byte below and one above 32.
  const std::string b31 = base::base64url_encode(std::vector<std::uint8_t>(31, 7));
  const std::string b33 = base::base64url_encode(std::vector<std::uint8_t>(33, 7));
  struct Case {
    std::string text;
    const char* message;
  };
  // Each text has to give exactly its message, which fixes the order of the checks: the dot, the
  // decoding of both halves, the signing length, the encryption length. An empty encryption half
  // decodes to zero bytes and so fails on length.
  const Case cases[] = {
      {signing + encryption, "the stored device key is malformed"},
      {signing + "." + encryption + ".x", "a frame field is not base64url"},
      {signing + "=." + encryption, "a frame field is not base64url"},
      {signing + "." + encryption + "=", "a frame field is not base64url"},
      // A bad encryption half is reported before a short signing half is looked at.
      {b31 + "." + encryption + "!", "a frame field is not base64url"},
      {b31 + "." + encryption, "the stored signing key is malformed"},
      {b33 + "." + encryption, "the stored signing key is malformed"},
      {signing + "." + b31, "the stored encryption key is malformed"},
      {signing + "." + b33, "the stored encryption key is malformed"},
      {signing + ".", "the stored encryption key is malformed"},
  };
  for (const auto& c : cases) {
    const auto keys = parse_device_keys(c.text);
    ASSERT_FALSE(keys.has_value()) << c.text;
    EXPECT_EQ(keys.error(), base::engine_error_new(ErrorKind::Protocol, c.message)) << c.text;
  }
}

TEST(DeviceIdentity, StoredDeviceTextRoundTripsAndRefusesBadTexts) {
  const auto text = stored_device_text("dev-1", 1700000000, kKeyText);
  ASSERT_TRUE(text.has_value());
  // Five characters of id, ten digits of time, and 89 for the 87-character key text with the two
  // dots before it: 104 in all.
  EXPECT_EQ(text->size(), 5 + 10 + 89);
  // Parsing consumes its argument, so it gets a clone.
  const auto device = parse_stored_device(text->clone());
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->device_id, "dev-1");
  EXPECT_EQ(device->paired_at, 1700000000u);
  EXPECT_EQ(base::base64url_encode(device->keys.hpke_public_key), "QxDul9iMwfCIpVdsd6sM9cOseX89lROcbIS1QpxZZio");
  EXPECT_FALSE(stored_device_text("a.b", 1, kKeyText).has_value());

  const std::string keys(kKeyText);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> paired_at;  // nothing: reads as no device
    const char* id = "";
  };
  // The first three rows are accepted: an empty id, one leading plus, and the largest 64-bit
  // value. The next is one higher and overflows. The others break the number, leave out a dot or
  // damage the key text, and each has to read as no device.
  const Case cases[] = {
      {"." + std::string("5.") + keys, 5, ""},
      {"d.+5." + keys, 5, "d"},
      {"d.18446744073709551615." + keys, 18446744073709551615u, "d"},
      {"d.18446744073709551616." + keys, std::nullopt},
      {"d.-0." + keys, std::nullopt},
      {"d.+." + keys, std::nullopt},
      {"d.++5." + keys, std::nullopt},
      {"d.." + keys, std::nullopt},
      {"d.5a." + keys, std::nullopt},
      {"d. 5." + keys, std::nullopt},
      {"d.5", std::nullopt},
      {"no dots at all", std::nullopt},
      {"d.5." + keys + ".x", std::nullopt},
      {"d.5." + keys + "=", std::nullopt},
      {"d.5." + keys.substr(0, 43), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = parse_stored_device(base::SecretBytes(std::string_view(c.text)));
    EXPECT_EQ(read.has_value(), c.paired_at.has_value()) << c.text;
    // The check above does not stop the test on a mismatch, so both sides are tested again before
    // they are dereferenced.
    if (read && c.paired_at) {
      EXPECT_EQ(read->paired_at, *c.paired_at);
      EXPECT_EQ(read->device_id, c.id);
    }
  }
}

TEST(DeviceIdentity, ReadStoredDeviceFromTheKeyStore) {
  auto backend = std::make_shared<platform::keychain::MemoryBackend>();
  const providers::KeyStore store(backend, "test.relay");
  // Nothing has been saved yet, so a missing item reads as no device.
  EXPECT_FALSE(read_stored_device(store).has_value());

  const auto text = stored_device_text("dev-9", 42, kKeyText);
  ASSERT_TRUE(text && store.save(providers::kDeviceAccount, *text));
  const auto device = read_stored_device(store);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->device_id, "dev-9");
  EXPECT_EQ(device->paired_at, 42u);

  // The good item is still in the store, so only the load error can account for the missing
  // device.
  platform::keychain::MemoryBackend::Faults faults;
  faults.load = platform::keychain::Failure::StoreUnavailable;
  backend->set_faults(faults);
  EXPECT_FALSE(read_stored_device(store).has_value()) << "a load error reads as no device";
  // Faults are cleared so that the last check fails on its text, which has one dot where two are
  // needed, and not on loading.
  backend->set_faults({});
  ASSERT_TRUE(store.save(providers::kDeviceAccount, base::SecretBytes(std::string_view("dev.5"))));
  EXPECT_FALSE(read_stored_device(store).has_value());
}

TEST(DeviceIdentity, DecodeFrameFieldIsStrict) {
  // The two characters special to base64url, 62 and 63, followed by 60 make the bits 11111011
  // 11111111 and two spare zeros, which are the bytes fb ff.
  EXPECT_EQ(decode_frame_field("-_8")->text(), "\xfb\xff");
  EXPECT_EQ(decode_frame_field("")->size(), 0u);
  // "Zh" has the bits 0001 left over after its one byte, where "Zg" would leave zeros. A lone "Z"
  // carries six bits, too few for a byte. Padding and blanks are refused as well.
  for (const char* bad : {"Zh", "Z", "Zg==", "Zg=", "+", "/", "Zg "}) {
    const auto decoded = decode_frame_field(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error(), base::engine_error_new(ErrorKind::Protocol, "a frame field is not base64url"));
  }
}

TEST(DeviceIdentity, UnixSecondsOrZero) {
  using std::chrono::system_clock;
  // Part seconds are dropped, not rounded up.
  EXPECT_EQ(unix_seconds_or_zero(system_clock::time_point(std::chrono::milliseconds(1999))), 1u);
  EXPECT_EQ(unix_seconds_or_zero(system_clock::time_point(std::chrono::milliseconds(-1))), 0u);
  EXPECT_EQ(unix_seconds_or_zero(system_clock::time_point(std::chrono::seconds(-100))), 0u);
}

TEST(DpopProof, MatchesTheGoldenProof) {
  const auto keys = parse_device_keys(kKeyText);
  ASSERT_TRUE(keys.has_value());
  // Ed25519 signatures are deterministic, so with the clock and the nonce fixed the whole proof
  // can be compared as text. The 32 zero bytes appear as 43 letters "A" before the claims are
  // encoded.
  const auto proof = build_dpop_proof(*keys, "GET", "https://chat.example/desktop/relay",
                                      fixed_clock(1700000000),
                                      scripted_random({std::vector<std::uint8_t>(32, 0)}));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(*proof,
            "eyJhbGciOiJFZERTQSIsImp3ayI6eyJjcnYiOiJFZDI1NTE5Iiwia3R5IjoiT0tQIiwieCI6IjExcVlBWUt4Q3"
            "JmVlNfN1R5V1FIT2c3aGN2UGFwaU1scndJYWFQY0hVUm8ifSwidHlwIjoiZHBvcCtqd3QifQ."
            "eyJodG0iOiJHRVQiLCJodHUiOiJodHRwczovL2NoYXQuZXhhbXBsZS9kZXNrdG9wL3JlbGF5IiwiaWF0IjoxNz"
            "AwMDAwMDAwLCJqdGkiOiJBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBIn0."
            "x4_4l-6qQg-x-286atunybZsa_S_bGE-fzFsCqJbSFz0z9s77SL43EJ6lLGtM9UtQ0ewxLrceKdovbIShn5JDQ");
}

TEST(DpopProof, FreshJtiAndClockErrors) {
  const auto keys = parse_device_keys(kKeyText);
  ASSERT_TRUE(keys.has_value());
  // The same second, request and key, but with the system's random bytes, so only the nonce can
  // make the two proofs differ.
  const auto a = build_dpop_proof(*keys, "POST", "https://chat.example/desktop/pairings", fixed_clock(5));
  const auto b = build_dpop_proof(*keys, "POST", "https://chat.example/desktop/pairings", fixed_clock(5));
  ASSERT_TRUE(a && b);
  const auto header_end = a->find('.');
  // The header depends on the key alone, so it has to be identical in both.
  EXPECT_EQ(a->substr(0, header_end), b->substr(0, header_end));
  EXPECT_NE(*a, *b);
  // A 64-byte signature takes 86 characters without padding.
  EXPECT_EQ(a->size() - a->rfind('.') - 1, 86u);

  // One nanosecond before 1970 is the closest failing reading. Cut down to whole seconds towards
  // zero it would pass as 0.
  const auto before_1970 = build_dpop_proof(*keys, "GET", "https://x/", [] {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
  });
  ASSERT_FALSE(before_1970.has_value());
  EXPECT_EQ(before_1970.error(), base::engine_error_new(ErrorKind::Protocol, "the clock is before 1970"));

  // The clock is good here, so the error has to come from the empty random source.
  const auto no_random = build_dpop_proof(*keys, "GET", "https://x/", fixed_clock(5), scripted_random({}));
  ASSERT_FALSE(no_random.has_value());
  EXPECT_EQ(no_random.error(), base::engine_error_new(ErrorKind::Unavailable, "no random bytes"));
}

}  // namespace
}  // namespace quorvel::relay
