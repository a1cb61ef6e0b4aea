// The page's own window: moving it with the pointer, zooming it, and whether it is in full
// screen; and the system notifications the page raises.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatch.hpp"

namespace quorvel::app::commands {

inline constexpr std::string_view kWindowNotMoved = "the window could not be moved";
inline constexpr std::string_view kNotificationTextRefused = "the notification text is too long or empty";
inline constexpr std::string_view kNotificationNotShown = "the notification could not be shown";
inline constexpr std::size_t kMaxNotificationTextBytes = 8192;
inline constexpr std::size_t kMaxNotificationTitleChars = 120;
inline constexpr std::size_t kMaxNotificationBodyChars = 1000;

// None for a text over 8192 bytes, or over `max_chars` code points once white space and control
// characters are trimmed from both ends; inner control characters become blanks.
[[nodiscard]] std::optional<std::string> clean_notification_text(std::string_view text, std::size_t max_chars);

// Fills the bodies of `start_dragging`, `window_frame` and `show_notification`.
void add_window_commands(CommandBodies& bodies);

}  // namespace quorvel::app::commands
