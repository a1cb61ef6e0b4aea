// The page commands that change what the engine offers: added servers, account profiles and
// default models (kept in "preferences.json"), API keys and the application's own proxy (kept in
// the keychain).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/dispatch.hpp"
#include "base/error.hpp"
#include "engine/handles.hpp"
#include "engine/views.hpp"

namespace quorvel::app::commands {

using Reply = boost::asio::awaitable<base::Result<std::string>>;

// Each of these edits a copy of the preferences under their lock, writes the file, rebuilds the
// catalogue from the copy and keeps it; a failure changes none of the three. The providers-changed
// signal is raised after the lock is let go.
[[nodiscard]] Reply add_custom_server(const providers::EngineHandles& engine, std::string title,
                                      std::string base_url, OptionalSecretText key);
[[nodiscard]] Reply add_account_profile(const providers::EngineHandles& engine, std::string provider_id,
                                        std::string name);
[[nodiscard]] Reply remove_added_provider(const providers::EngineHandles& engine, std::string provider_id);
[[nodiscard]] Reply save_default_model(const providers::EngineHandles& engine, std::string provider_id,
                                       std::optional<std::string> model);

[[nodiscard]] Reply save_byok_key(const providers::EngineHandles& engine, std::string provider_id, SecretText key);
[[nodiscard]] Reply delete_byok_key(const providers::EngineHandles& engine, std::string provider_id);
[[nodiscard]] base::Result<std::string> proxy_setting(const providers::EngineHandles& engine);
[[nodiscard]] Reply save_proxy_setting(const providers::EngineHandles& engine, OptionalSecretText url);

// {"mode":"system"} for none, {"mode":"custom","url": url} otherwise.
[[nodiscard]] std::string write_proxy_view_json(std::optional<std::string_view> url);

// The installation state the snapshot listed for `provider_id`, none when no row has it.
[[nodiscard]] std::optional<providers::ProviderSnapshotRow> take_listed_provider(
    std::vector<providers::ProviderSnapshotRow> rows, std::string_view provider_id);

// The bodies of the eight commands.
void add_provider_settings_commands(CommandBodies& bodies);

}  // namespace quorvel::app::commands
