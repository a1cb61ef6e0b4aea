// The providers the engine knows: the built-ins, the person's settings file and added providers.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvel::providers {

struct ProviderHost;

enum class ProviderOrigin : std::uint8_t { BuiltIn = 0, Server = 1, Profile = 2 };
enum class ProviderKind : std::uint8_t { Subscription = 0, Acp = 1, ApiKey = 2, LocalModel = 3 };

// "built_in", "server", "profile" and "subscription", "acp", "api_key", "local_model".
[[nodiscard]] std::string_view origin_name(ProviderOrigin origin) noexcept;
[[nodiscard]] std::string_view kind_name(ProviderKind kind) noexcept;

// Three numbers compared in order, written joined by ".".
struct CliVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const CliVersion&, const CliVersion&) = default;
};
[[nodiscard]] std::string format_version(const CliVersion& version);
// The first run of digits and dots that holds three numbers (empty pieces left out, each
// fitting 32 bits): "codex-cli 0.46.0" gives 0.46.0, "1.2..3" 1.2.3, a lone "2.10" nothing.
[[nodiscard]] std::optional<CliVersion> parse_cli_version(std::string_view text);

// Antigravity's agent speaks the protocol this engine needs from this version on.
inline constexpr CliVersion kAntigravityMinimumVersion{1, 5, 1};

namespace driver {
struct Antigravity {
  friend bool operator==(const Antigravity&, const Antigravity&) = default;
};
struct Codex {
  friend bool operator==(const Codex&, const Codex&) = default;
};
struct Claude {
  friend bool operator==(const Claude&, const Claude&) = default;
};
struct Acp {
  std::vector<std::string> args;
  friend bool operator==(const Acp&, const Acp&) = default;
};
struct OpenAiCompatible {
  std::string base;
  bool needs_key = false;
  friend bool operator==(const OpenAiCompatible&, const OpenAiCompatible&) = default;
};
}  // namespace driver

using ProviderDriver =
    std::variant<driver::Antigravity, driver::Codex, driver::Claude, driver::Acp, driver::OpenAiCompatible>;

struct ProviderEntry {
  std::string id;
  std::string title;
  std::vector<std::string> models;
  std::vector<std::string> config_folders;  // relative to the home folder
  std::optional<std::string> binary;
  std::optional<std::string> home_override;
  ProviderDriver driver;
  std::optional<CliVersion> minimum_version;
  std::optional<std::string> home_variable;
  std::optional<std::string> login_command;
  std::optional<std::string> balance_path;
  ProviderOrigin origin = ProviderOrigin::BuiltIn;
  ProviderKind kind = ProviderKind::Subscription;

  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

using Catalogue = std::shared_ptr<const std::vector<ProviderEntry>>;

// An agent from the settings file's "acp_agents".
struct CustomAcp {
  std::string id;
  std::string title;
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const CustomAcp&, const CustomAcp&) = default;

  static constexpr auto json_record() {
    return base::json_record(base::field("id", &CustomAcp::id), base::field("title", &CustomAcp::title),
                             base::field("command", &CustomAcp::command),
                             base::optional_field("args", &CustomAcp::args));
  }
};

// "desktop-providers.json", read and checked at setup.
struct Settings {
  std::map<std::string, std::string> binaries;         // provider id -> absolute program path
  std::vector<CustomAcp> acp_agents;                   // file order
  std::map<std::string, std::string> local_endpoints;  // provider id -> loopback http address
  friend bool operator==(const Settings&, const Settings&) = default;

  static constexpr auto json_record() {
    return base::json_record(base::optional_field("binaries", &Settings::binaries),
                             base::optional_field("acp_agents", &Settings::acp_agents),
                             base::optional_field("local_endpoints", &Settings::local_endpoints));
  }
};

// An added server: "custom:" and a number, its title and base address in normal form.
struct Server {
  std::string id;
  std::string title;
  std::string base;
  friend bool operator==(const Server&, const Server&) = default;

  static constexpr auto json_record() {
    return base::json_record(base::field("id", &Server::id), base::field("title", &Server::title),
                             base::field("base", &Server::base));
  }
};

// An added account profile: the base provider's id, "@" and a number; the base id; a name.
struct Profile {
  std::string id;
  std::string base;
  std::string name;
  friend bool operator==(const Profile&, const Profile&) = default;

  static constexpr auto json_record() {
    return base::json_record(base::field("id", &Profile::id), base::field("base", &Profile::base),
                             base::field("name", &Profile::name));
  }
};

// "preferences.json": what the page commands add, in stored order.
struct Preferences {
  std::vector<Server> servers;
  std::vector<Profile> profiles;
  std::map<std::string, std::string> default_models;  // provider id -> model id
  friend bool operator==(const Preferences&, const Preferences&) = default;

  static constexpr auto json_record() {
    return base::json_record(base::optional_field("servers", &Preferences::servers),
                             base::optional_field("profiles", &Preferences::profiles),
                             base::optional_field("default_models", &Preferences::default_models));
  }
};

[[nodiscard]] ProviderEntry new_cli_entry(std::string_view id, std::string_view title, ProviderDriver driver,
                                          std::string_view binary, std::vector<std::string> config_folders);
[[nodiscard]] ProviderEntry new_endpoint_entry(std::string_view id, std::string_view title, std::string_view base,
                                               ProviderKind kind);

// The fifteen built-in providers, in catalogue order.
[[nodiscard]] std::vector<ProviderEntry> built_in_providers();

[[nodiscard]] Catalogue new_empty_catalogue();
// Builds the whole list and publishes it in place of the current one.
void build_provider_catalogue(ProviderHost& host, const Preferences& preferences);
// Another reference to the current list; later builds never change it.
[[nodiscard]] Catalogue read_provider_catalogue(const ProviderHost& host);
// The first entry with this id in catalogue order, or "unknown provider".
[[nodiscard]] base::Result<ProviderEntry> find_provider(const ProviderHost& host, std::string_view provider_id);

// Account profiles can copy a built-in provider that takes an API key or has a home variable.
[[nodiscard]] bool can_make_profiles(const ProviderEntry& entry) noexcept;

// The sibling of the data folder named "<data folder name>-profiles".
[[nodiscard]] std::string profiles_folder_path(const ProviderHost& host);
// The profile id with every ":" and "@" turned into "-".
[[nodiscard]] std::string profile_folder_name(std::string_view profile_id);

// A regular file (links followed) with at least one execute bit.
[[nodiscard]] bool is_executable_file(const std::string& path);
// The absolute path of the entry's program: an absolute binary as it is, a bare name along the
// search path; none otherwise.
[[nodiscard]] std::optional<std::string> resolve_provider_binary(const ProviderHost& host,
                                                                 const ProviderEntry& entry);

// http with no credentials on 127.0.0.1, localhost or [::1] (any port, any path).
[[nodiscard]] bool is_loopback_http_url(std::string_view text);

}  // namespace quorvel::providers
