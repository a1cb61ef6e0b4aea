#include "app/tray.hpp"

#include "app/update.hpp"
#include "base/build_settings.hpp"

namespace quorvel::app {
namespace {

std::string status_line(relay::DeviceState state) {
  const std::string domain(base::build::kChatHost);
  switch (state) {
    case relay::DeviceState::Pending:
      return "Подтвердите код в настройках";
    case relay::DeviceState::Connected:
      return "Подключено к " + domain;
    case relay::DeviceState::Offline:
      return "Нет связи с " + domain;
    case relay::DeviceState::Unpaired:
      break;
  }
  return {};
}

}  // namespace

std::string format_update_menu_text(std::string_view version) {
  return "Перезапустить и обновить (v" + std::string(strip_version_prefix(version)) + ")";
}

platform::shell::Menu build_tray_menu(relay::DeviceState state, const std::optional<std::string>& ready,
                                      std::string_view product_name) {
  platform::shell::Menu menu;
  if (state != relay::DeviceState::Unpaired) {
    menu.push_back(platform::shell::menu_item("status", status_line(state), false));
    menu.push_back(platform::shell::menu_separator());
  }
  if (ready) menu.push_back(platform::shell::menu_item("update", format_update_menu_text(*ready)));
  menu.push_back(platform::shell::menu_item("open", "Открыть " + std::string(product_name)));
  menu.push_back(platform::shell::menu_item("quit", "Выйти"));
  return menu;
}

}  // namespace quorvel::app
