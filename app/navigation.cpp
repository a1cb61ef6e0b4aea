/*
 * Sorts URLs into those the window loads, those the system browser gets and those that are
 * refused. decide_navigation is a pure choice from a parsed URL and the update flag;
 * guard_navigation and handle_new_window parse the raw text, load the shared atomic flag and carry
 * out the choice. Outside update-required mode both handlers rest on external_link_target for
 * links that leave, so a new window obeys the same scheme and host rules as an ordinary link.
 */
#include "app/navigation.hpp"

#include <array>

#include "app/browser.hpp"
#include "app/commands/guard.hpp"
#include "app/deep_link.hpp"
#include "app/update_rules.hpp"
#include "base/build_settings.hpp"

namespace quorvel::app {
namespace {

constexpr std::size_t kMaxLinkBytes = 2048;

const std::array<std::string, 1>& chat_hosts() {
  static const std::array<std::string, 1> hosts{std::string(base::build::kChatHost)};
  return hosts;
}

const std::array<std::string, 1>& identity_hosts() {
  static const std::array<std::string, 1> hosts{std::string(base::build::kIdentityHost)};
  return hosts;
}

NavigationDecision allow() { return {NavigationDecision::Kind::Allow, std::nullopt}; }
NavigationDecision deny() { return {NavigationDecision::Kind::Deny, std::nullopt}; }
NavigationDecision open_outside(base::Url url) { return {NavigationDecision::Kind::OpenOutside, std::move(url)}; }

}  // namespace

bool is_offline_page_url(const base::Url& url) {
  if (url.has_credentials()) return false;
  if (url.scheme() == kOfflineScheme) return url.hostname() == "localhost";
  return url.scheme() == "http" && url.host_kind() == base::HostKind::Domain &&
         url.hostname() == "quorvel-offline.localhost" && !url.port();
}

std::optional<base::Url> external_link_target(std::string_view text) {
  // The limit counts the bytes as given, before any parsing: 2048 pass, 2049 do not.
  if (text.size() > kMaxLinkBytes) return std::nullopt;
  auto url = base::Url::parse(text);
  if (!url || url->host_kind() != base::HostKind::Domain) return std::nullopt;
  const std::string_view domain = url->hostname();
  // A name without a dot, such as "intranet", is refused like localhost and .local names; IP
  // literals have already failed the host_kind test above.
  if (domain.empty() || domain == "localhost" || domain.ends_with(".localhost") || domain.ends_with(".local") ||
      domain.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  if (url->scheme() != "https" || url->has_credentials()) return std::nullopt;
  return std::move(*url);
}

std::optional<base::Url> new_window_target(std::string_view text, bool update_required) {
  auto target = external_link_target(text);
  if (target && update_required && !is_download_site_url(*target)) return std::nullopt;
  return target;
}

NavigationDecision decide_navigation(const base::Url& url, bool update_required) {
  // This branch returns on every path, so the chat, identity and about: rules below cannot apply
  // while an update is required.
  if (update_required) {
    if (is_offline_page_url(url) &&
        (url.pathname() == "/update-required" || url.pathname() == "/update-required/retry")) {
      return allow();
    }
    if (is_download_site_url(url)) return open_outside(url);
    return deny();
  }
  // The application's own hosts come before the general link rule. A chat URL on port 8443 is not
  // matched here and then leaves as an ordinary public https link.
  if (commands::is_https_url_on_hosts(url.href(), chat_hosts())) return allow();
  if (commands::is_https_url_on_hosts(url.href(), identity_hosts())) return allow();
  if (is_offline_page_url(url)) return allow();
  if (url.scheme() == "about" && (url.pathname() == "blank" || url.pathname() == "srcdoc")) return allow();
  if (auto target = external_link_target(url.href())) return open_outside(std::move(*target));
  return deny();
}

bool guard_navigation(platform::shell::Shell& app, const std::atomic<bool>& update_required, const std::string& url) {
  const auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  NavigationDecision decision = decide_navigation(*parsed, update_required.load(std::memory_order_acquire));
  if (decision.kind == NavigationDecision::Kind::OpenOutside) {
    (void)open_url_in_system_browser(app, decision.url->href());
  }
  // OpenOutside returns false as well, so the window keeps its page while the browser opens the
  // link.
  return decision.kind == NavigationDecision::Kind::Allow;
}

void handle_new_window(platform::shell::Shell& app, const std::atomic<bool>& update_required, const std::string& url) {
  const auto parsed = base::Url::parse(url);
  if (!parsed) return;
  if (auto target = new_window_target(parsed->href(), update_required.load(std::memory_order_acquire))) {
    (void)open_url_in_system_browser(app, target->href());
  }
}

}  // namespace quorvel::app
