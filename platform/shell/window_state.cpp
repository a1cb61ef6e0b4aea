/*
 * Converts window states to and from a JSON object keyed by window label, and reads and replaces
 * the file that holds it. Reading is lenient at two levels: a value of the wrong kind is left out
 * by itself, while a window that passes the type checks but fits no screen discards the whole
 * result. Writing goes through a temporary file and a rename, so a reader finds either the old
 * text or the new one. No state is kept between calls.
 */
#include "platform/shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace quorvel::platform::shell {
namespace {

using nlohmann::json;

// The range is checked on the 64-bit value before the cast, which would otherwise turn 4294967296
// into a 32-bit 0. T must be narrower than 64 bits for the comparisons to hold. A number written
// as 5.0 is not an integer here.
template <class T>
std::optional<T> integer_at(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

// What a screen can show: the toolkit's windows are at most 32767 pixels a side, and positions
// are 16-bit coordinates. A size of 0 is no window at all.
constexpr std::int64_t kMaxSide = 32767;
constexpr std::int64_t kMinCoordinate = -32768;
constexpr std::int64_t kMaxCoordinate = 32767;

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// A missing size or position passes. The sides widen to 64 bits on the way into within(), so
// unsigned widths and signed limits compare correctly.
bool shows_on_a_screen(const SavedWindow& saved) {
  if (saved.size && !(within(saved.size->width, 1, kMaxSide) && within(saved.size->height, 1, kMaxSide))) return false;
  return !saved.position || (within(saved.position->x, kMinCoordinate, kMaxCoordinate) &&
                             within(saved.position->y, kMinCoordinate, kMaxCoordinate));
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  // With exceptions turned off, broken text gives a discarded value, which is not an object and so
  // ends in the empty result below.
  const json root = json::parse(text, nullptr, false);
  if (!root.is_object()) return states;
  for (const auto& [label, entry] : root.items()) {
    if (!entry.is_object()) continue;
    SavedWindow saved;
    // A width of -1 does not fit the type, so only the size is dropped; 40000 does fit, fails the
    // screen check and empties the result. Width and height count only as a pair, as do x and y.
    const auto width = integer_at<std::uint32_t>(entry, "width");
    const auto height = integer_at<std::uint32_t>(entry, "height");
    if (width && height) saved.size = Size{*width, *height};
    const auto x = integer_at<std::int32_t>(entry, "x");
    const auto y = integer_at<std::int32_t>(entry, "y");
    if (x && y) saved.position = Position{*x, *y};
    if (const auto found = entry.find("maximized"); found != entry.end() && found->is_boolean()) {
      saved.maximized = found->get<bool>();
    }
    // A window no screen could show means the file is broken: none of it is used.
    if (!shows_on_a_screen(saved)) return {};
    states[label] = saved;
  }
  return states;
}

std::string render_window_states(const WindowStates& states) {
  // Starting from an explicit object makes an empty map render as "{}"; a default json value would
  // render as "null".
  json root = json::object();
  for (const auto& [label, saved] : states) {
    json entry = json::object();
    if (saved.size) {
      entry["width"] = saved.size->width;
      entry["height"] = saved.size->height;
    }
    if (saved.position) {
      entry["x"] = saved.position->x;
      entry["y"] = saved.position->y;
    }
    if (saved.maximized) entry["maximized"] = *saved.maximized;
    root[label] = std::move(entry);
  }
  return root.dump();
}

WindowStates read_window_states(const std::filesystem::path& file) {
  const auto text = base::fs::read_regular_file(file);
  if (!text) return {};
  return parse_window_states(*text);
}

base::Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up as a failed
  // open below.
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::string text = render_window_states(states);
  const std::filesystem::path temporary = file.string() + ".tmp";
  // The temporary name is fixed, so O_TRUNC clears what an interrupted run left there, and
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::ErrorKind::Unavailable, std::string("window state: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return base::fail(base::ErrorKind::Unavailable, "window state: the file could not be written");
  }
  return {};
}

}  // namespace quorvel::platform::shell
