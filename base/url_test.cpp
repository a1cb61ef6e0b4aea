#include "base/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace quorvel::base {
namespace {

// These names must equal the fixture's "hostKind" strings. "?" matches none of them, so a kind
// without a case here fails the comparison.
std::string_view host_kind_name(HostKind kind) {
  switch (kind) {
    case HostKind::None: return "none";
    case HostKind::Empty: return "empty";
    case HostKind::Domain: return "domain";
    case HostKind::Ipv4: return "ipv4";
    case HostKind::Ipv6: return "ipv6";
    case HostKind::Opaque: return "opaque";
  }
  return "?";
}

// Uses EXPECT because ASSERT returns without a value, which a function returning Url cannot do.
// The fallback is dereferenced unchecked, so "x:" has to remain a URL that parses.
Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : *Url::parse("x:");
}

// Every case of the fixture Node's own URL parser wrote (tests/peers/url-fixture).
TEST(Url, MatchesNodeFixture) {
  std::ifstream file(QV_URL_FIXTURE);
  ASSERT_TRUE(file) << QV_URL_FIXTURE;
  const auto fixture = nlohmann::json::parse(file);
  // With no cases the loop below would check nothing and still pass.
  ASSERT_GT(fixture.at("cases").size(), 0u);
  for (const auto& c : fixture.at("cases")) {
    const auto input = c.at("input").get<std::string>();
    // dump() quotes and escapes the input, so tabs and newlines stay visible in a failure message.
    SCOPED_TRACE(nlohmann::json(input).dump());
    const auto url = Url::parse(input);
    // Either key means that parsing must fail. The continue comes before the at() calls, which
    // throw on a missing key, so such cases need no expected parts.
    if (c.contains("failure") || c.contains("refusedByUs")) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
    EXPECT_EQ(url->href(), c.at("href"));
    EXPECT_EQ(std::string(url->scheme()) + ":", c.at("protocol"));
    EXPECT_EQ(url->username(), c.at("username"));
    EXPECT_EQ(url->password(), c.at("password"));
    EXPECT_EQ(url->host(), c.at("host"));
    EXPECT_EQ(url->hostname(), c.at("hostname"));
    EXPECT_EQ(host_kind_name(url->host_kind()), c.at("hostKind"));
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", c.at("port"));
    EXPECT_EQ(url->pathname(), c.at("pathname"));
    EXPECT_EQ(url->search(), c.at("search"));
    EXPECT_EQ(url->hash(), c.at("hash"));
    // Absent maps to JSON null and a bare "?" to "", a difference that search() hides by giving ""
    // for both.
    EXPECT_EQ(url->query() ? nlohmann::json(*url->query()) : nlohmann::json(), c.at("query"));
    EXPECT_EQ(url->fragment() ? nlohmann::json(*url->fragment()) : nlohmann::json(), c.at("fragment"));
    EXPECT_EQ(url->origin(), c.at("origin"));

    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << "href does not parse again";
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(again->host_kind(), url->host_kind());
  }
}

TEST(Url, RefusesTextThatIsNotUtf8) {
  // 0xFF occurs nowhere in UTF-8, and C0 AF is an overlong form of "/".
  EXPECT_EQ(Url::parse("http://h/\xFF").error(), UrlError::InvalidUtf8);
  EXPECT_EQ(Url::parse("http://h/\xC0\xAF").error(), UrlError::InvalidUtf8);
}

TEST(Url, ReportsWhyItFailed) {
  const std::pair<std::string_view, UrlError> cases[] = {
      {"127.0.0.1:8080", UrlError::MissingScheme},
      {"//h/p", UrlError::MissingScheme},
      {"http://", UrlError::MissingHost},
      {"http://u@/", UrlError::MissingHost},
      {"socks5://:1080", UrlError::MissingHost},
      {"http://a b/", UrlError::InvalidHost},
      {"http://xn--/", UrlError::InvalidHost},
      {"http://1.2.3.256/", UrlError::InvalidIpv4},
      {"http://[1::2::3]/", UrlError::InvalidIpv6},
      {"http://h:65536/", UrlError::InvalidPort},
      {"http://h:8a/", UrlError::InvalidPort},
  };
  for (const auto& [input, error] : cases) {
    const auto url = Url::parse(input);
    // Must stop here on success: error() may not be called on a result that holds a value.
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), error) << input << ": " << url_error_text(url.error());
  }
}

TEST(Url, ExposesAddressesOfIpHosts) {
  // A last part fills all the bytes left over: 0x7f is the first byte and 1 spreads over the other
  // three, giving 127.0.0.1.
  EXPECT_EQ(parsed("http://0x7f.1/").ipv4(), 0x7F000001u);
  EXPECT_EQ(parsed("http://h/").ipv4(), std::nullopt);
  // "::" stands for five zero pieces; 192.168 packs into 0xC0A8 and 0.1 into 0x0001.
  const std::array<std::uint16_t, 8> mapped{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001};
  EXPECT_EQ(parsed("http://[::ffff:192.168.0.1]/").ipv6(), mapped);
  EXPECT_EQ(parsed("http://[::1]/").ipv4(), std::nullopt);
  EXPECT_EQ(parsed("sc://127.1/").ipv4(), std::nullopt);  // opaque: no number forms
}

TEST(Url, PortOrDefault) {
  EXPECT_EQ(parsed("http://h/").port_or_default(), 80);
  EXPECT_EQ(parsed("https://h:443/").port_or_default(), 443);
  EXPECT_EQ(parsed("https://h:8443/").port_or_default(), 8443);
  EXPECT_EQ(parsed("socks5://h/").port_or_default(), std::nullopt);
  EXPECT_EQ(parsed("socks5://h:1080").port_or_default(), 1080);
}

// The setters behave as the web's URL interface does; the expected texts come from Node.
TEST(Url, Setters) {
  struct Case {
    std::string_view base, pathname, search, href;
  };
  const Case cases[] = {
      {"https://chat.example", "/settings", "tab=keys", "https://chat.example/settings?tab=keys"},
      {"https://chat.example/old?x#f", "a b/../c", "?q=<1>&r='", "https://chat.example/c?q=%3C1%3E&r=%27#f"},
      {"https://chat.example", "/a?b#c", "#x y", "https://chat.example/a%3Fb%23c?%23x%20y"},
      {"https://chat.example/?old", "", "?", "https://chat.example/?"},
      {"https://chat.example/?old", "\\x\\..\\y", "", "https://chat.example/y"},
      {"sc://h/p?old", "a\\b", "'", "sc://h/a\\b?'"},
      {"sc:/p", "//x", "q", "sc:/.//x?q"},
      {"sc:a  ?x", "", "", "sc:a"},  // the trailing blanks would not survive a new parse
      {"sc:a  ?x#f", "", "", "sc:a  #f"},
  };
  for (const auto& c : cases) {
    Url url = parsed(c.base);
    url.set_pathname(c.pathname);
    url.set_search(c.search);
    EXPECT_EQ(url.href(), c.href) << c.base;
    EXPECT_EQ(parsed(url.href()).href(), url.href());
  }
  Url query = parsed("https://chat.example/p#f");
  // Unlike set_search(""), this keeps a bare "?"; only std::nullopt removes the query.
  query.set_query("");
  EXPECT_EQ(query.href(), "https://chat.example/p?#f");
  // The existing %20 is left alone, not encoded a second time as %2520.
  query.set_query("a b%20'");
  EXPECT_EQ(query.href(), "https://chat.example/p?a%20b%20%27#f");
  query.set_query(std::nullopt);
  EXPECT_EQ(query.href(), "https://chat.example/p#f");

  Url opaque = parsed("about:blank");
  opaque.set_pathname("/x");
  EXPECT_EQ(opaque.href(), "about:blank");
}

TEST(Url, PercentEncodesAComponent) {
  EXPECT_EQ(percent_encode_component("dev-9.a_b~Z"), "dev-9.a_b~Z");
  // Here "%" itself becomes %25, so text that already holds escapes comes back unchanged after one
  // decoding.
  EXPECT_EQ(percent_encode_component("a&b=c#d/e%f?g h+"), "a%26b%3Dc%23d%2Fe%25f%3Fg%20h%2B");
  // The explicit length keeps the NUL, which would otherwise end the view after two bytes.
  EXPECT_EQ(percent_encode_component(std::string_view("\r\n\0\xff", 4)), "%0D%0A%00%FF");
  EXPECT_EQ(percent_encode_component(""), "");
}

}  // namespace
}  // namespace quorvel::base
