#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "base/build_settings.hpp"

namespace quorvel::app {
namespace {

using platform::shell::menu_item;
using platform::shell::menu_separator;
using relay::DeviceState;

TEST(TrayMenu, ItemsFollowTheStatusAndTheReadyVersion) {
  const std::string domain(base::build::kChatHost);
  const auto open = menu_item("open", "Открыть Quorvel");
  const auto quit = menu_item("quit", "Выйти");
  EXPECT_EQ(build_tray_menu(DeviceState::Unpaired, std::nullopt, "Quorvel"), (platform::shell::Menu{open, quit}));
  EXPECT_EQ(build_tray_menu(DeviceState::Pending, std::nullopt, "Quorvel"),
            (platform::shell::Menu{menu_item("status", "Подтвердите код в настройках", false), menu_separator(), open,
                                   quit}));
  EXPECT_EQ(build_tray_menu(DeviceState::Connected, " vV0.3.0 ", "Quorvel"),
            (platform::shell::Menu{menu_item("status", "Подключено к " + domain, false), menu_separator(),
                                   menu_item("update", "Перезапустить и обновить (v0.3.0)"), open, quit}));
  EXPECT_EQ(build_tray_menu(DeviceState::Offline, "0.3.0", "Quorvel").front(),
            menu_item("status", "Нет связи с " + domain, false));
  EXPECT_EQ(format_update_menu_text("0.3.0"), format_update_menu_text("v0.3.0"));
}

}  // namespace
}  // namespace quorvel::app
