// Text kit: UTF-8 checks and repair, case mapping, trimming, boundary-safe cuts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::base {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The code point that starts at byte `i` of valid UTF-8 text; `i` moves past it.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence:
// steps back over continuation bytes from the limit.
[[nodiscard]] std::string cut_at_char_boundary(std::string text, std::size_t limit);

// Full Unicode lower-case mapping of UTF-8 text (context-free default mapping). Invalid
// sequences are repaired to U+FFFD first.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

// A-Z to a-z; every other byte unchanged.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

// a-z to A-Z; every other byte unchanged.
[[nodiscard]] std::string to_upper_ascii(std::string_view text);

// True when UTF-8 text holds a control character: below U+0020, DEL, or U+0080 to U+009F.
[[nodiscard]] bool has_control_character(std::string_view text) noexcept;

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 at an edge is not white space and stops the trim.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Byte search for needles that often come back to the same file: memchr for the needle's least
// common byte, then a comparison around it.
// The position in `needle` (not empty) of the byte that text and code hold least often, roughly.
[[nodiscard]] std::size_t rarest_byte(std::string_view needle) noexcept;
// The first place at or after `from` where `needle` appears in `haystack`, or npos; `rare` is
// `rarest_byte(needle)`.
[[nodiscard]] std::size_t find_by_rare_byte(std::string_view haystack, std::string_view needle, std::size_t rare,
                                            std::size_t from = 0) noexcept;

}  // namespace quorvel::base
