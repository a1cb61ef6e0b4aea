// URL parsing and serialisation after the WHATWG URL rules, for absolute URLs.
//
// Covered: input trimming and tab/newline removal, special schemes (http, https, ws, wss, ftp,
// file) and the others (opaque paths, opaque hosts), userinfo, ports with default-port elision,
// IPv4 in all its number forms, IPv6 with its canonical form, domain to ASCII (libidn2 for
// non-ASCII labels), dot segments, the percent-encode sets, and null versus empty query and
// fragment. Relative references need a base URL and are refused. libidn2 adds IDNA2008 checks to
// its UTS 46 mapping, so a few hosts browsers accept are refused: symbols such as U+2603, and
// hyphens or bidi rules broken in a non-ASCII label.
//
// The input is UTF-8; text that is not is refused rather than repaired. Serialisation is
// idempotent: parsing `href()` again gives the same `href()`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

enum class UrlError : std::uint8_t {
  InvalidUtf8,        // the input is not well-formed UTF-8
  MissingScheme,      // no "scheme:" in front: a relative reference or no URL at all
  MissingHost,        // a special URL without a host, or userinfo with no host after it
  InvalidHost,        // forbidden code points, a domain IDNA refuses, or a host that fails to be written
  InvalidIpv4,        // a host that ends in a number but is no IPv4 address
  InvalidIpv6,        // a bracketed host that is no IPv6 address
  InvalidPort,        // a port with other characters than digits, or above 65535
};

// A short English reason for logs and tests.
[[nodiscard]] std::string_view url_error_text(UrlError error) noexcept;

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX: a text that stays one query value or path
// segment whatever it holds.
[[nodiscard]] std::string percent_encode_component(std::string_view text);

enum class HostKind : std::uint8_t {
  None,    // no host at all ("mailto:x", "about:blank", "sc:/p")
  Empty,   // a host that is the empty string ("file:///p", "sc:///p")
  Domain,  // special schemes: an ASCII (punycode) domain
  Ipv4,
  Ipv6,
  Opaque,  // other schemes: the host kept as written, percent-encoded
};

class Url {
 public:
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);

  // The serialisation: scheme ":" ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment].
  [[nodiscard]] const std::string& href() const noexcept { return href_; }

  // Lower case, without the ":".
  [[nodiscard]] std::string_view scheme() const noexcept { return scheme_; }
  [[nodiscard]] bool is_special() const noexcept { return default_port_for(scheme_).has_value() || scheme_ == "file"; }
  // Percent-encoded as written in the URL; empty when absent.
  [[nodiscard]] std::string_view username() const noexcept { return username_; }
  [[nodiscard]] std::string_view password() const noexcept { return password_; }
  [[nodiscard]] bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }

  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  [[nodiscard]] bool has_host() const noexcept { return host_kind_ != HostKind::None; }
  // The host as written in the href (IPv6 with brackets); empty when there is none.
  [[nodiscard]] std::string_view hostname() const noexcept { return host_; }
  // hostname, then ":" and the port when there is one.
  [[nodiscard]] std::string host() const;
  // The address of an IPv4 or IPv6 host (IPv6 as eight 16-bit pieces, most significant first).
  [[nodiscard]] std::optional<std::uint32_t> ipv4() const noexcept;
  [[nodiscard]] std::optional<std::array<std::uint16_t, 8>> ipv6() const noexcept;

  // The port written in the URL; a scheme's default port is never kept.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The written port, else the scheme's default (none for schemes without one).
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const noexcept {
    return port_ ? port_ : default_port_for(scheme_);
  }
  [[nodiscard]] static std::optional<std::uint16_t> default_port_for(std::string_view scheme) noexcept;

  // "/a/b" for a path of segments; the text itself for an opaque path ("blank" of "about:blank").
  [[nodiscard]] std::string_view pathname() const noexcept { return path_; }
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }

  // std::nullopt when there is no "?" (or "#"); an empty text after a bare "?" (or "#").
  [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  // The getters of the web's URL interface: "" for null and for empty, else "?" query / "#" fragment.
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

  // scheme "://" host [":" port] for http, https, ws, wss and ftp; a blob URL's inner http(s)
  // origin; "null" for every other (opaque) origin.
  [[nodiscard]] std::string origin() const;

  // The setters of the web's URL interface. `set_pathname` does nothing for an opaque path;
  // `set_search` drops one leading "?", and an empty text removes the query.
  void set_pathname(std::string_view text);
  void set_search(std::string_view text);
  // Sets the query itself, null or (possibly empty) text, percent-encoded as a parsed query is.
  void set_query(std::optional<std::string_view> text);

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace quorvel::base
