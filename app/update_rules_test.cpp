/*
 * Checks version parsing, ordering, the decision on an offered update and the choice of download
 * address through the values the functions return. Parsing and addresses use tables of input and
 * expected result, so a new case is one more row. Ordering is tested on neighbours in a rising
 * list, and apart from that on pairs that must tie. The address cases are built from the
 * configured downloads host and not from a fixed name.
 */
#include "app/update_rules.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "base/build_settings.hpp"

namespace quorvel::app {
namespace {

TEST(AppVersion, ParsesWhatTheRulesAllowAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<AppVersion> version;
  };
  // Accepted texts come first, then the refused ones. Some differ by one character: "1.2.3+"
  // passes because the build part is dropped, while "1.2.3-" fails on its empty pre-release.
  const std::vector<Case> cases = {
      {"1.2.3", AppVersion{1, 2, 3, std::nullopt}},
      {"  v1.2.3\t", AppVersion{1, 2, 3, std::nullopt}},
      {"V0.2.2", AppVersion{0, 2, 2, std::nullopt}},
      {"01.002.0003", AppVersion{1, 2, 3, std::nullopt}},
      {"999999999.0.0", AppVersion{999999999, 0, 0, std::nullopt}},
      {"1.2.3-rc.1", AppVersion{1, 2, 3, "rc.1"}},
      {"1.2.3-rc-1", AppVersion{1, 2, 3, "rc-1"}},
      {"1.2.3+build-5", AppVersion{1, 2, 3, std::nullopt}},
      {"1.2.3-beta+exp.sha", AppVersion{1, 2, 3, "beta"}},
      {"1.2.3+", AppVersion{1, 2, 3, std::nullopt}},
      {"vv1.2.3", std::nullopt},
      {"vV1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-+b", std::nullopt},
      {"1234567890.0.0", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"latest", std::nullopt},
  };
  // The input is printed with a failure to show which row broke; the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(parse_app_version(c.text), c.version) << c.text;
  EXPECT_EQ(parse_version_number("000000001"), 1u);
  // The length is tested before the value, so ten characters fail although they would only make 1.
  EXPECT_EQ(parse_version_number("0000000001"), std::nullopt);
  EXPECT_EQ(parse_version_number("+1"), std::nullopt);
}

TEST(AppVersion, PrecedenceIsSemVerWithTheDigitRule) {
  // Each ranks strictly below the next.
  const std::vector<std::string_view> ascending = {
      "0.9.9",          "1.0.0-0",         "1.0.0-2",          "1.0.0-10",         "1.0.0-999999999",
      "1.0.0-1000000000", "1.0.0-a",       "1.0.0-alpha",      "1.0.0-alpha.1",    "1.0.0-alpha.beta",
      "1.0.0-beta",     "1.0.0-beta.2",    "1.0.0-beta.11",    "1.0.0-rc.1",       "1.0.0",
      "1.0.1",          "1.1.0",           "2.0.0",            "2.1.0",            "2.1.1",
  };
  // Tests each neighbouring pair in both directions, 19 pairs for 20 entries, so a comparison that
  // is right one way only is caught.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto low = parse_app_version(ascending[i]);
    const auto high = parse_app_version(ascending[i + 1]);
    // Ends the test here on a parse failure, before either optional is dereferenced below.
    ASSERT_TRUE(low && high) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_app_versions(*low, *high), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_app_versions(*high, *low), std::strong_ordering::greater) << ascending[i + 1];
  }
  // Leading zeros are numeric; build metadata and the "v" don't count.
  const std::vector<std::pair<std::string_view, std::string_view>> equal = {
      {"1.0.0-01", "1.0.0-1"}, {"1.0.0+a", "v1.0.0+b"}, {"01.0.0-rc.007", "1.0.0-rc.7"}};
  // Both results are dereferenced without a check, so every text in this list has to be a valid
  // version.
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(compare_app_versions(*parse_app_version(a), *parse_app_version(b)), std::strong_ordering::equal) << a;
  }
}

TEST(AppVersion, OfferedVersionsAreTestedInOrder) {
  EXPECT_EQ(check_offered_version("0.2.2", std::nullopt, "0.3.0"), std::nullopt);
  // An offer equal to the minimum is taken.
  EXPECT_EQ(check_offered_version("0.2.2", "0.3.0", "0.3.0"), std::nullopt);
  EXPECT_EQ(check_offered_version("0.2.2", std::nullopt, "soon"), "offered update version is malformed");
  // The offer is parsed first, so its malformed text is reported and the minimum isn't mentioned.
  EXPECT_EQ(check_offered_version("0.2.2", "0.4.0", "soon"), "offered update version is malformed");
  // Blanks are trimmed for the comparison only. The message quotes the offer as given, hence the
  // doubled spaces.
  EXPECT_EQ(check_offered_version("0.2.2", std::nullopt, " 0.2.2 "), "refusing non-upgrade  0.2.2  over installed 0.2.2");
  // The numbers match, but a pre-release ranks below its release, so this would be a downgrade.
  EXPECT_EQ(check_offered_version("0.2.2", std::nullopt, "0.2.2-rc.1"),
            "refusing non-upgrade 0.2.2-rc.1 over installed 0.2.2");
  EXPECT_EQ(check_offered_version("dev", std::nullopt, "9.0.0"), "refusing non-upgrade 9.0.0 over installed dev");
  // 0.3.0 passes the upgrade test against 0.2.2 and fails only at the later minimum test.
  EXPECT_EQ(check_offered_version("0.2.2", "0.4.0", "0.3.0"),
            "offered update 0.3.0 is still below required minimum 0.4.0");
  // A minimum that can't be parsed gives the same message as one that isn't met.
  EXPECT_EQ(check_offered_version("0.2.2", "four", "0.3.0"),
            "offered update 0.3.0 is still below required minimum four");
}

TEST(DownloadSite, OnlyHttpsPagesUnderDesktopOnTheDownloadsHost) {
  // The expected results use this value unchanged, while the upper-case row expects a lower-case
  // host back, so the setting has to be in lower case.
  const std::string host(base::build::kDownloadsHost);
  const std::string fallback = "https://" + host + "/desktop/";
  std::string upper = host;
  // The inner cast is needed because a plain char may be negative, which std::toupper doesn't
  // accept.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(default_manual_download_url(), fallback);
  struct Case {
    std::string text;
    std::string result;
  };
  // The fallback marks a refused address. The long row has 2048 letters after the prefix, which
  // takes the whole text over the limit.
  const std::vector<Case> cases = {
      {"https://" + host + "/desktop/mac/Quorvel.dmg", "https://" + host + "/desktop/mac/Quorvel.dmg"},
      {"  https://" + host + "/desktop/ \n", "https://" + host + "/desktop/"},
      {"https://" + host + ":443/desktop/x", "https://" + host + "/desktop/x"},  // the default port is dropped
      {"https://" + upper + "/desktop/x", "https://" + host + "/desktop/x"},
      {"https://elsewhere.example/desktop/x", fallback},
      {"http://" + host + "/desktop/x", fallback},
      {"https://user@" + host + "/desktop/x", fallback},
      {"https://:pw@" + host + "/desktop/x", fallback},
      {"https://" + host + ":8443/desktop/x", fallback},
      {"https://" + host + "/desktop", fallback},
      {"https://" + host + "/other/desktop/", fallback},
      {"https://" + host + "/Desktop/x", fallback},
      {"https://127.0.0.1/desktop/x", fallback},
      {"https://" + host + "/desktop/" + std::string(2048, 'a'), fallback},
      {"", fallback},
      {"not a url", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(manual_download_url(c.text), c.result) << c.text;
  // The bare "/desktop/" address equals the fallback, so the table can't tell its acceptance from
  // a refusal. Asking the predicate directly can.
  EXPECT_TRUE(is_download_site_url(*base::Url::parse("https://" + host + "/desktop/")));
  EXPECT_FALSE(is_download_site_url(*base::Url::parse("https://" + host + "/desktop")));
}

}  // namespace
}  // namespace quorvel::app
