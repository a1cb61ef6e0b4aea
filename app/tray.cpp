/*
 * Turns a device status and an optional ready version into the tray's menu, and turns clicks back
 * into actions. A coroutine waits on two watch receivers, rereads both after a wake and replaces
 * the whole menu, until both senders are gone. The item ids written by the menu builder are the
 * strings the menu handler compares, so the two must change together.
 */
#include "app/tray.hpp"

#include <random>
#include <utility>

#include "app/main_window.hpp"
#include "app/update.hpp"
#include "base/async/time.hpp"
#include "base/build_settings.hpp"

namespace quorvel::app {
namespace {

// Unpaired gives an empty string; the menu builder leaves the line out for that state.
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

using Status = base::async::WatchReceiver<relay::DeviceStatus>;
using Ready = base::async::WatchReceiver<std::optional<std::string>>;

// Which receiver woke the wait, and whether its sender is gone.
struct Woken {
  bool status = false;
  bool closed = false;
};

// This wrapper and the next give both waits one result type, so the winner of a race still tells
// which receiver it was.
boost::asio::awaitable<Woken> changed_status(Status& status) {
  auto changed = co_await status.changed();
  co_return Woken{true, !changed};
}

boost::asio::awaitable<Woken> changed_ready(Ready& ready) {
  auto changed = co_await ready.changed();
  co_return Woken{false, !changed};
}

// A fair choice: which receiver is polled first changes at random from wait to wait.
boost::asio::awaitable<Woken> either(Status& status, Ready& ready) {
  // One generator per thread needs no lock; it is used before the co_await, after which the
  // coroutine may resume elsewhere.
  static thread_local std::minstd_rand random{std::random_device{}()};
  const bool status_first = std::bernoulli_distribution(0.5)(random);
  auto first = status_first ? changed_status(status) : changed_ready(ready);
  auto second = status_first ? changed_ready(ready) : changed_status(status);
  auto won = co_await base::async::race(std::move(first), std::move(second));
  // Both alternatives hold a Woken, so one lambda serves either; the variant's index would only
  // tell the polling order.
  co_return std::visit([](const Woken& woken) { return woken; }, won);
}

void show_and_wake(platform::shell::Shell& app, const TrayCallbacks& callbacks) {
  show_main_window(app);
  // Calling an empty std::function throws, so an unset callback is skipped.
  if (callbacks.notify_update_wake) callbacks.notify_update_wake();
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

platform::shell::TrayOptions set_tray_id(platform::shell::TrayOptions tray) {
  tray.id = std::string(kTrayId);
  return tray;
}

// The id and the receivers live in the coroutine's frame; `app` is a reference and must outlive
// it. No menu is set before the first wake.
boost::asio::awaitable<void> run_status_menu(platform::shell::Shell& app, std::string tray_id, Status status,
                                             Ready ready) {
  bool status_open = true;
  bool ready_open = true;
  while (status_open || ready_open) {
    Woken woken;
    if (status_open && ready_open) {
      woken = co_await either(status, ready);
    } else if (status_open) {
      woken = co_await changed_status(status);
    } else {
      woken = co_await changed_ready(ready);
    }
    // Both values are read whichever receiver woke, and copied so that no borrow lasts into the
    // menu call.
    const relay::DeviceState state = status.borrow_and_update()->state;
    const std::optional<std::string> version = *ready.borrow_and_update();
    // A menu that cannot be set leaves the tray with its previous one.
    (void)app.set_tray_menu(tray_id, build_tray_menu(state, version, app.context().package.product_name));
    // The conditional yields the flag itself, so this clears the one whose sender went; later
    // passes wait on the other alone.
    if (woken.closed) (woken.status ? status_open : ready_open) = false;
  }
}

// An id without a branch, such as "status", does nothing.
void handle_tray_menu_event(platform::shell::Shell& app, std::string_view item_id, const TrayCallbacks& callbacks) {
  if (item_id == "open") {
    show_and_wake(app, callbacks);
  } else if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "update") {
    if (callbacks.restart_and_update) callbacks.restart_and_update();
  }
}

void handle_tray_icon_event(platform::shell::Shell& app, const platform::shell::TrayIconEvent& event,
                            const TrayCallbacks& callbacks) {
  using Event = platform::shell::TrayIconEvent;
  // Press and release are separate events; taking only the release makes one click act once.
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left && event.state == Event::ButtonState::Up) {
    show_and_wake(app, callbacks);
  }
}

}  // namespace quorvel::app
