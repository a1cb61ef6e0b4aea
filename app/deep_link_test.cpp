/*
 * Checks the link mapping, the percent-escape check and the retry address with tables of inputs
 * and expected results. The mapping runs against a made-up chat origin, so no application or
 * window is needed. handle_deep_link_event is not exercised here.
 */
#include "app/deep_link.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

constexpr std::string_view kOrigin = "https://chat.test";

// Gives "unparsed" for a link that does not parse, so a typing slip in the table cannot pass for a
// refused scheme, which gives none.
std::optional<std::string> mapped(std::string_view link) {
  auto url = base::Url::parse(link);
  if (!url) return "unparsed";
  auto target = map_deep_link(*url, kOrigin);
  if (!target) return std::nullopt;
  return target->href();
}

TEST(DeepLink, MapsChatPagesAndRefusesTricks) {
  const std::string root = "https://chat.test/";
  // The cases run from links that keep their path, through those sent to the root page, to foreign
  // schemes that give none. An upper-case host falls in the second group, because the host is
  // compared exactly.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"quorvel://chat/settings?tab=keys", "https://chat.test/settings?tab=keys"},
      {"quorvel://chat/skills/catalog", "https://chat.test/skills/catalog"},
      {"quorvel://chat/catalog", "https://chat.test/catalog"},
      {"quorvel://chat/catalog/a/b", "https://chat.test/catalog/a/b"},
      {"quorvel://chat/chat/abc#frag", "https://chat.test/chat/abc"},
      {"quorvel://chat/settings?", "https://chat.test/settings?"},
      {"quorvel://chat/s/x%20y", "https://chat.test/s/x%20y"},
      {"quorvel://chat", root},
      {"quorvel://chat/", root},
      {"quorvel://chat/chat/abc/def", root},
      {"quorvel://chat/settings/", root},
      {"quorvel://chat/nowhere", root},
      {"quorvel://chat/s/a%2Fb", root},
      {"quorvel://chat/s/a%2fb", root},
      {"quorvel://chat/s/a%5Cb", root},
      {"quorvel://chat/s/a%00", root},
      {"quorvel://chat/s/a%25", root},
      {"quorvel://chat/s/a%2", root},
      {"quorvel://chat/s/a%zz", root},
      {"quorvel://chat/s/a%2E", root},
      {"quorvel://chat/s/a%7F", root},
      {"quorvel://CHAT/settings", root},
      {"quorvel://other/settings", root},
      {"quorvel://chat:8080/settings", root},
      {"quorvel://me@chat/settings", root},
      {"quorvel://me:pw@chat/settings", root},
      {"https://chat/settings", std::nullopt},
      {"quorvelx://chat/settings", std::nullopt},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(mapped(link), expected) << link;

  const std::string long_link = "quorvel://chat/s/" + std::string(2048, 'a');
  EXPECT_EQ(mapped(long_link), root);
  // The link is good, but without a usable origin there is not even a root page to fall back on.
  EXPECT_EQ(map_deep_link(*base::Url::parse("quorvel://chat/settings"), "not a url"), std::nullopt);
}

TEST(DeepLink, PercentEscapes) {
  // True means the segment is refused. "%7e" and "%7F" sit on either side of the control-character
  // limit, and "%20%g0" shows that the scan goes on after a good escape. A lone "%80" passes,
  // since the check does not ask for valid UTF-8.
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", false}, {"a%20b", false}, {"%41%7e", false}, {"%", true},    {"a%4", true},
      {"%1F", true},    {"%7F", true},    {"%25", true},     {"%2e", true},  {"%2F", true},
      {"%5c", true},    {"%20%g0", true}, {"%80", false},
  };
  for (const auto& [segment, bad] : cases) EXPECT_EQ(check_percent_escapes(segment), bad) << segment;
}

TEST(OfflineUrl, RetryAddressCarriesThePathAndQuery) {
  // A root path is left out while its query stays, so "/?a=1" becomes "retry?a=1". Other paths
  // follow "retry" with their own slash, and escapes are carried over undecoded.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, "quorvel-offline://localhost/retry"},
      {"https://chat.test/", "quorvel-offline://localhost/retry"},
      {"https://chat.test/?a=1", "quorvel-offline://localhost/retry?a=1"},
      {"https://chat.test/settings?tab=a", "quorvel-offline://localhost/retry/settings?tab=a"},
      {"https://chat.test/s/x%20y", "quorvel-offline://localhost/retry/s/x%20y"},
  };
  for (const auto& [target, expected] : cases) {
    std::optional<base::Url> url;
    // The parse result is used unchecked, so each address in the table has to be a valid one.
    if (target) url = *base::Url::parse(*target);
    const auto page = build_offline_url(url);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->href(), expected);
  }
}

}  // namespace
}  // namespace quorvel::app
