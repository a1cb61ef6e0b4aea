// The version rules of the update code and the addresses of the download site.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace quorvel::app {

// major.minor.patch with an optional pre-release; build metadata is dropped.
struct AppVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> pre_release;
  friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

// 1 to 9 ASCII digits, leading zeros allowed.
[[nodiscard]] std::optional<std::uint32_t> parse_version_number(std::string_view text);
// Blanks around it and one leading "v" or "V" are allowed; "+build" is dropped; the pre-release
// after the first "-" must not be empty; exactly three numbers.
[[nodiscard]] std::optional<AppVersion> parse_app_version(std::string_view text);
// Semantic Versioning precedence; a pre-release identifier is numeric when
// parse_version_number accepts it.
[[nodiscard]] std::strong_ordering compare_app_versions(const AppVersion& a, const AppVersion& b);

// Why an offered update is refused, or none when it is taken. The texts are quoted as given.
[[nodiscard]] std::optional<std::string> check_offered_version(std::string_view current,
                                                               std::optional<std::string_view> minimum,
                                                               std::string_view offered);

// "https://" and the downloads host, then "/desktop/".
[[nodiscard]] std::string default_manual_download_url();
// An https address on the downloads host, without user name, password or port, whose path
// begins with "/desktop/".
[[nodiscard]] bool is_download_site_url(const base::Url& url);
// The trimmed text's serialised URL when it is 1 to 2048 bytes and on the download site;
// otherwise the default address.
[[nodiscard]] std::string manual_download_url(std::string_view text);

}  // namespace quorvel::app
