// The two settings files read at start: "desktop-providers.json", which the person edits by
// hand, and "preferences.json", which the page commands write. Reading only.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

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

}  // namespace quorvel::app
