#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::base {
namespace {

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

Bytes all_bytes() {
  Bytes bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

// RFC 4648 section 10.
const std::vector<std::pair<std::string, std::string>> kRfcVectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothAlphabets) {
  for (const auto& [plain, padded] : kRfcVectors) {
    EXPECT_EQ(base64_encode(plain), padded);
    ASSERT_TRUE(base64_decode(padded)) << padded;
    EXPECT_EQ(text(*base64_decode(padded)), plain);

    std::string unpadded = padded.substr(0, padded.find('='));
    EXPECT_EQ(base64url_encode(plain), unpadded);
    ASSERT_TRUE(base64url_decode(unpadded)) << unpadded;
    EXPECT_EQ(text(*base64url_decode(unpadded)), plain);
    ASSERT_TRUE(base64url_decode_secret(unpadded)) << unpadded;
    EXPECT_EQ(base64url_decode_secret(unpadded)->text(), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const Bytes bytes{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  const Bytes all = all_bytes();
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
  EXPECT_EQ(base64url_decode_secret(base64url_encode(all))->text(), text(all));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, UrlDecoderRefusesEverythingNonCanonical) {
  for (const char* bad : {
           "Zg==",    // padding
           "Zg=",     // padding
           "Zm9v=",   // padding after a full group
           "Z",       // length 1 mod 4
           "Zm9vY",   // length 1 mod 4
           "Zh",      // unused bits set ("Zg" is canonical)
           "Zm9",     // unused bits set ("Zm8" is canonical)
           "+/",      // standard alphabet
           "Zm 9v",   // white space
           "Zm9v\n",  // trailing newline
           "Zm9vYmFyZm9vYmFy!A",  // a bad character after bytes were decoded
       }) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
    EXPECT_FALSE(base64url_decode_secret(bad)) << bad;
  }
  EXPECT_FALSE(base64url_decode(std::string("Zm\0v", 4)));
  EXPECT_FALSE(base64url_decode("Zm\xC3\xA9"));
  EXPECT_FALSE(base64url_decode_secret("Zm\xC3\xA9"));
}

TEST(Base64, StandardDecoderRefusesEverythingNonCanonical) {
  for (const char* bad : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zg===",     // padding long
           "Z===",      // three padding characters
           "====",      // padding only
           "Zm=v",      // padding inside
           "Zg==Zm9v",  // padding in the middle
           "Zh==",      // unused bits set
           "Zm9=",      // unused bits set
           "-_-_",      // URL alphabet
           "Zm9v\n",    // white space
           " Zm9v",
       }) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Z85, ReferenceVectorAndRoundTrip) {
  const Bytes hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  EXPECT_EQ(z85_decode("HelloWorld"), hello);

  const Bytes all = all_bytes();
  const auto encoded = z85_encode(all);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), 320U);
  EXPECT_EQ(z85_decode(*encoded), all);
  EXPECT_EQ(z85_encode(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "%nSc0");
  EXPECT_EQ(z85_encode(Bytes{}), "");
}

TEST(Z85, Refusals) {
  EXPECT_FALSE(z85_encode(Bytes{1, 2, 3}));  // not a multiple of 4
  EXPECT_FALSE(z85_decode("Hello1"));        // not a multiple of 5
  EXPECT_FALSE(z85_decode("Hel~o"));         // outside the alphabet
  EXPECT_FALSE(z85_decode("Hel\"o"));
  EXPECT_FALSE(z85_decode("%nSc1"));  // 2^32, one above the largest group
  EXPECT_FALSE(z85_decode("#####"));  // 85^5 - 1
}

}  // namespace
}  // namespace quorvel::base
