// The window-state file: each window's last size, position and maximised state, kept between
// runs in the configuration folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/shell/geometry.hpp"

namespace quorvel::platform::shell {

struct SavedWindow {
  std::optional<Size> size;
  std::optional<Position> position;
  std::optional<bool> maximized;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};
using WindowStates = std::map<std::string, SavedWindow>;

// Unknown keys and values of the wrong type are skipped; a text that is not JSON, or a window no
// screen could show (a side of 0 or over 32767, a position outside 16 bits), gives nothing.
[[nodiscard]] WindowStates parse_window_states(std::string_view text);
[[nodiscard]] std::string render_window_states(const WindowStates& states);

// A missing or unreadable file, or one that is not a regular file, gives nothing.
[[nodiscard]] WindowStates read_window_states(const std::filesystem::path& file);
// Written atomically (temporary file, flush, rename), creating the folder when needed.
[[nodiscard]] base::Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace quorvel::platform::shell
