// The two settings files: "desktop-providers.json", which the person edits by hand and start-up
// reads, and "preferences.json", which start-up reads and the page commands write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/catalogue.hpp"

namespace quorvel::app {

// The shapes alone: an object with known keys or an array of the values in order.
[[nodiscard]] std::expected<providers::Settings, base::JsonError> read_settings(std::string_view text);
[[nodiscard]] std::expected<providers::Preferences, base::JsonError> read_preferences(std::string_view text);

// Absolute program paths, absolute ACP commands, ACP ids of 1 to 32 of a-z, 0-9 and "-",
// local endpoint ids "local:..." on loopback http addresses.
[[nodiscard]] bool settings_follow_rules(const providers::Settings& settings);

// Only the entries a start may trust: valid servers, profiles named properly whose id is their
// base, "@" and a number, plain model ids; then the first 16 servers and 16 profiles.
[[nodiscard]] providers::Preferences filter_stored_preferences(providers::Preferences preferences);

// The start-up loads. A file that is missing, unreadable, malformed or breaks a rule counts as
// absent, without a word: a broken file must never keep the application from starting.
[[nodiscard]] providers::Settings load_desktop_settings(const std::filesystem::path& file);
[[nodiscard]] providers::Preferences load_stored_preferences(const std::filesystem::path& file);

// The text "preferences.json" holds: every key, two blanks of indent per level, no final newline.
[[nodiscard]] std::string render_preferences(const providers::Preferences& preferences);

// The points a preferences write passes, in order.
enum class PreferencesWriteStep : std::uint8_t {
  FolderMade,
  TemporaryOpened,
  TemporaryWritten,
  TemporarySynced,
  Renamed,
};

// Writes the whole text to "<target>.tmp" beside the target (its folders made first), flushes it
// to disk and renames it over the target, so the target holds the old or the new complete text
// whenever the process dies. Every failure is Unavailable "the settings could not be saved".
[[nodiscard]] base::Result<void> write_preferences_file(const providers::Preferences& preferences,
                                                        const std::filesystem::path& target);
// The same, ending as a failure right after the first step for which `stop` is true: where a
// crash would leave the files.
[[nodiscard]] base::Result<void> write_preferences_file(const providers::Preferences& preferences,
                                                        const std::filesystem::path& target,
                                                        const std::function<bool(PreferencesWriteStep)>& stop);

}  // namespace quorvel::app
