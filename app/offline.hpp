// The pages of the "quorvel-offline" scheme: the start page that leads on to the chat origin,
// the offline page with its retry link, and the update-required page. Every answer is built
// here: the pages carry no script and load nothing from outside.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core.hpp"
#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::app {

// Longer paths and queries are not retry paths.
inline constexpr std::size_t kOfflinePathLimit = 2048;
// How long a start or retry request waits for the first update check.
inline constexpr std::chrono::seconds kFirstCheckWait{5};
inline constexpr std::string_view kOfflineContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The text up to its first "?".
[[nodiscard]] std::string_view strip_offline_path(std::string_view text);
// "update-required/retry", with or without the leading "/".
[[nodiscard]] bool is_update_retry_path(std::string_view text);

struct OfflineTarget {
  std::string path;  // begins with "/"
  std::optional<std::string> query;
  friend bool operator==(const OfflineTarget&, const OfflineTarget&) = default;
};
// "/retry" or "retry", then nothing or a part beginning with "/" (the target), then the query.
[[nodiscard]] std::optional<OfflineTarget> split_offline_path(std::string_view text);

struct RedirectPlan {
  std::string url;
  friend bool operator==(const RedirectPlan&, const RedirectPlan&) = default;
};
struct OfflinePagePlan {
  std::string retry_link;
  friend bool operator==(const OfflinePagePlan&, const OfflinePagePlan&) = default;
};
using OfflinePlan = std::variant<RedirectPlan, OfflinePagePlan>;

// A retry path leads to the chat origin with the target set as its path (never resolved against
// the origin, so "//host" stays a path) when the origin answered, and to the offline page with a
// retry link for the same target when it did not; anything else to the plain retry link.
[[nodiscard]] OfflinePlan plan_offline_response(std::string_view text, bool reachable, std::string_view chat_origin);
[[nodiscard]] std::string render_offline_or_redirect(const OfflinePlan& plan);

// What the update-required page shows.
struct UpdatePage {
  std::uint8_t kind = 2;  // the number of a required state
  std::string version;    // states 0, 1 and 4
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  std::string running_version;
  std::string download_url;
  std::optional<std::string> minimum;
  friend bool operator==(const UpdatePage&, const UpdatePage&) = default;
};
[[nodiscard]] UpdatePage make_update_page_model(AppCore& core);
[[nodiscard]] std::string render_update_page(const UpdatePage& page);

[[nodiscard]] std::string escape_html(std::string_view text);
// "{n} КБ" below 1 MiB (rounded up), else "{n}.{d} МБ" (one decimal, cut).
[[nodiscard]] std::string format_download_size(std::uint64_t bytes);
// 200 with the page's type, its content security policy and no caching.
[[nodiscard]] platform::shell::UriResponse build_html_response(std::string html);

// HEAD "{origin}/" on a fresh client (5 s, no redirects): any answer counts.
[[nodiscard]] boost::asio::awaitable<bool> probe_chat_origin(std::string chat_origin,
                                                             base::http::NetworkOverrides network);

// Answers one request of the scheme through `responder`.
[[nodiscard]] boost::asio::awaitable<void> serve_offline_request(platform::shell::UriRequest request,
                                                                 platform::shell::UriResponder responder,
                                                                 std::string chat_origin, std::shared_ptr<AppCore> core);

// The scheme's handler: each request a task of its own, so the handler returns at once.
[[nodiscard]] platform::shell::UriSchemeHandler handle_offline_request_closure(
    std::shared_ptr<AppCore> core, std::string chat_origin, std::shared_ptr<base::async::Runtime> runtime);

// Loads the update-required page in window "main", with a new query each time so that it is
// loaded anew.
void show_update_required_page(AppCore& core, platform::shell::Shell& app);

}  // namespace quorvel::app
