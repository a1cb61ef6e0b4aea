// The tray and its status menu: the items from the device status and the version ready to
// install, rebuilt on every change of either; the menu's and the icon's handlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/watch.hpp"
#include "platform/shell/shell.hpp"
#include "relay/client.hpp"

namespace quorvel::app {

inline constexpr std::string_view kTrayId = "main";

// What the tray's handlers do beyond the window: let the update loop look again, and install
// the ready update.
struct TrayCallbacks {
  std::function<void()> notify_update_wake;
  std::function<void()> restart_and_update;
};

// "Перезапустить и обновить (v{})" with exactly one "v" before the number.
[[nodiscard]] std::string format_update_menu_text(std::string_view version);

// The status line (not for unpaired) and a separator, the update item when a version is ready,
// then "open" and "quit".
[[nodiscard]] platform::shell::Menu build_tray_menu(relay::DeviceState state, const std::optional<std::string>& ready,
                                                    std::string_view product_name);

[[nodiscard]] platform::shell::TrayOptions set_tray_id(platform::shell::TrayOptions tray);

// Rebuilds the tray's menu whenever the device status or the ready version changes; ends once
// both senders are gone.
[[nodiscard]] boost::asio::awaitable<void> run_status_menu(
    platform::shell::Shell& app, std::string tray_id, base::async::WatchReceiver<relay::DeviceStatus> status,
    base::async::WatchReceiver<std::optional<std::string>> ready);

// "open" shows the window and wakes the update loop, "quit" ends the application with status 0,
// "update" restarts into the ready update.
void handle_tray_menu_event(platform::shell::Shell& app, std::string_view item_id, const TrayCallbacks& callbacks);

// A left click, on release, does what "open" does.
void handle_tray_icon_event(platform::shell::Shell& app, const platform::shell::TrayIconEvent& event,
                            const TrayCallbacks& callbacks);

}  // namespace quorvel::app
