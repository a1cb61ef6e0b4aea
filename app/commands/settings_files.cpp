#include "app/commands/settings_files.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.hpp"
#include "engine/added.hpp"

namespace quorvel::app {
namespace {

constexpr std::size_t kMaxStoredEntries = 16;

bool is_acp_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

template <class T>
void keep_first(std::vector<T>& list, std::size_t count) {
  if (list.size() > count) list.resize(count);
}

}  // namespace

std::expected<providers::Settings, base::JsonError> read_settings(std::string_view text) {
  return base::read_json<providers::Settings>(text);
}

std::expected<providers::Preferences, base::JsonError> read_preferences(std::string_view text) {
  return base::read_json<providers::Preferences>(text);
}

bool settings_follow_rules(const providers::Settings& settings) {
  return std::ranges::all_of(settings.binaries, [](const auto& entry) { return is_absolute_path(entry.second); }) &&
         std::ranges::all_of(settings.acp_agents, [](const auto& acp) { return is_absolute_path(acp.command); }) &&
         std::ranges::all_of(settings.acp_agents, [](const auto& acp) { return is_acp_id(acp.id); }) &&
         std::ranges::all_of(settings.local_endpoints, [](const auto& entry) {
           return entry.first.starts_with("local:") && providers::is_loopback_http_url(entry.second);
         });
}

providers::Preferences filter_stored_preferences(providers::Preferences preferences) {
  std::erase_if(preferences.servers, [](const auto& server) { return !providers::is_valid_stored_server(server); });
  std::erase_if(preferences.profiles, [](const providers::Profile& profile) {
    return !providers::check_display_name(profile.name) || !providers::is_numbered_id(profile.id, profile.base + "@");
  });
  std::erase_if(preferences.default_models,
                [](const auto& entry) { return !providers::check_model_id(entry.second); });
  keep_first(preferences.servers, kMaxStoredEntries);
  keep_first(preferences.profiles, kMaxStoredEntries);
  return preferences;
}

providers::Settings load_desktop_settings(const std::filesystem::path& file) {
  const auto text = base::fs::read_regular_file(file);
  if (!text) return {};
  auto settings = read_settings(*text);
  if (!settings || !settings_follow_rules(*settings)) return {};
  return std::move(*settings);
}

providers::Preferences load_stored_preferences(const std::filesystem::path& file) {
  const auto text = base::fs::read_regular_file(file);
  if (!text) return {};
  auto preferences = read_preferences(*text);
  if (!preferences) return {};
  return filter_stored_preferences(std::move(*preferences));
}

}  // namespace quorvel::app
