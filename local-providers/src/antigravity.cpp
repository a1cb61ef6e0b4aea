/*
 * Prepares the launch of Antigravity's agent and judges the version it reports. The launch needs a
 * private home folder, so a home that cannot be made or restricted stops it before anything is
 * built. The version check is a separate step on the agent's initialize result, so it can only run
 * once the agent has been started.
 */
#include "antigravity.hpp"

#include <filesystem>
#include <system_error>

#include "base/expected.hpp"
#include "engine/catalogue.hpp"
#include "host.hpp"

namespace quorvel::providers {

using base::ErrorKind;

base::Result<void> check_antigravity_version(const base::JsonValue& initialize_result) {
  const base::JsonValue* text = base::json_find(initialize_result, {"agentInfo", "version"});
  if (text == nullptr || !text->is_string()) return {};
  const std::optional<CliVersion> version = parse_cli_version(text->get_ref<const std::string&>());
  // An unreadable version passes like a missing one. With the minimum at 1.5.1, 1.5.1 passes and
  // 1.5.0 is refused.
  if (!version || *version >= kAntigravityMinimumVersion) return {};
  return base::fail(ErrorKind::Unavailable, "Antigravity " + format_version(*version) + " is older than " +
                                                format_version(kAntigravityMinimumVersion));
}

base::Result<ProviderLaunch> prepare_antigravity_launch(const ProviderHost& host, const ProviderEntry& entry,
                                                        const std::string& scratch) {
  QV_TRY(std::string program, require_provider_binary(host, entry));
  const std::filesystem::path home = std::filesystem::path(host.data_folder) / kAntigravityHome;
  std::error_code error;
  std::filesystem::create_directories(home, error);
  // The second test covers a path that exists but is not a folder.
  if (error || !std::filesystem::is_directory(home, error))
    return base::fail(ErrorKind::Sandbox, "Antigravity's home cannot be created");
  // Also an existing home: whatever widened it, the agent's sign-in lives there.
  std::filesystem::permissions(home, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
  if (error) return base::fail(ErrorKind::Sandbox, "Antigravity's home cannot be made private");
  return build_provider_launch_env(host, entry, std::move(program), {"acp"}, scratch, {{"GEMINI_HOME", home.string()}});
}

}  // namespace quorvel::providers
