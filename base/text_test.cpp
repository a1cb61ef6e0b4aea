/*
 * Pins down the text helpers with byte-exact cases, mostly at the edges where a sequence is cut,
 * ill-formed or only looks like white space. Non-ASCII input is written as hex escapes, and a
 * literal is split in two where the next letter would be read as another hex digit.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  // The Unicode standard's example: each maximal subpart becomes one U+FFFD.
  EXPECT_EQ(decode_utf8_lossy("a\xF1\x80\x80\xE1\x80\xC2" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // A0 may not follow ED, so ED is a subpart by itself; A0 and 80 cannot start a sequence, which
  // makes three replacements.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(to_lower_unicode("Hello \xC3\x9C\xC3\x84"), "hello \xC3\xBC\xC3\xA4");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");  // full mapping of U+0130
  EXPECT_EQ(to_lower_ascii("ABC\xC3\x9C"), "abc\xC3\x9C");
  EXPECT_EQ(to_upper_ascii("gIt_token"), "GIT_TOKEN");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\xE3\x80\x80x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // The forward pass stops at once at FF; the backward pass drops the space, then stops there too.
  EXPECT_EQ(trim_unicode_whitespace("\xFF "), "\xFF");
}

TEST(Text, ControlCharacters) {
  for (const char* text : {"a\tb", "\x7F", "x\xC2\x85", "\xC2\x9F", "\x1B[0m"}) EXPECT_TRUE(has_control_character(text)) << text;
  for (const char* text : {"", "plain text", "\xC2\xA0", "\xC2\xA9", "\xE2\x80\x8B", "~$"}) EXPECT_FALSE(has_control_character(text)) << text;
}

TEST(Text, FindByRareByte) {
  EXPECT_EQ(rarest_byte("the query"), 4U);  // "q"
  EXPECT_EQ(rarest_byte("PRIVATE KEY"), 8U);  // "K"
  // Neither byte is in the frequency table, so they tie and the first position wins.
  EXPECT_EQ(rarest_byte("\xD0\xBF"), 0U);
  const std::string_view text = "a qua, the quark, the query";
  // The "q" of "quark" at 11 is a false hit. The match starts at 18, so a search from 19 finds
  // nothing.
  for (std::size_t from : {0U, 5U, 11U, 12U, 19U}) {
    EXPECT_EQ(find_by_rare_byte(text, "the query", rarest_byte("the query"), from), text.find("the query", from)) << from;
  }
  EXPECT_EQ(find_by_rare_byte(text, "quark", 0, 0), 11U);
  EXPECT_EQ(find_by_rare_byte(text, "queryx", 5, 0), std::string_view::npos);  // would run past the end
  EXPECT_EQ(find_by_rare_byte("", "q", 0, 0), std::string_view::npos);
}

TEST(Text, CutAtCharBoundary) {
  // Index 3 holds the continuation byte A9, so the cut steps back to 2.
  EXPECT_EQ(cut_at_char_boundary("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(cut_at_char_boundary("\xC3\xA9", 1), "");
}

}  // namespace
}  // namespace quorvel::base
