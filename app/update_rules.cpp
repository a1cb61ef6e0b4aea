/*
 * Decides whether an offered version may replace the installed one, and which address to give for
 * a manual download. Version text is parsed into three numbers and an optional pre-release, then
 * ordered by precedence; check_offered_version runs both steps and words the refusal. Parsing
 * reports failure by returning nothing, and the check turns any version it can't read into a
 * refusal. Address text takes a separate path and gives way to a fixed default unless its parsed
 * URL is on the download site.
 */
#include "app/update_rules.hpp"

#include <string>
#include <vector>

#include "app/commands/guard.hpp"
#include "base/build_settings.hpp"
#include "base/text.hpp"

namespace quorvel::app {
namespace {

// Empty pieces are kept, so "1..3" gives "1", "" and "3", and an empty text gives one empty piece;
// the callers rely on this to count parts. The pieces point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto number_a = parse_version_number(a);
  const auto number_b = parse_version_number(b);
  // By value, so 2 ranks below 11 and 01 equals 1.
  if (number_a && number_b) return *number_a <=> *number_b;
  // A number ranks below any text. Ten or more digits are text here, so 999999999 ranks below
  // 1000000000 by this rule and not by value.
  if (number_a) return std::strong_ordering::less;
  if (number_b) return std::strong_ordering::greater;
  // Byte order; std::string_view compares as unsigned bytes, the shorter prefix first.
  const int order = a.compare(b);
  return order < 0 ? std::strong_ordering::less : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::optional<std::uint32_t> parse_version_number(std::string_view text) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the loop can't overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::optional<AppVersion> parse_app_version(std::string_view text) {
  text = base::trim_unicode_whitespace(text);
  // Only one letter goes: "vv1.2.3" keeps a "v", which the number parser refuses.
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  // Must come before the search for a dash, or "1.2.3+build-5" would be split inside its build
  // part. Without a "+" the whole text stays.
  text = text.substr(0, text.find('+'));
  AppVersion version;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return std::nullopt;
    version.pre_release.emplace(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = parse_version_number(parts[0]);
  const auto minor = parse_version_number(parts[1]);
  const auto patch = parse_version_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_app_versions(const AppVersion& a, const AppVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The operands are swapped so that the side without a pre-release ranks higher: 1.0.0 against
  // 1.0.0-rc.1 compares true with false and gives greater. Two plain releases give equal.
  if (!a.pre_release || !b.pre_release) return b.pre_release.has_value() <=> a.pre_release.has_value();
  const auto ids_a = split(*a.pre_release, '.');
  const auto ids_b = split(*b.pre_release, '.');
  for (std::size_t i = 0; i < ids_a.size() && i < ids_b.size(); ++i) {
    if (auto c = compare_identifiers(ids_a[i], ids_b[i]); c != 0) return c;
  }
  // The shared identifiers are all equal, so the longer list ranks higher: alpha is below alpha.1.
  return ids_a.size() <=> ids_b.size();
}

std::optional<std::string> check_offered_version(std::string_view current, std::optional<std::string_view> minimum,
                                                 std::string_view offered) {
  const auto offered_version = parse_app_version(offered);
  if (!offered_version) return "offered update version is malformed";
  const auto current_version = parse_app_version(current);
  // An installed version that can't be parsed, such as "dev", also refuses the offer, because no
  // upgrade can be shown. Equal versions are refused too.
  if (!current_version || compare_app_versions(*offered_version, *current_version) != std::strong_ordering::greater) {
    return "refusing non-upgrade " + std::string(offered) + " over installed " + std::string(current);
  }
  if (minimum) {
    const auto minimum_version = parse_app_version(*minimum);
    // Meeting the minimum exactly is enough; an unreadable minimum refuses the offer.
    if (!minimum_version || compare_app_versions(*offered_version, *minimum_version) == std::strong_ordering::less) {
      return "offered update " + std::string(offered) + " is still below required minimum " + std::string(*minimum);
    }
  }
  return std::nullopt;
}

std::string default_manual_download_url() { return "https://" + std::string(base::build::kDownloadsHost) + "/desktop/"; }

bool is_download_site_url(const base::Url& url) {
  const std::vector<std::string> hosts = {std::string(base::build::kDownloadsHost)};
  return commands::is_https_url_on_hosts(url.href(), hosts) && url.pathname().size() >= 9 &&
         url.pathname().starts_with("/desktop/");
}

std::string manual_download_url(std::string_view text) {
  text = base::trim_unicode_whitespace(text);
  // The limit counts bytes after trimming and is tested before parsing, so a longer text never
  // reaches the parser.
  if (!text.empty() && text.size() <= 2048) {
    auto url = base::Url::parse(text);
    // Returns the parser's own form, so the address handed out is the one that was checked and not
    // the raw input.
    if (url && is_download_site_url(*url)) return url->href();
  }
  return default_manual_download_url();
}

}  // namespace quorvel::app
