/*
 * Runs the page's window and notification commands against the shell. Each command body copies the
 * shell pointer and window label out of the call, wraps its shell calls in a named lambda and
 * awaits that through on_window. Success is answered with JSON text, and a failed move or
 * notification with a fixed error message. Notification texts must pass clean_notification_text
 * before the shell is asked for anything. add_window_commands puts the three bodies into the table
 * they are called from.
 */
#include "app/commands/window.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/text.hpp"

namespace quorvel::app::commands {
namespace {

namespace shell = platform::shell;
using Reply = boost::asio::awaitable<base::Result<std::string>>;
using base::ErrorKind;

// The trimmed set: white space and control characters.
bool is_trimmed(char32_t c) {
  // The range 8192 to 8202 stops just short of U+200B (8203), so a zero-width space at either end
  // is kept.
  return c <= 32 || (c >= 127 && c <= 160) || c == 5760 || (c >= 8192 && c <= 8202) || c == 8232 || c == 8233 ||
         c == 8239 || c == 8287 || c == 12288;
}

// Narrower than is_trimmed: a plain space (32) and a no-break space (160) are cut at the ends but
// stay as they are inside the text.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// The window calls wait for the main loop, so they run on the blocking pool, not a task thread.
template <class F>
auto on_window(F op) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  // The outer optional says whether the pool delivered an outcome, and the operation's own result
  // sits inside it, so callers have to test both layers.
  auto done = co_await base::async::run_blocking(std::move(op));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

Reply start_dragging(CommandCall& call, bool& zoom) {
  shell::Shell* app = call.app;
  std::string label = call.window_label;
  // Named: g++ 12 destroys a lambda written inside a co_await twice.
  auto move = [app, label, zoom]() -> base::Result<void> {
    if (!zoom) return app->start_dragging(label);
    const auto maximized = app->is_maximized(label);
    // A failed query counts as "not maximized", so the zoom then maximizes.
    if (maximized && *maximized) return app->unmaximize(label);
    return app->maximize(label);
  };
  auto moved = co_await on_window(std::move(move));
  if (!moved || !*moved) co_return base::fail(ErrorKind::Unavailable, kWindowNotMoved);
  co_return std::string("null");
}

Reply window_frame(CommandCall& call) {
  shell::Shell* app = call.app;
  std::string label = call.window_label;
  auto ask = [app, label] { return app->is_fullscreen(label); };
  auto fullscreen = co_await on_window(std::move(ask));
  // Three layers are opened here: the pool's outcome, the shell's result and the answer itself. A
  // failure in either of the first two reads as "overlay", so this command never replies with an
  // error.
  const bool full = fullscreen && *fullscreen && **fullscreen;
  co_return std::string(full ? R"("fullscreen")" : R"("overlay")");
}

Reply show_notification(CommandCall& call, std::string& title, std::string& body) {
  auto clean_title = clean_notification_text(title, kMaxNotificationTitleChars);
  // A title that trims to nothing is refused, while the body below may end up empty.
  if (!clean_title || clean_title->empty()) co_return base::fail(ErrorKind::InvalidRequest, kNotificationTextRefused);
  auto clean_body = clean_notification_text(body, kMaxNotificationBodyChars);
  if (!clean_body) co_return base::fail(ErrorKind::InvalidRequest, kNotificationTextRefused);
  shell::Shell* app = call.app;
  shell::Notification notification{0, std::nullopt, std::move(*clean_title), std::move(*clean_body)};
  // Mutable, because the captured notification is moved out when the lambda runs; the lambda is
  // good for one call.
  auto show = [app, notification = std::move(notification)]() mutable {
    return app->show_notification(std::move(notification));
  };
  auto shown = co_await on_window(std::move(show));
  if (!shown || !*shown) co_return base::fail(ErrorKind::Unavailable, kNotificationNotShown);
  co_return std::string("null");
}

}  // namespace

std::optional<std::string> clean_notification_text(std::string_view text, std::size_t max_chars) {
  // Measured on the raw bytes before trimming, so 8193 spaces are refused although nothing would
  // be left of them.
  if (text.size() > kMaxNotificationTextBytes) return std::nullopt;
  const std::string valid = base::decode_utf8_lossy(text);
  // The views point into `valid`, which therefore has to stay unchanged and alive until `out` is
  // built.
  std::vector<std::pair<char32_t, std::string_view>> chars;
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    // next_code_point moves `i` past the character, so `i - start` is its length in bytes: 2 for
    // U+0436.
    const char32_t c = base::next_code_point(valid, i);
    chars.emplace_back(c, std::string_view(valid).substr(start, i - start));
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && is_trimmed(chars[first].first)) ++first;
  while (last > first && is_trimmed(chars[last - 1].first)) --last;
  // Counts code points, not bytes: 2000 two-byte letters are 4000 bytes but pass a limit of 2000.
  if (last - first > max_chars) return std::nullopt;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    // Each inner control character becomes one blank and runs are not merged, so "a\r\nb" gets two
    // blanks.
    if (is_control(chars[i].first)) {
      out += ' ';
    } else {
      out.append(chars[i].second);
    }
  }
  return out;
}

void add_window_commands(CommandBodies& bodies) {
  bodies.start_dragging = start_dragging;
  bodies.window_frame = window_frame;
  bodies.show_notification = show_notification;
}

}  // namespace quorvel::app::commands
