// The embedded browser: a child web view beside the chat page in the main window, which only
// the page opens and steers. It opens any http or https page; the public-address rules are the
// assistant's, not the person's.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/dispatch.hpp"
#include "base/url.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::app {

inline constexpr std::string_view kEmbeddedBrowserLabel = "browser";

// The page's rectangle in physical pixels.
struct PhysicalBounds {
  platform::shell::Position position;
  platform::shell::Size size;
  friend bool operator==(const PhysicalBounds&, const PhysicalBounds&) = default;
};

// CSS pixels times the scale (above 0, at most 8), each rounded half away from zero and within 0
// to 16,384; else "the browser's rectangle is out of range" (InvalidRequest).
[[nodiscard]] base::Result<PhysicalBounds> scale_browser_bounds(const commands::Bounds& bounds);

// An http or https page; else "only http and https pages open" (InvalidRequest).
[[nodiscard]] base::Result<base::Url> check_browser_page_url(std::string_view url);

// Closes the embedded browser if it is open; a failure is ignored.
void close_embedded_browser(platform::shell::Shell& app);

// "the browser could not be opened" (Unavailable) when the system's opener fails.
[[nodiscard]] base::Result<void> open_url_in_system_browser(platform::shell::Shell& app, std::string url);

// The web view "browser" at `bounds` loading `url`: page loads reported on `events`, navigations
// kept to http and https pages, new windows loaded in place, downloads, camera and microphone
// refused.
[[nodiscard]] platform::shell::ChildWebViewOptions build_embedded_browser(platform::shell::Shell& app,
                                                                          std::string url,
                                                                          platform::shell::Channel events,
                                                                          PhysicalBounds bounds);

// Fills the bodies of `browser_open` and `browser_control`.
void add_embedded_browser_commands(commands::CommandBodies& bodies);

}  // namespace quorvel::app
