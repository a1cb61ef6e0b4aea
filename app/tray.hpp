// The tray's status menu: its items from the device status and the version ready to install.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "relay/client.hpp"

namespace quorvel::app {

inline constexpr std::string_view kTrayId = "main";

// "Перезапустить и обновить (v{})" with exactly one "v" before the number.
[[nodiscard]] std::string format_update_menu_text(std::string_view version);

// The status line (not for unpaired) and a separator, the update item when a version is ready,
// then "open" and "quit".
[[nodiscard]] platform::shell::Menu build_tray_menu(relay::DeviceState state, const std::optional<std::string>& ready,
                                                    std::string_view product_name);

}  // namespace quorvel::app
