/*
 * Runs the one web view that the page's `browser_open` and `browser_control` commands work on,
 * found each time by its fixed label. Opening checks the URL and scales the rectangle first, then
 * closes the old view and adds a new one with the handlers that report page loads and hold the
 * view to http and https. Control commands look the view up again on each call, so no state about
 * it is kept here. URLs from the page, from navigations and from new windows go through the same
 * parser. A body that succeeds answers with the JSON text `null`.
 */
#include "app/browser.hpp"

#include <cmath>
#include <utility>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "cdp/address.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace shell = platform::shell;
using base::ErrorKind;

constexpr double kMaxScale = 8;
// Small enough for both std::int32_t and std::uint32_t, so the casts in scale_browser_bounds
// cannot overflow once a value has passed this limit.
constexpr double kMaxPhysical = 16'384;
constexpr std::string_view kCouldNotDoThat = "the browser could not do that";
const std::string kLabel(kEmbeddedBrowserLabel);

// A failed web view operation, in the one message the page gets for all of them.
base::Result<void> done(const shell::Result<void>& operation) {
  if (!operation) return base::fail(ErrorKind::Unavailable, kCouldNotDoThat);
  return {};
}

// Written by hand as one JSON object. Only the URL needs the escaping append, since both kinds are
// fixed words. Any phase other than Started is reported as "loaded".
std::string page_load_event(const shell::PageLoad& load) {
  std::string out = "{\"kind\":";
  out += load.phase == shell::PageLoadPhase::Started ? "\"loading\"" : "\"loaded\"";
  out += ",\"url\":";
  base::append_json_string(out, load.url);
  out += '}';
  return out;
}

asio::awaitable<base::Result<std::string>> browser_open(commands::CommandCall& call, std::string& url,
                                                        commands::Bounds& bounds, shell::Channel& events) {
  QV_CO_TRY(base::Url page, check_browser_page_url(url));
  QV_CO_TRY(PhysicalBounds physical, scale_browser_bounds(bounds));
  // Taken before the view is touched, so a page change during the open shows up in the comparison
  // at the end.
  const std::uint64_t snapshot = call.shell.page_generation->load(std::memory_order_acquire);
  if (call.app == nullptr) co_return base::fail(ErrorKind::Unavailable, "the main window is gone");
  shell::Shell& app = *call.app;
  // The new view takes the same label, so the old one has to go first. This comes after the URL
  // and rectangle checks: a refused request leaves the browser that is already open as it was.
  close_embedded_browser(app);
  const std::string main(kMainWindow);
  if (!app.has_webview(main)) co_return base::fail(ErrorKind::Unavailable, "the main window is gone");
  QV_CO_TRY_VOID(done(app.add_child_webview(main, build_embedded_browser(app, page.href(), events, physical))));
  // The generation moved while the view was being added, so the page holding `events` has been
  // replaced. The fresh view is closed again rather than left open with no page to steer it.
  if (call.shell.page_generation->load(std::memory_order_acquire) != snapshot) {
    close_embedded_browser(app);
    co_return base::fail(ErrorKind::InvalidRequest, "the page that asked for this browser is gone");
  }
  co_return std::string("null");
}

base::Result<void> control_browser(shell::Shell& app, const commands::BrowserControl& control) {
  using Action = commands::BrowserControl::Action;
  if (!app.has_webview(kLabel)) {
    if (control.action == Action::Hide || control.action == Action::Close) return {};
    return base::fail(ErrorKind::InvalidRequest, "the browser is not open");
  }
  switch (control.action) {
    case Action::Navigate: {
      QV_TRY(base::Url page, check_browser_page_url(control.url));
      return done(app.navigate(kLabel, page.href()));
    }
    case Action::Back:
      return done(app.eval(kLabel, "history.back()"));
    case Action::Forward:
      return done(app.eval(kLabel, "history.forward()"));
    case Action::Reload:
      return done(app.reload(kLabel));
    case Action::Bounds: {
      QV_TRY(PhysicalBounds physical, scale_browser_bounds(control.bounds));
      // Two separate steps: if the position fails the size is not touched, and if the size fails
      // the view stays at its new position.
      QV_TRY_VOID(done(app.set_position(kLabel, physical.position)));
      return done(app.set_size(kLabel, physical.size));
    }
    case Action::Show:
      return done(app.show(kLabel));
    case Action::Hide:
      return done(app.hide(kLabel));
    case Action::Close:
      return done(app.close_webview(kLabel));
    case Action::External: {
      auto current = app.url(kLabel);
      if (!current) return base::fail(ErrorKind::Unavailable, kCouldNotDoThat);
      // This is the address the view reports now, which may differ from the one it was opened
      // with, so it is checked before it reaches the system's opener.
      QV_TRY(base::Url page, check_browser_page_url(*current));
      return open_url_in_system_browser(app, page.href());
    }
  }
  // Each enumerator returns inside the switch; only a value outside the enumeration gets here.
  return {};
}

asio::awaitable<base::Result<std::string>> browser_control(commands::CommandCall& call,
                                                           commands::BrowserControl& control) {
  // Without a shell even Hide and Close fail, unlike in control_browser, where a missing view lets
  // them pass.
  if (call.app == nullptr) co_return base::fail(ErrorKind::InvalidRequest, "the browser is not open");
  QV_CO_TRY_VOID(control_browser(*call.app, control));
  co_return std::string("null");
}

}  // namespace

base::Result<PhysicalBounds> scale_browser_bounds(const commands::Bounds& bounds) {
  const auto refused = [] { return base::fail(ErrorKind::InvalidRequest, "the browser's rectangle is out of range"); };
  // NaN compares false with everything, so the two range tests alone would let it through.
  if (!std::isfinite(bounds.scale) || bounds.scale <= 0 || bounds.scale > kMaxScale) return refused();
  double scaled[4] = {};
  const double given[4] = {bounds.x, bounds.y, bounds.width, bounds.height};
  for (int i = 0; i < 4; ++i) {
    // std::round rounds half away from zero; -0 passes as 0.
    scaled[i] = std::round(given[i] * bounds.scale);
    // The limits apply to the rounded value. With scale 8, 2048.05 gives 16384.4, rounds to 16384
    // and passes, while 2048.1 gives 16384.8, rounds to 16385 and is refused. Likewise -0.2 at
    // scale 1 rounds to -0 and passes.
    if (!std::isfinite(scaled[i]) || scaled[i] < 0 || scaled[i] > kMaxPhysical) return refused();
  }
  return PhysicalBounds{{static_cast<std::int32_t>(scaled[0]), static_cast<std::int32_t>(scaled[1])},
                        {static_cast<std::uint32_t>(scaled[2]), static_cast<std::uint32_t>(scaled[3])}};
}

base::Result<base::Url> check_browser_page_url(std::string_view url) {
  auto page = cdp::parse_http_page_url(url);
  if (!page) return base::fail(ErrorKind::InvalidRequest, "only http and https pages open");
  return std::move(*page);
}

void close_embedded_browser(shell::Shell& app) { (void)app.close_webview(kLabel); }

base::Result<void> open_url_in_system_browser(shell::Shell& app, std::string url) {
  if (!app.open_url(std::move(url))) return base::fail(ErrorKind::Unavailable, "the browser could not be opened");
  return {};
}

shell::ChildWebViewOptions build_embedded_browser(shell::Shell& app, std::string url, shell::Channel events,
                                                  PhysicalBounds bounds) {
  shell::ChildWebViewOptions options;
  options.label = kLabel;
  options.url = std::move(url);
  options.position = bounds.position;
  options.size = bounds.size;
  // The channel is captured by value because the handler runs after this function has returned. A
  // failed send is dropped, so page loading does not depend on the page listening.
  options.handlers.page_load = [events](const std::string&, const shell::PageLoad& load) {
    (void)events.send(page_load_event(load));
  };
  options.handlers.navigation = [](const std::string& target) {
    return cdp::parse_http_page_url(target).has_value();
  };
  // The shell is captured by reference and must outlive the view's handlers. The view is looked up
  // again because it may have been closed by the time a window is requested; a target that does
  // not parse is dropped silently.
  options.handlers.new_window = [&app](const std::string& target) {
    auto page = cdp::parse_http_page_url(target);
    if (page && app.has_webview(kLabel)) (void)app.navigate(kLabel, page->href());
  };
  options.handlers.download = [](const std::string&, shell::DownloadEvent&) { return false; };
  // Camera and microphone are refused without asking the person.
  options.handlers.media_permission = [](shell::MediaKind) { return false; };
  return options;
}

void add_embedded_browser_commands(commands::CommandBodies& bodies) {
  bodies.browser_open = browser_open;
  bodies.browser_control = browser_control;
}

}  // namespace quorvel::app
