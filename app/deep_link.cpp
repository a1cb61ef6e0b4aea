/*
 * Turns links of the application's own scheme into chat addresses and opens them in the main
 * window. An event's payload is parsed into links, and map_deep_link checks each against the
 * accepted shape and the list of chat paths until one gives a target. If the offline page is
 * showing, build_offline_url wraps that target in the retry address. The window is shown last,
 * whether or not a link was opened.
 */
#include "app/deep_link.hpp"

#include <array>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/main_window.hpp"
#include "app/navigation.hpp"
#include "base/json.hpp"

namespace quorvel::app {
namespace {

constexpr std::size_t kMaxLinkBytes = 2048;

constexpr std::array<std::string_view, 29> kChatPaths = {
    "",           "account",       "balance",  "catalog/**", "chat",      "chat/*",        "company",
    "data-protection", "discover", "discover/*", "join",     "kit",        "knowledge", "knowledge/*",
    "knowledge/join", "library/**", "preferences", "pricing", "privacy",   "s/*",           "settings",
    "signin",     "skills",        "skills/*", "skills/catalog", "subscriptions", "support", "team-terms",
    "terms",
};

// Empty parts are kept: "settings/" gives "settings" and "", and an empty text gives one empty
// part. path_segments relies on this to notice doubled and trailing slashes.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

bool pattern_matches(std::string_view pattern, const std::vector<std::string_view>& segments) {
  std::size_t next = 0;
  for (const auto part : split(pattern)) {
    // The root pattern splits into one empty part; skipping it leaves a pattern that matches only
    // an empty segment list.
    if (part.empty()) continue;
    if (part == "**") return true;
    if (next == segments.size()) return false;
    if (part != "*" && part != segments[next]) return false;
    ++next;
  }
  return next == segments.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segments of an acceptable path, or none.
std::optional<std::vector<std::string_view>> path_segments(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  // The root path gives an empty list, and must leave before split would turn it into one empty
  // segment, which the loop refuses.
  if (path.empty()) return segments;
  segments = split(path);
  for (const auto segment : segments) {
    if (segment.empty() || segment == "." || segment == ".." || segment.contains('\\') ||
        check_percent_escapes(segment)) {
      return std::nullopt;
    }
  }
  return segments;
}

}  // namespace

bool check_percent_escapes(std::string_view segment) {
  for (std::size_t i = segment.find('%'); i != std::string_view::npos; i = segment.find('%', i + 1)) {
    // Both digits must lie inside the segment: in "a%2" the sign is at 1 and the size is 3, so 1 +
    // 2 >= 3 reports it.
    if (i + 2 >= segment.size()) return true;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return true;
    const int value = high * 16 + low;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Such an escape would change the path's segments if
    // something decoded it later, and "%25" could hide a second escape. Values from 0x80 up pass.
    if (value < 0x20 || value == 0x7F || value == '%' || value == '.' || value == '/' || value == '\\') return true;
  }
  return false;
}

// There are three outcomes: none for a foreign scheme or an origin that does not parse, the
// origin's root for a link that fails a check or matches no path, and otherwise the mapped page.
std::optional<base::Url> map_deep_link(const base::Url& link, std::string_view chat_origin) {
  if (link.scheme() != "quorvel") return std::nullopt;
  auto origin = base::Url::parse(chat_origin);
  if (!origin) return std::nullopt;
  const bool well_formed = link.hostname() == "chat" && link.username().empty() &&
                           link.href().size() <= kMaxLinkBytes && link.password().empty() && !link.port();
  if (!well_formed) return *origin;
  const auto segments = path_segments(link.pathname());
  if (!segments) return *origin;
  for (const auto pattern : kChatPaths) {
    if (!pattern_matches(pattern, *segments)) continue;
    // Starting from the origin means only the path and query come from the link; its fragment is
    // dropped.
    base::Url target = *origin;
    target.set_pathname(link.pathname());
    // A query that is present but empty is kept apart from a missing one, so "settings?" keeps its
    // question mark.
    target.set_query(link.query() ? std::optional<std::string_view>(*link.query()) : std::nullopt);
    return target;
  }
  return *origin;
}

std::expected<base::Url, base::UrlError> build_offline_url(const std::optional<base::Url>& target) {
  std::string text = std::string(kOfflineScheme) + "://localhost/retry";
  if (target) {
    // The root path adds nothing, so the address ends in "retry" and not "retry/".
    if (target->pathname() != "/") text += target->pathname();
    if (target->query()) text += "?" + *target->query();
  }
  return base::Url::parse(text);
}

void handle_deep_link_event(platform::shell::Shell& app, std::string_view chat_origin,
                            const std::atomic<bool>& update_required, std::string_view payload) {
  auto texts = base::read_json<std::vector<std::string>>(payload);
  if (!texts) return;
  std::vector<base::Url> links;
  for (const auto& text : *texts) {
    auto link = base::Url::parse(text);
    // One text that does not parse discards the whole event, even if links before it were good,
    // and the window is not shown.
    if (!link) return;
    links.push_back(std::move(*link));
  }
  if (!update_required.load(std::memory_order_acquire)) {
    std::optional<base::Url> target;
    for (const auto& link : links) {
      // The assignment is intended: the first link that maps ends the loop. A link that falls back
      // to the root page counts as mapped, so later links are not tried.
      if ((target = map_deep_link(link, chat_origin))) break;
    }
    const std::string label(kMainWindow);
    if (target && app.has_webview(label)) {
      // From the offline page the link goes through its retry address, which loads the chat
      // page once the chat host answers.
      if (auto current = app.url(label)) {
        auto shown = base::Url::parse(*current);
        if (shown && is_offline_page_url(*shown)) {
          // If the retry address cannot be built, the target stays the chat address.
          if (auto offline = build_offline_url(target)) target = std::move(*offline);
        }
      }
      (void)app.navigate(label, target->href());
    }
  }
  show_main_window(app);
}

}  // namespace quorvel::app
