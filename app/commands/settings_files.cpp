/*
 * Reads the two settings files into engine values and writes the preferences back. Both loads read
 * a regular file, parse its shape and then apply the rules, but one broken rule discards the whole
 * desktop settings, while stored preferences lose just the offending entries. A write goes through
 * a temporary file, a flush and a rename, in that order, so the target is never seen half written.
 */
#include "app/commands/settings_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json_value.hpp"
#include "engine/added.hpp"

namespace quorvel::app {
namespace {

// Applies to servers and to profiles separately; default models have no such limit.
constexpr std::size_t kMaxStoredEntries = 16;

// Capitals and underscores are refused: "my-agent-2" passes, "Mine" and "my_agent" do not.
bool is_acp_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

// The size test matters because resize would otherwise pad a shorter list with default entries.
template <class T>
void keep_first(std::vector<T>& list, std::size_t count) {
  if (list.size() > count) list.resize(count);
}

constexpr std::string_view kNotSaved = "the settings could not be saved";

// write may take just part of the text, so the loop drops what was written and goes on with the
// rest. An interrupted call is repeated; a result of zero counts as failure, or the loop might
// never end.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself last: the folder's entry is on disk once its folder is synced.
void sync_folder(const std::filesystem::path& folder) {
  // Best effort: the rename has already happened, so a failure here is not reported.
  const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

std::expected<providers::Settings, base::JsonError> read_settings(std::string_view text) {
  return base::read_json<providers::Settings>(text);
}

std::expected<providers::Preferences, base::JsonError> read_preferences(std::string_view text) {
  return base::read_json<providers::Preferences>(text);
}

// An empty list passes, so default settings follow the rules.
bool settings_follow_rules(const providers::Settings& settings) {
  return std::ranges::all_of(settings.binaries, [](const auto& entry) { return is_absolute_path(entry.second); }) &&
         std::ranges::all_of(settings.acp_agents, [](const auto& acp) { return is_absolute_path(acp.command); }) &&
         std::ranges::all_of(settings.acp_agents, [](const auto& acp) { return is_acp_id(acp.id); }) &&
         std::ranges::all_of(settings.local_endpoints, [](const auto& entry) {
           return entry.first.starts_with("local:") && providers::is_loopback_http_url(entry.second);
         });
}

// Invalid entries go before the cut, so they take up none of the 16 places. The order of the rest
// is kept.
providers::Preferences filter_stored_preferences(providers::Preferences preferences) {
  std::erase_if(preferences.servers, [](const auto& server) { return !providers::is_valid_stored_server(server); });
  // The id must continue the profile's own base: "claude@2" fits base "claude", "codex@2" does
  // not.
  std::erase_if(preferences.profiles, [](const providers::Profile& profile) {
    return !providers::check_display_name(profile.name) || !providers::is_numbered_id(profile.id, profile.base + "@");
  });
  // Just the model id is checked, so an entry for an unknown provider stays.
  std::erase_if(preferences.default_models,
                [](const auto& entry) { return !providers::check_model_id(entry.second); });
  keep_first(preferences.servers, kMaxStoredEntries);
  keep_first(preferences.profiles, kMaxStoredEntries);
  return preferences;
}

std::string render_preferences(const providers::Preferences& preferences) {
  // The compact writer gives the keys in their order and valid UTF-8; the ordered value keeps
  // that order while indenting it.
  const auto ordered = base::OrderedJsonValue::parse(base::write_json(preferences), nullptr, false);
  // Non-ASCII text is written as it is, and the replace handler keeps dump from throwing on
  // invalid UTF-8.
  return ordered.dump(2, ' ', false, base::OrderedJsonValue::error_handler_t::replace);
}

base::Result<void> write_preferences_file(const providers::Preferences& preferences,
                                          const std::filesystem::path& target) {
  return write_preferences_file(preferences, target, [](PreferencesWriteStep) { return false; });
}

base::Result<void> write_preferences_file(const providers::Preferences& preferences,
                                          const std::filesystem::path& target,
                                          const std::function<bool(PreferencesWriteStep)>& stop) {
  const auto not_saved = [] { return base::fail(base::ErrorKind::Unavailable, kNotSaved); };
  const std::string text = render_preferences(preferences);
  const std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent path and is refused, as is a path ending in a slash.
  if (folder.empty() || !target.has_filename()) return not_saved();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return not_saved();
  if (stop(PreferencesWriteStep::FolderMade)) return not_saved();

  std::filesystem::path temporary = target;
  // "preferences.json" becomes "preferences.json.tmp" in the same folder, which keeps the rename
  // within one directory.
  temporary.replace_extension("json.tmp");
  {
    // Truncating lets a temporary left by a stopped write be reused; a symbolic link under that
    // name makes the open fail. The enclosing block closes the file before the rename.
    const base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return not_saved();
    if (stop(PreferencesWriteStep::TemporaryOpened)) return not_saved();
    if (!write_all(fd.get(), text)) return not_saved();
    if (stop(PreferencesWriteStep::TemporaryWritten)) return not_saved();
    // Flushed before the rename: a crash after it must not leave an empty file in the target's place.
    if (::fsync(fd.get()) != 0) return not_saved();
    if (stop(PreferencesWriteStep::TemporarySynced)) return not_saved();
  }
  // Replaces the target in one step; if it fails, the old file is still there.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return not_saved();
  sync_folder(folder);
  // A stop here reports failure although the target already holds the new text.
  if (stop(PreferencesWriteStep::Renamed)) return not_saved();
  return {};
}

providers::Settings load_desktop_settings(const std::filesystem::path& file) {
  const auto text = base::fs::read_regular_file(file);
  if (!text) return {};
  auto settings = read_settings(*text);
  if (!settings || !settings_follow_rules(*settings)) return {};
  return std::move(*settings);
}

// A malformed file yields empty preferences, but in a well-formed one a bad entry is dropped
// alone.
providers::Preferences load_stored_preferences(const std::filesystem::path& file) {
  const auto text = base::fs::read_regular_file(file);
  if (!text) return {};
  auto preferences = read_preferences(*text);
  if (!preferences) return {};
  return filter_stored_preferences(std::move(*preferences));
}

}  // namespace quorvel::app
