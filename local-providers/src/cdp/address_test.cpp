/*
 * Tests the address rules at three depths: raw IPv4 and IPv6 values, page URLs judged by their
 * text alone, and the coroutine check that also resolves names. The fixture runs that coroutine to
 * its end and hands it a fake lookup that records each question, so a test can see both the
 * verdict and whether a lookup took place. The last test uses the system's lookup instead and
 * needs a machine that resolves localhost.
 */
#include "cdp/address.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.hpp"
#include "cdp/testing.hpp"

namespace quorvel::cdp {
namespace {

// A text that does not parse is reported as a failure but does not stop the test; the zero address
// is returned then.
Ipv4Address four(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return ntohl(address.s_addr);
}

// No swap is needed here: Ipv6Address is a byte array in the same network order that inet_pton
// writes.
Ipv6Address six(const char* text) {
  Ipv6Address address{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, address.data()), 1) << text;
  return address;
}

TEST(PublicAddressTest, Ipv4BlocksAtTheirEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.255.255.255", false},   {"1.0.0.0", true},          {"9.255.255.255", true},
      {"10.0.0.0", false},        {"10.255.255.255", false},  {"11.0.0.0", true},
      {"100.63.255.255", true},   {"100.64.0.0", false},      {"100.127.255.255", false},
      {"100.128.0.0", true},      {"127.0.0.1", false},       {"128.0.0.0", true},
      {"169.253.255.255", true},  {"169.254.0.1", false},     {"169.255.0.0", true},
      {"172.15.255.255", true},   {"172.16.0.0", false},      {"172.31.255.255", false},
      {"172.32.0.0", true},       {"192.0.0.9", false},       {"192.0.0.255", false},
      {"192.0.1.0", true},        {"192.0.2.1", false},       {"192.0.3.0", true},
      {"192.88.99.1", true},      {"192.167.255.255", true},  {"192.168.0.0", false},
      {"192.169.0.0", true},      {"198.17.255.255", true},   {"198.18.0.0", false},
      {"198.19.255.255", false},  {"198.20.0.0", true},       {"198.51.100.7", false},
      {"198.51.101.0", true},     {"203.0.113.255", false},   {"203.0.114.0", true},
      {"223.255.255.255", true},  {"224.0.0.0", false},       {"239.255.255.255", false},
      {"240.0.0.0", false},       {"255.255.255.255", false}, {"1.2.3.4", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_public_ipv4(four(text)), expected) << text;
}

TEST(PublicAddressTest, Ipv6BlocksAndEmbeddedIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"::", false},
      {"::1", false},
      {"::0.0.255.255", false},  // still inside ::/96
      {"::1:0:0", true},
      {"::ffff:192.168.0.1", false},
      {"::ffff:1.2.3.4", true},
      {"64:ff9b::a00:1", false},  // NAT64 of 10.0.0.1
      {"64:ff9b::102:304", true},
      {"64:ff9b:1::1", false},
      {"64:ff9b:2::1", true},
      {"2002:c0a8:101::", false},  // 6to4 of 192.168.1.1
      {"2002:102:304::1", true},
      {"2001::1", false},  // Teredo
      {"2001:0:ffff::1", false},
      {"2001:1::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"fbff:ffff::", true},
      {"fc00::", false},
      {"fd00::1", false},
      {"fdff:ffff::", false},
      {"fe00::", true},
      {"fe7f:ffff::", true},
      {"fe80::1", false},
      {"fec0::1", false},
      {"feff:ffff::", false},
      {"ff00::", false},
      {"ff02::1", false},
      {"2a00::1", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_public_ipv6(six(text)), expected) << text;
}

TEST(PublicAddressTest, PageUrlsByTheirHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"  https://quorvel.example.com/a?b  ", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://user@example.com/", false},
      {"https://:secret@example.com/", false},
      {"http://LOCALHOST./", false},
      {"http://localhost:8080/", false},
      {"http://router.lan/", false},
      {"http://nas.local/", false},
      {"http://nas.local:8080/", false},
      {"http://intranet.corp.internal/", false},
      {"http://x.example/", false},
      {"http://a.b.test/", false},
      {"http://printer.local./", false},
      {"http://localhost.quorvel.com/", true},
      {"http://local/", true},
      {"http://xlan/", true},
      {"http://127.0.0.1/", false},
      {"http://0x7f.1/", false},
      {"http://2130706433/", false},
      {"http://[::1]/", false},
      {"http://10.1.2.3/", false},
      {"http://100.64.0.1/", false},
      {"http://192.0.0.9/", false},
      {"http://[fe80::1]/", false},
      {"http://[::ffff:192.168.0.1]/", false},
      {"http://[64:ff9b::a00:1]/", false},
      {"http://[2002:c0a8:101::]/", false},
      {"http://[fd00::1]/", false},
      {"http://100.128.0.1/", true},
      {"http://1.2.3.4:8443/", true},
      {"http://[2a00::1]/", true},
      {"https://a.com/" + std::string(8178, 'x'), true},  // 8,192 bytes
      {"https://a.com/" + std::string(8179, 'x'), false},
      {"https://a.com/" + std::string(8178, ' '), true},
      {"https://a.com/" + std::string(8179, ' '), false},  // 8,193 bytes before trimming
  };
  for (const auto& [text, expected] : cases) {
    auto checked = check_public_page_url(text);
    // Only 60 characters are shown, since some rows are over 8,000 bytes long.
    EXPECT_EQ(checked.has_value(), expected) << text.substr(0, 60);
    // A bad scheme, a login, a private host and an oversized text must all give the same error.
    if (!checked) {
      EXPECT_EQ(checked.error(), base::engine_error_new(base::ErrorKind::InvalidRequest, kNotPublicPageMessage));
    }
  }
  // The page rule alone (the embedded browser's) opens private pages too.
  EXPECT_TRUE(parse_http_page_url(" http://127.0.0.1:8080/x "));
  EXPECT_TRUE(parse_http_page_url("http://nas.local/"));
  // Only the host rule is dropped here; the scheme and login rules still refuse.
  EXPECT_FALSE(parse_http_page_url("file:///tmp/x"));
  EXPECT_FALSE(parse_http_page_url("https://u:p@example.com/"));
}

class PublicHostTest : public ::testing::Test {
 protected:
  // The coroutine borrows resolver_ by reference, which holds because block_on returns only after
  // the wait is over.
  base::Result<base::Url> check(std::string url) {
    auto done = runtime_.block_on(check_public_host(std::move(url), resolver_));
    EXPECT_TRUE(done.has_value());
    // The outer layer tells whether the coroutine finished, the inner one what it decided. An
    // unfinished run becomes a Protocol error, so it cannot pass for an InvalidRequest refusal.
    return done ? std::move(*done) : base::fail(base::ErrorKind::Protocol, "the check did not finish");
  }

  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  testing::FakeHostResolver resolver_;
};

TEST_F(PublicHostTest, NamesMustResolveToPublicAddressesOnly) {
  resolver_.map("public.quorvel-test.net.", {four("93.184.216.34"), six("2a00::1")});
  // The public address comes first, so a check that stopped at the first entry would wrongly
  // accept this name.
  resolver_.map("mixed.quorvel-test.net", {four("93.184.216.34"), four("192.168.1.1")});
  // An empty list holds no private address, yet it must be refused, because the name has to
  // resolve to something.
  resolver_.map("nothing.quorvel-test.net", {});

  auto passed = check("https://PUBLIC.quorvel-test.net./a");
  ASSERT_TRUE(passed);
  // Parsing lower-cases the host but keeps its final dot, and the lookup is asked for the name in
  // that form.
  EXPECT_EQ(passed->href(), "https://public.quorvel-test.net./a");
  const auto refused = base::engine_error_new(base::ErrorKind::InvalidRequest, kNotPublicHostMessage);
  EXPECT_EQ(check("http://mixed.quorvel-test.net/"), std::unexpected(refused));
  EXPECT_EQ(check("http://nothing.quorvel-test.net/"), std::unexpected(refused));
  EXPECT_EQ(check("http://unknown.quorvel-test.net:8080/"), std::unexpected(refused));
  // The host as the URL holds it, with its port or the scheme's.
  EXPECT_THAT(resolver_.asked(), ::testing::ElementsAre(::testing::Pair("public.quorvel-test.net.", 443),
                                                         ::testing::Pair("mixed.quorvel-test.net", 80),
                                                         ::testing::Pair("nothing.quorvel-test.net", 80),
                                                         ::testing::Pair("unknown.quorvel-test.net", 8080)));
}

TEST_F(PublicHostTest, LiteralsAndLocalNamesAreJudgedWithoutALookup) {
  EXPECT_TRUE(check("http://1.2.3.4:9/"));
  EXPECT_TRUE(check("https://[2a00::1]:8443/"));
  EXPECT_EQ(check("http://10.0.0.1/"), std::unexpected(base::engine_error_new(base::ErrorKind::InvalidRequest,
                                                                              kNotPublicPageMessage)));
  EXPECT_FALSE(check("http://nas.local/"));
  // Neither the accepted literals nor the refused hosts above may have reached the resolver.
  EXPECT_THAT(resolver_.asked(), ::testing::IsEmpty());
}

TEST(SystemHostResolverTest, LiteralsComeBackAndNamesAreLookedUp) {
  base::async::Runtime runtime{base::async::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  auto resolver = system_host_resolver();
  // The literal is passed in brackets, the form in which a URL holds an IPv6 host.
  auto literal = runtime.block_on(resolver->resolve_host("[2a00::1]", 80));
  ASSERT_TRUE(literal && *literal);
  EXPECT_THAT(**literal, ::testing::ElementsAre(IpAddress(six("2a00::1"))));
  // localhost is in every hosts file; each of its addresses is a loopback one.
  auto named = runtime.block_on(resolver->resolve_host("localhost", 80));
  ASSERT_TRUE(named && *named);
  // Without this, an empty answer would let the loop below pass without testing anything.
  ASSERT_FALSE((*named)->empty());
  for (const IpAddress& address : **named) EXPECT_FALSE(is_public_address(address));
}

}  // namespace
}  // namespace quorvel::cdp
