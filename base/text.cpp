#include "base/text.hpp"

#include <cstring>

#include <unicode/casemap.h>

#include <array>
#include <cstdint>

namespace quorvel::base {
namespace {

// What a lead byte promises: how many continuation bytes follow, and the allowed range of the
// first of them (narrower after E0, ED, F0 and F4, which rules out overlongs, surrogates and
// values above U+10FFFF). need == 0 for ASCII; -1 for a byte that can never start a sequence.
struct Lead {
  int need;
  unsigned char lo;
  unsigned char hi;
};

Lead lead_of(unsigned char b0) noexcept {
  if (b0 < 0x80) return {0, 0x80, 0xBF};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {1, 0x80, 0xBF};
  using B = unsigned char;
  if (b0 >= 0xE0 && b0 <= 0xEF) return {2, B(b0 == 0xE0 ? 0xA0 : 0x80), B(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {3, B(b0 == 0xF0 ? 0x90 : 0x80), B(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {-1, 0, 0};
}

// How many bytes after the lead at `i` continue its sequence correctly (at most lead.need).
std::size_t continuation_run(std::string_view s, std::size_t i, const Lead& lead) noexcept {
  std::size_t k = 1;
  for (; static_cast<int>(k) <= lead.need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lead.lo : 0x80;
    const unsigned char h = (k == 1) ? lead.hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k - 1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are ill-formed.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) noexcept {
  const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
  if (lead.need < 0) return 0;
  const auto need = static_cast<std::size_t>(lead.need);
  return continuation_run(s, i, lead) == need ? need + 1 : 0;
}

// Length of the maximal ill-formed subpart at `i` (at least 1): the longest prefix of a
// possibly valid sequence, as the Unicode "substitution of maximal subparts" practice counts.
std::size_t maximal_subpart_length(std::string_view s, std::size_t i) noexcept {
  const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
  if (lead.need < 0) return 1;
  return continuation_run(s, i, lead) + 1;
}

// The code point of a sequence already known to be valid and `n` bytes long.
char32_t decode_valid(std::string_view s, std::size_t i, std::size_t n) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0;
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  const auto b = static_cast<unsigned char>(text[i++]);
  if (b < 0x80) return b;
  const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t cp = b & (0x3F >> extra);
  for (int k = 0; k < extra && i < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  return cp;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid bytes are copied a run at a time: provider output is read through this line by line.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (const std::size_t n = valid_sequence_length(bytes, i); n != 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(run, i - run)).append("\xEF\xBF\xBD");
    i += maximal_subpart_length(bytes, i);
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string cut_at_char_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t index = limit;
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  text.resize(index);
  return text;
}

std::string to_lower_unicode(std::string_view text) {
  std::string repaired;
  std::string_view input = text;
  if (!is_valid_utf8(text)) {
    repaired = decode_utf8_lossy(text);
    input = repaired;
  }
  bool ascii = true;
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return to_lower_ascii(input);

  // Root locale: the default, language-independent full mapping (U+0130 becomes "i̇").
  std::string out(input.size() * 3 + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = icu::CaseMap::utf8ToLower(
        "", 0, input.data(), static_cast<int32_t>(input.size()), out.data(),
        static_cast<int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(input);  // cannot happen for valid UTF-8
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // Forward: decode valid sequences one at a time.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = valid_sequence_length(text, begin);
    if (n == 0) break;
    if (!is_white_space(decode_valid(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last sequence: step back over at most 3 continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = valid_sequence_length(text, start);
    if (n != end - start) break;
    if (!is_white_space(decode_valid(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t rarest_byte(std::string_view needle) noexcept {
  // The most common bytes of text and code first; bytes not listed count as the rarest.
  constexpr std::string_view kCommonFirst =
      " etaoinsrhldcu\nmfpgwybv,.k_()=;:-/\"'{}x0123456789jqzETAOINSRHLDCUMFPGWYBVKXJQZ";
  const auto frequency = [&](char c) {
    const std::size_t at = kCommonFirst.find(c);
    return at == std::string_view::npos ? std::size_t{0} : kCommonFirst.size() - at;
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    if (frequency(needle[i]) < frequency(needle[best])) best = i;
  }
  return best;
}

std::size_t find_by_rare_byte(std::string_view haystack, std::string_view needle, std::size_t rare,
                              std::size_t from) noexcept {
  const char wanted = needle[rare];
  for (std::size_t at = from + rare; at < haystack.size();) {
    const void* hit = std::memchr(haystack.data() + at, wanted, haystack.size() - at);
    if (hit == nullptr) return std::string_view::npos;
    const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
    const std::size_t start = pos - rare;
    if (start + needle.size() <= haystack.size() && haystack.compare(start, needle.size(), needle) == 0) return start;
    at = pos + 1;
  }
  return std::string_view::npos;
}

}  // namespace quorvel::base
