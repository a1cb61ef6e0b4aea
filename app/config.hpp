// The application's fixed configuration: identity, icon, facility settings and the permission
// table that grants the page commands to the chat page in window "main".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "base/error.hpp"
#include "platform/shell/context.hpp"

namespace quorvel::app {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kAppVersion = base::build::kAppVersion;  // the project version
inline constexpr std::string_view kPackageName = "quorvel-desktop";
inline constexpr std::string_view kMainWindow = "main";

// The page commands, in the permission table's (alphabetical) order.
inline constexpr std::array<std::string_view, 35> kPageCommands = {
    "add_account_profile", "add_custom_server", "browser_control", "browser_open", "delete_byok_key",
    "device_status", "list_local_providers", "local_browser_control", "local_browser_start", "probe_provider",
    "proxy_setting", "remove_added_provider", "save_byok_key", "save_default_model", "save_proxy_setting",
    "show_notification", "start_device_pairing", "start_dragging", "start_provider_login", "terminal_close",
    "terminal_open", "terminal_open_workspace", "terminal_resize", "terminal_run", "terminal_write",
    "window_frame", "workspace_agent_grant", "workspace_agent_revoke", "workspace_close", "workspace_diff",
    "workspace_list", "workspace_open", "workspace_read", "workspace_reveal", "workspace_search",
};

// "https://" and the chat host: no path, no trailing slash.
[[nodiscard]] std::string chat_origin();

// The manifest "__app-acl__" (allow-/deny- per command) and the one capability "chat-origin".
[[nodiscard]] platform::shell::Acl build_permission_table();

[[nodiscard]] base::Result<platform::shell::AppContext> build_app_context();

}  // namespace quorvel::app
