/*
 * Parses an absolute URL into its components and writes it back in one normal form. The input is
 * checked as UTF-8, trimmed and freed of tabs and line breaks, then a state machine walks it byte
 * by byte and fills the Url's fields directly. Host text goes to a separate parser that settles on
 * IPv6, opaque, IPv4 or domain. Path segments are collected apart and joined when the run ends.
 * The pathname and query setters run the same machine from a later state on a Url that already has
 * its scheme, and serialize() must follow each run to rebuild href_.
 */
#include "base/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/text.hpp"

namespace quorvel::base {
namespace {

// ---- code point classes (the input is UTF-8, so every decision is made on ASCII bytes) ----

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs is_hex(c) to hold. For 'B', lower gives 'b' and 'b' - 'a' + 10 is 11.
constexpr unsigned hex_value(char c) noexcept {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(lower(c) - 'a' + 10);
}

using ByteSet = std::array<bool, 256>;

// The C0 control percent-encode set: C0 controls and everything above U+007E (every byte of a
// multi-byte UTF-8 sequence is >= 0x80, so byte-wise encoding equals UTF-8 percent-encoding).
constexpr ByteSet c0_control_set() {
  ByteSet set{};
  for (std::size_t b = 0; b < 256; ++b) set[b] = b < 0x20 || b > 0x7E;
  return set;
}
// Takes the set by value and returns the enlarged copy, so one set can be built on another at
// compile time. The cast is needed because a plain char may be negative and would index outside
// the array.
constexpr ByteSet with(ByteSet set, std::string_view extra) {
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// "%" is in none of the sets from here to kUserinfoSet, so an escape already in the input, such as
// "%41", passes through and is not encoded twice.
constexpr ByteSet kC0ControlSet = c0_control_set();
constexpr ByteSet kFragmentSet = with(kC0ControlSet, " \"<>`");
constexpr ByteSet kQuerySet = with(kC0ControlSet, " \"#<>");
// A special scheme also encodes the apostrophe: the query "a'b" becomes "a%27b" for http and stays
// as it is for other schemes.
constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr ByteSet kPathSet = with(kQuerySet, "?`{}");
constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

constexpr char kForbiddenHostChars[] = "\0\t\n\r #/:<>?@[\\]^|";
// The characters start with NUL, so a view made from the bare array would be empty. The explicit
// length keeps NUL in the set and leaves out only the literal's own terminator.
constexpr ByteSet kForbiddenHost = with(ByteSet{}, std::string_view(kForbiddenHostChars, sizeof kForbiddenHostChars - 1));
// parse_host decodes escapes before it uses this set, so a "%" met then is one that decoding left
// alone, as in "%zz", or produced, as from "%25". Both are refused.
constexpr ByteSet forbidden_domain_set() {
  ByteSet set = with(kForbiddenHost, "%\x7F");
  for (std::size_t b = 0; b < 0x20; ++b) set[b] = true;
  return set;
}
constexpr ByteSet kForbiddenDomain = forbidden_domain_set();

// A byte in the set becomes "%" and two upper-case hex digits: a space, 0x20, gives "%20".
void percent_encode_into(std::string& out, char c, const ByteSet& set) {
  const auto b = static_cast<unsigned char>(c);
  if (!set[b]) {
    out.push_back(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits behind it is copied as it is, so decoding cannot fail: "%41"
    // gives "A" and "%4G" stays. The result may hold NUL or ill-formed UTF-8, which the caller has
    // to deal with.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Compares exact text, so the scheme must be in lower case, as scheme_state stores it. The answer
// decides whether "\" counts as a slash and whether a host is read as a domain or kept opaque.
bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Path bytes keep their escapes, so a dot may still be spelled "%2e" or "%2E" here. Counting it as
// a dot makes "/a/%2e%2E/b" come out as "/b".
bool is_single_dot(std::string_view s) noexcept {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
bool is_double_dot(std::string_view s) noexcept {
  if (s == "..") return true;
  if (s.size() == 4) return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// Takes "|" as well as ":"; path_state rewrites it to ":" when it stores the letter as the first
// segment of a file URL.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// ---- IPv4 ----

// One part of an IPv4 host: decimal, octal after a leading "0", hex after "0x". Values are
// capped just above 2^32, which is enough to refuse anything too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is refused, as in the middle of "1..2". "0x" alone is accepted as 0, since the
  // prefix is removed before digits are read, while "08" fails because 8 is not an octal digit.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The cap is applied after each digit, so the value is at most 2^33 before the next step, and
    // 16 times that plus 15 fits easily in 64 bits however long the part is.
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

// Gives at least one part: "" yields one empty part and "a." yields "a" and "". The callers rely
// on this when they use back(). The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, then the last
// part alone counts: "1.2.com" stays a domain, but "a.1" goes on to parse_ipv4 and is refused
// there.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
  }
  // The last number fills the bytes that the earlier ones leave, 5 - n of them for n parts. For
  // "127.1" the shift is 24, 1 is below 2^24, and the address becomes (127 << 24) + 1, that is
  // 127.0.0.1. A single part gives a shift of 32, so the limit must be computed in 64 bits.
  const std::size_t shift = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << shift)) return std::unexpected(UrlError::InvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // Index of the next 16-bit group to write. A "::" takes one group, left at zero, and compress is
  // the index just after it; compress already being set is how a second "::" is noticed.
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto fail = [] { return std::unexpected(UrlError::InvalidIpv6); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (in[p] == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hex are really the first decimal part of an embedded IPv4 address,
      // so step back and read them again. That address fills two groups, so it can start no later
      // than group 6.
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (p < in.size()) {
        if (numbers_seen > 0) {
          if (in[p] != '.' || numbers_seen >= 4) return fail();
          ++p;
        }
        if (!is_digit(at(p))) return fail();
        std::optional<unsigned> v4;
        while (p < in.size() && is_digit(in[p])) {
          const auto digit = static_cast<unsigned>(in[p] - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return fail();  // no leading zeros
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return fail();
          ++p;
        }
        // Two decimal parts share one group: for "192.168" it holds 192 first, then 192 * 256 +
        // 168 = 49320, which is 0xC0A8. The index moves on after the second and fourth parts.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. In "1::" the second colon is still
      // left for the top of the loop, which records the compression.
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The groups behind "::" were written right after it and now move to the end, last one first.
    // For "1::2" piece is 3 and compress is 2, so one swap takes group 2 to index 7 and leaves
    // zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting at 1 makes a lone zero group too short to win, and the strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The group before has already written its own ":", so one more completes the pair; both are
      // needed only at index 0. The groups 1,0,0,0,0,0,0,2 give "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zero digits are skipped, but the last digit is written regardless, so a zero group
      // outside the compressed run prints as "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domain to ASCII ----

struct Idn2Free {
  void operator()(char* p) const noexcept { idn2_free(p); }
};

// UTS 46 ToASCII of one label that is not plain ASCII, or of an ASCII "xn--" label to check its
// punycode. libidn2 also applies IDNA2008 rules the web does not (hyphen placement, a few
// symbols), so it refuses some labels browsers accept; refusing is the safe side.
std::optional<std::string> label_to_ascii(const std::string& label) {
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // libidn2 allocates the result, so it is handed to an owner before the status is tested; both
  // returns then release it with the library's own function.
  std::unique_ptr<char, Idn2Free> out(raw);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out.get());
}

// Label separators UTS 46 maps to ".": full stop, ideographic, full-width and half-width ideographic.
std::size_t dot_length_at(std::string_view s, std::size_t i) noexcept {
  if (s[i] == '.') return 1;
  const std::string_view rest = s.substr(i);
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.starts_with(dot)) return dot.size();
  }
  return 0;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The common case: ASCII with no punycode label to check.
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // The search finds "xn--" anywhere, not just at the start of a label. A hit inside one, as in
    // "axn--b", merely takes the longer way below, which copies that label in lower case.
    std::string lowered = to_lower_ascii(domain);
    if (lowered.find("xn--") == std::string::npos) return lowered;
  }
  std::string out;
  out.reserve(domain.size());
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t dot = 0;
    while (i < domain.size() && (dot = dot_length_at(domain, i)) == 0) ++i;
    const std::string_view label = domain.substr(start, i - start);
    const bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string piece;
    if (ascii) {
      piece = to_lower_ascii(label);
      // An ASCII punycode label is converted only to learn whether it is valid; the lower-case
      // input is what goes into the result.
      if (piece.starts_with("xn--") && !label_to_ascii(piece)) return std::nullopt;
    } else {
      auto converted = label_to_ascii(std::string(label));
      if (!converted) return std::nullopt;
      piece = std::move(*converted);
    }
    out += piece;
    // A separator at the very end causes one more round with an empty label, so the trailing dot
    // is kept.
    if (i >= domain.size()) break;
    out.push_back('.');
    i += dot;
    start = i;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The kind tells which fields count: text is the serialized host, while ipv4 and ipv6 hold numbers
// for their own kinds and zeros otherwise.
struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// The order of the cases matters. Brackets mean IPv6 under any scheme; an opaque host is then only
// checked and encoded; what remains is decoded, mapped to ASCII and tested for IPv4. So "%41b"
// stays as written when opaque and becomes "ab" in an http URL.
std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(UrlError::InvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(*address), 0, *address};
  }
  if (opaque) {
    if (input.empty()) return ParsedHost{HostKind::Empty, {}, 0, {}};
    std::string text;
    for (char c : input) {
      if (kForbiddenHost[static_cast<unsigned char>(c)]) return std::unexpected(UrlError::InvalidHost);
      percent_encode_into(text, c, kC0ControlSet);
    }
    return ParsedHost{HostKind::Opaque, std::move(text), 0, {}};
  }
  // Without "%" the input is the domain, and it is valid UTF-8 already.
  const std::string domain =
      input.find('%') == std::string_view::npos ? std::string(input) : decode_utf8_lossy(percent_decode(input));
  // IDNA keeps ASCII as it is (but for case), so a forbidden ASCII code point fails here already;
  // it also keeps a decoded NUL from cutting the C string libidn2 is given.
  for (char c : domain) {
    if (kForbiddenDomain[static_cast<unsigned char>(c)]) return std::unexpected(UrlError::InvalidHost);
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(UrlError::InvalidHost);
  for (char c : *ascii) {
    // Mapping can turn a non-ASCII character into ASCII ones that a domain may not hold, so the
    // result is tested again.
    if (kForbiddenDomain[static_cast<unsigned char>(c)]) return std::unexpected(UrlError::InvalidHost);
  }
  // The test runs on the decoded and mapped text, so escaped digits count too: "%31.1" becomes
  // "1.1" and then the address 1.0.0.1.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(*address), *address, {}};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii), 0, {}};
}

// These characters are dropped wherever they stand, so a scheme split by a line break still reads
// as one word.
std::string remove_tabs_and_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

// The basic URL parser's state machine, for absolute URLs and for the pathname and search setters.
class UrlParser {
 public:
  // Each step handles the byte at p_ and may pick the next state. A state that meets a byte meant
  // for its successor moves p_ back by one, because run() moves it on after each step.
  enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  UrlParser(Url& url, std::string input, std::optional<State> state_override)
      : url_(url), in_(std::move(input)), override_(state_override),
        state_(state_override.value_or(State::SchemeStart)) {}

  std::expected<void, UrlError> run() {
    // Taken from the Url here because the setters start behind the scheme states and would
    // otherwise leave both flags false.
    special_ = is_special_scheme(url_.scheme_);
    file_ = url_.scheme_ == "file";
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    // The loop goes one step past the last byte, so the states see the end of input and can flush
    // buffer_. The test for the end comes after the step: when Host steps back there, p_ falls
    // below n and PathStart still gets its turn.
    for (p_ = 0;; ++p_) {
      if (auto step = run_state(); !step) return step;
      if (p_ >= n) break;
    }
    finish_path();
    return {};
  }

 private:
  [[nodiscard]] bool at_eof() const noexcept { return p_ >= static_cast<std::ptrdiff_t>(in_.size()); }
  // NUL at the end; the input may hold NUL too, so tests that matter check `at_eof()` first.
  [[nodiscard]] char c() const noexcept { return at_eof() ? '\0' : in_[static_cast<std::size_t>(p_)]; }
  [[nodiscard]] std::string_view remaining() const noexcept {
    return at_eof() ? std::string_view{} : std::string_view(in_).substr(static_cast<std::size_t>(p_) + 1);
  }
  [[nodiscard]] bool is_slash() const noexcept { return !at_eof() && (c() == '/' || (special_ && c() == '\\')); }
  // EOF, "/", "\" for special URLs, "?" or "#": where an authority or a path segment ends.
  [[nodiscard]] bool at_component_end() const noexcept {
    return at_eof() || is_slash() || c() == '?' || c() == '#';
  }

  std::expected<void, UrlError> run_state() {
    switch (state_) {
      case State::SchemeStart:
        if (at_eof() || !is_alpha(c())) return std::unexpected(UrlError::MissingScheme);
        buffer_.push_back(lower(c()));
        state_ = State::Scheme;
        return {};
      case State::Scheme:
        return scheme_state();
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c() == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return {};
      case State::SpecialAuthorityIgnoreSlashes:
        if (at_eof() || (c() != '/' && c() != '\\')) {
          state_ = State::Authority;
          --p_;
        }
        return {};
      case State::PathOrAuthority:
        if (c() == '/' && !at_eof()) {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::Authority:
        return authority_state();
      case State::Host:
        return host_state();
      case State::Port:
        return port_state();
      case State::File:
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
        state_ = is_slash() ? State::FileSlash : State::Path;
        if (state_ == State::Path) --p_;
        return {};
      case State::FileSlash:
        if (is_slash()) {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};
      case State::FileHost:
        return file_host_state();
      case State::PathStart:
        path_start_state();
        return {};
      case State::Path:
        path_state();
        return {};
      case State::OpaquePath:
        if (!at_eof() && c() == '?') {
          url_.query_.emplace();
          state_ = State::Query;
        } else if (!at_eof() && c() == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (!at_eof()) {
          // An opaque path has no segments: its bytes go straight to path_, dots are not resolved,
          // and spaces stay as they are.
          percent_encode_into(url_.path_, c(), kC0ControlSet);
        }
        return {};
      case State::Query:
        if (!override_ && !at_eof() && c() == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (!at_eof()) {
          percent_encode_into(*url_.query_, c(), special_ ? kSpecialQuerySet : kQuerySet);
        }
        return {};
      case State::Fragment:
        if (!at_eof()) percent_encode_into(*url_.fragment_, c(), kFragmentSet);
        return {};
    }
    return {};
  }

  std::expected<void, UrlError> scheme_state() {
    if (!at_eof() && (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.')) {
      buffer_.push_back(lower(c()));
      return {};
    }
    if (at_eof() || c() != ':') return std::unexpected(UrlError::MissingScheme);
    url_.scheme_ = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is cleared before later states append to
    // it.
    buffer_.clear();
    special_ = is_special_scheme(url_.scheme_);
    file_ = url_.scheme_ == "file";
    if (file_) {
      state_ = State::File;
    } else if (special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return {};
  }

  std::expected<void, UrlError> authority_state() {
    if (!at_eof() && c() == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first ":" separates the username from the password; later ones go into the
        // password as "%3A".
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_into(password_token_seen_ ? url_.password_ : url_.username_, b, kUserinfoSet);
      }
      buffer_.clear();
      return {};
    }
    if (at_component_end()) {
      if (at_sign_seen_ && buffer_.empty()) return std::unexpected(UrlError::MissingHost);
      // Steps back over the buffered bytes and one more, since run() adds one, so that Host reads
      // again from the start of the host. This works only while buffer_ holds exactly one byte for
      // each input byte since the last "@". In "u@host/" p_ goes from 6 to 1, and Host starts at
      // 2.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    buffer_.push_back(c());
    return {};
  }

  std::expected<void, UrlError> host_state() {
    // Inside brackets a colon belongs to the IPv6 address, so "[::1]:80" is split at the last
    // colon.
    if (!at_eof() && c() == ':' && !inside_brackets_) {
      if (buffer_.empty()) return std::unexpected(UrlError::MissingHost);
      if (auto host = set_host(); !host) return host;
      state_ = State::Port;
      return {};
    }
    if (at_component_end()) {
      --p_;
      if (special_ && buffer_.empty()) return std::unexpected(UrlError::MissingHost);
      if (auto host = set_host(); !host) return host;
      state_ = State::PathStart;
      return {};
    }
    if (c() == '[') inside_brackets_ = true;
    if (c() == ']') inside_brackets_ = false;
    buffer_.push_back(c());
    return {};
  }

  // Changes the Url only after the host has parsed, and empties buffer_ because Port collects its
  // digits there.
  std::expected<void, UrlError> set_host() {
    auto host = parse_host(buffer_, !special_);
    if (!host) return std::unexpected(host.error());
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    url_.ipv4_ = host->ipv4;
    url_.ipv6_ = host->ipv6;
    buffer_.clear();
    return {};
  }

  std::expected<void, UrlError> port_state() {
    if (!at_eof() && is_digit(c())) {
      buffer_.push_back(c());
      return {};
    }
    if (!at_component_end()) return std::unexpected(UrlError::InvalidPort);
    if (!buffer_.empty()) {
      unsigned long port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<unsigned long>(d - '0');
        // Testing inside the loop keeps the number at 655359 or less however many digits follow.
        // Leading zeros do no harm: "00080" is 80.
        if (port > 65535) return std::unexpected(UrlError::InvalidPort);
      }
      const auto value = static_cast<std::uint16_t>(port);
      if (Url::default_port_for(url_.scheme_) == value) {
        url_.port_.reset();
      } else {
        url_.port_ = value;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return {};
  }

  std::expected<void, UrlError> file_host_state() {
    if (!at_component_end()) {
      buffer_.push_back(c());
      return {};
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://c:/x" is a path that starts with a drive letter, not a host.
      state_ = State::Path;
      return {};
    }
    if (buffer_.empty()) {
      url_.host_kind_ = HostKind::Empty;
      url_.host_.clear();
    } else {
      if (auto host = set_host(); !host) return host;
      if (url_.host_ == "localhost") {
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
      }
    }
    buffer_.clear();
    state_ = State::PathStart;
    return {};
  }

  void path_start_state() {
    if (special_) {
      state_ = State::Path;
      if (!is_slash()) --p_;
    } else if (!override_ && !at_eof() && c() == '?') {
      url_.query_.emplace();
      state_ = State::Query;
    } else if (!override_ && !at_eof() && c() == '#') {
      url_.fragment_.emplace();
      state_ = State::Fragment;
    } else if (!at_eof()) {
      state_ = State::Path;
      if (c() != '/') --p_;
    } else if (override_ && url_.host_kind_ == HostKind::None) {
      // Without a host, an emptied path must still become "/"; otherwise "a:" would read back as a
      // URL with an opaque path.
      segments_.emplace_back();
    }
  }

  void path_state() {
    const bool ends = at_eof() || is_slash() || (!override_ && (c() == '?' || c() == '#'));
    if (!ends) {
      percent_encode_into(buffer_, c(), kPathSet);
      return;
    }
    const bool slash = is_slash();
    if (is_double_dot(buffer_)) {
      shorten_path();
      // A dot segment at the very end leaves an empty segment so that the path keeps its closing
      // slash: "/a/.." gives "/" and "/a/." gives "/a/". When a slash follows, the next segment
      // provides for that itself.
      if (!slash) segments_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) segments_.emplace_back();
    } else {
      if (file_ && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      segments_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (!at_eof() && c() == '?' && !override_) {
      url_.query_.emplace();
      state_ = State::Query;
    } else if (!at_eof() && c() == '#' && !override_) {
      url_.fragment_.emplace();
      state_ = State::Fragment;
    }
  }

  void shorten_path() {
    if (file_ && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  void finish_path() {
    if (url_.opaque_path_) return;
    // path_ is built at the end because a later ".." may still remove a segment. A run that starts
    // at Query collects no segments, so it must leave the existing path alone.
    if (!override_ || *override_ == State::PathStart) {
      url_.path_.clear();
      for (const auto& segment : segments_) {
        url_.path_.push_back('/');
        url_.path_ += segment;
      }
    }
  }

  Url& url_;
  std::string in_;
  // Set only by the setters, where "?" and "#" do not start a new component. In a pathname they
  // become "%3F" and "%23"; in a query "#" is encoded and "?" stays.
  std::optional<State> override_;
  State state_;
  // Signed, because a state may step back from position 0 to -1 before run() adds one.
  std::ptrdiff_t p_ = 0;
  bool special_ = false;
  bool file_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  // Scratch text shared by the states from scheme to path, so a state that is done with it has to
  // leave it empty for the next.
  std::string buffer_;
  std::vector<std::string> segments_;

};

std::string_view url_error_text(UrlError error) noexcept {
  switch (error) {
    case UrlError::InvalidUtf8: return "the URL is not UTF-8";
    case UrlError::MissingScheme: return "the URL has no scheme";
    case UrlError::MissingHost: return "the URL has no host";
    case UrlError::InvalidHost: return "the URL's host is not valid";
    case UrlError::InvalidIpv4: return "the URL's IPv4 address is not valid";
    case UrlError::InvalidIpv6: return "the URL's IPv6 address is not valid";
    case UrlError::InvalidPort: return "the URL's port is not valid";
  }
  return "the URL is not valid";
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  if (!is_valid_utf8(input)) return std::unexpected(UrlError::InvalidUtf8);
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  Url url;
  UrlParser parser(url, remove_tabs_and_newlines(input), std::nullopt);
  // On an error the half-filled Url is dropped and the caller gets only the error. serialize()
  // comes after the run because it reads the finished fields.
  if (auto ran = parser.run(); !ran) return std::unexpected(ran.error());
  url.serialize();
  return url;
}

std::optional<std::uint16_t> Url::default_port_for(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

void Url::serialize() {
  href_ = scheme_;
  href_.push_back(':');
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (has_credentials()) {
      href_ += username_;
      // An empty password loses its colon too, so "u:@" is written as "u@".
      if (!password_.empty()) {
        href_.push_back(':');
        href_ += password_;
      }
      href_.push_back('@');
    }
    href_ += host();
  } else if (!opaque_path_ && path_.starts_with("//")) {
    href_ += "/.";  // keeps "//" at the start of a path from reading as an authority
  }
  href_ += path_;
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

std::string Url::host() const {
  std::string out = host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

std::optional<std::uint32_t> Url::ipv4() const noexcept {
  if (host_kind_ != HostKind::Ipv4) return std::nullopt;
  return ipv4_;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const noexcept {
  if (host_kind_ != HostKind::Ipv6) return std::nullopt;
  return ipv6_;
}

// An empty query reads here like a missing one, although href_ still shows its "?". hash() treats
// the fragment the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // A scheme without a default port, "file" among them, has the origin "null".
  if (!default_port_for(scheme_)) return "null";
  return scheme_ + "://" + host();
}

void Url::set_pathname(std::string_view text) {
  if (opaque_path_) return;
  // Ill-formed UTF-8 is repaired because this setter has no error to return. The text needs no
  // leading slash: "a b" becomes "/a%20b".
  UrlParser parser(*this, remove_tabs_and_newlines(decode_utf8_lossy(text)), UrlParser::State::PathStart);
  (void)parser.run();  // the path states cannot fail
  serialize();
}

void Url::set_query(std::optional<std::string_view> text) {
  if (!text) {
    query_.reset();
    // With neither query nor fragment behind it, a trailing space of an opaque path would be
    // trimmed when the href is parsed again.
    if (opaque_path_ && !fragment_) {
      while (path_.ends_with(' ')) path_.pop_back();
    }
  } else {
    // The Query state appends to *query_, so a query must exist before the run, and emplace also
    // clears the old text.
    query_.emplace();
    UrlParser parser(*this, remove_tabs_and_newlines(decode_utf8_lossy(*text)), UrlParser::State::Query);
    (void)parser.run();  // the query state cannot fail
  }
  serialize();
}

void Url::set_search(std::string_view text) {
  if (text.empty()) {
    set_query(std::nullopt);
  } else {
    if (text.starts_with('?')) text.remove_prefix(1);
    set_query(text);
  }
}

std::string percent_encode_component(std::string_view text) {
  // Starts with all bytes marked and clears the ones to keep, so "%" is encoded here, unlike in
  // the URL sets above: "a%b/c" gives "a%25b%2Fc".
  static constexpr ByteSet kOutsideUnreserved = [] {
    ByteSet set{};
    for (std::size_t b = 0; b < set.size(); ++b) set[b] = true;
    for (char c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = false;
    for (char c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = false;
    for (char c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = false;
    for (char c : std::string_view("-._~")) set[static_cast<unsigned char>(c)] = false;
    return set;
  }();
  std::string out;
  out.reserve(text.size());
  for (char c : text) percent_encode_into(out, c, kOutsideUnreserved);
  return out;
}

}  // namespace quorvel::base
