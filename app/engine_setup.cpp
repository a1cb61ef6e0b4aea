/*
 * Turns the process's environment, two settings files and the key store into a provider host ready
 * for use. PATH is split into folders, extended with further install folders and joined again for
 * the host. Only an unknown home or a failed sandbox lookup stops the start, and both are settled
 * before the host is made. The host's fields are then filled in, and its catalogue is built first
 * without preferences and finally with the stored ones.
 */
#include "app/engine_setup.hpp"

#include <algorithm>
#include <unistd.h>

#include "app/commands/settings_files.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "engine/proxy.hpp"
#include "launch.hpp"
#include "process.hpp"

// No POSIX header declares this, so the program has to.
extern char** environ;

namespace quorvel::app {
namespace {

// Matches case exactly, unlike the PATH lookup, and takes the first of several. The pointer leads
// into `environment` and lasts only while that list is unchanged.
const std::string* find_variable(const EnvironmentList& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool is_ascii_path_name(std::string_view name) {
  return name.size() == 4 && base::to_lower_ascii(name) == "path";
}

}  // namespace

EnvironmentList capture_environment() {
  EnvironmentList captured;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" keeps the value "b=c"; an entry without one is kept with
    // an empty value.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      captured.emplace_back(std::string(text), std::string());
    } else {
      captured.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  return captured;
}

std::vector<std::string> search_folders_from(const EnvironmentList& environment) {
  const auto path = std::ranges::find_if(environment, [](const auto& entry) { return is_ascii_path_name(entry.first); });
  std::vector<std::string> folders;
  if (path == environment.end()) return folders;
  std::string_view rest = path->second;
  // Stores a piece before looking for the end, so a trailing ":" yields a last empty folder and an
  // empty PATH yields one empty folder.
  while (true) {
    const auto colon = rest.find(':');
    folders.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::string complete_search_path(std::vector<std::string> folders, const std::string& home) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(home, ec);
  // canonical fails when the home does not exist; the text is then used as given.
  const std::filesystem::path home_path = ec ? std::filesystem::path(home) : std::move(resolved);
  const std::string candidates[] = {
      (home_path / ".local/bin").string(),   (home_path / ".npm-global/bin").string(),
      (home_path / ".bun/bin").string(),     (home_path / ".cargo/bin").string(),
      (home_path / ".volta/bin").string(),   (home_path / "AppData/Roaming/npm").string(),
      "/opt/homebrew/bin",                   "/usr/local/bin",
  };
  for (const auto& candidate : candidates) {
    const bool present =
        std::ranges::any_of(folders, [&](const std::string& folder) { return providers::paths_equal(folder, candidate); });
    if (!present) folders.push_back(candidate);
  }
  // Must follow the additions, because a home with ":" in its resolved path brings one in through
  // the candidates.
  if (std::ranges::any_of(folders, [](const std::string& folder) { return folder.contains(':'); })) return {};
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Goes by index and not by whether `joined` is empty, so an empty first folder keeps its place
    // as a leading ":".
    if (i > 0) joined += ':';
    joined += folders[i];
  }
  return joined;
}

base::Result<EngineStart> start_engine(const EngineSetupInputs& inputs, const providers::KeyStore& keys) {
  auto settings = load_desktop_settings(inputs.config_folder / "desktop-providers.json");

  const std::string* home = find_variable(inputs.environment, "HOME");
  if (home == nullptr || !home->starts_with('/')) {
    return base::fail(base::ErrorKind::Sandbox, "the home directory is unknown");
  }
  // Only a path is formed here; no folder is made.
  const auto turn_scratch_root = inputs.temp_base / "quorvel-desktop-turns";

  QV_TRY(auto launch_mode, providers::find_sandbox_exec(inputs.sandbox_tool));

  auto host = std::make_shared<providers::ProviderHost>();
  host->launch_mode = std::move(launch_mode);
  host->data_folder = inputs.data_folder.string();
  host->app_version = inputs.app_version;
  host->home = *home;
  host->turn_scratch_root = turn_scratch_root.string();
  host->environment = inputs.environment;
  host->search_path = complete_search_path(search_folders_from(inputs.environment), *home);
  host->settings = std::move(settings);
  providers::build_provider_catalogue(*host, providers::Preferences{});

  // An unusable saved value does not fail the start; it is stored as such and reported when the
  // proxy setting is read.
  providers::store_proxy_setting(*host, providers::proxy_slot_from_saved(keys.load(providers::kProxyAccount)));

  auto preferences = load_stored_preferences(inputs.data_folder / "preferences.json");
  // Replaces the catalogue built above, now with the person's stored servers. It has to run before
  // `preferences` is moved into the result.
  providers::build_provider_catalogue(*host, preferences);
  return EngineStart{std::move(host), std::move(preferences)};
}

}  // namespace quorvel::app
