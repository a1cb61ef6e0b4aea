// What window "main" may load: its own pages stay in the window, acceptable links go to the
// system browser, everything else is refused. New windows are never opened.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::app {

struct NavigationDecision {
  enum class Kind : std::uint8_t { Allow, OpenOutside, Deny };
  Kind kind = Kind::Deny;
  std::optional<base::Url> url;  // OpenOutside only
};

// In update-required mode only the update-required pages load and only download-site links
// leave; otherwise the chat and identity hosts, the offline pages and about:blank/srcdoc load.
[[nodiscard]] NavigationDecision decide_navigation(const base::Url& url, bool update_required);

// A public https link without credentials (any port), as the parser normalised it.
[[nodiscard]] std::optional<base::Url> external_link_target(std::string_view text);

// external_link_target, and in update-required mode only on the download site.
[[nodiscard]] std::optional<base::Url> new_window_target(std::string_view text, bool update_required);

// quorvel-offline://localhost (any port), or the http form on quorvel-offline.localhost without
// a port; never with credentials.
[[nodiscard]] bool is_offline_page_url(const base::Url& url);

// The navigation handler of window "main": true only for Allow; OpenOutside hands the URL to
// the system browser.
[[nodiscard]] bool guard_navigation(platform::shell::Shell& app, const std::atomic<bool>& update_required,
                                    const std::string& url);

// The new-window handler of window "main": nothing opens in the application.
void handle_new_window(platform::shell::Shell& app, const std::atomic<bool>& update_required, const std::string& url);

}  // namespace quorvel::app
