// The update downloads that a check starts, the update held for a restart, and its installation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "base/async/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/updater.hpp"

namespace quorvel::app {

inline constexpr std::int32_t kUpdateNotificationId = 900001;
inline constexpr std::string_view kUpdateActionType = "desktop-update-ready";
inline constexpr std::string_view kUpdateAction = "restart-and-update";
inline constexpr std::string_view kUpdateActionTitle = "Перезапустить и обновить";

// When the update-required page shows a running download again: 400 ms after its last showing,
// or once the known total's percentage has grown by 4 since then.
class UpdatePageRefresh {
 public:
  static constexpr std::chrono::milliseconds kInterval{400};
  static constexpr std::uint64_t kPercentStep = 4;

  // The download's start counts as a showing at 0 %.
  explicit UpdatePageRefresh(std::chrono::steady_clock::time_point start) : shown_at_(start) {}
  // After a chunk: true when the page is due, which then counts as shown.
  [[nodiscard]] bool due(std::chrono::steady_clock::time_point now, std::optional<std::uint64_t> total,
                         std::uint64_t downloaded);

 private:
  std::chrono::steady_clock::time_point shown_at_;
  std::uint64_t shown_percent_ = 0;
};

// The window shell's updater as this build configures it: the context's feed address, the
// shell's key, the running version and the install target.
[[nodiscard]] base::Result<platform::shell::Updater> make_updater(platform::shell::Shell& app, const AppCore& core);

// While the server refuses this version: install an acceptable held update at once, or fetch
// the newer one and install it, each step on the update-required page.
[[nodiscard]] boost::asio::awaitable<void> download_required_update(platform::shell::Shell& app,
                                                                    std::shared_ptr<AppCore> core);

// In normal operation: fetch a newer version quietly, hold it until the person restarts, and
// announce it once per version.
[[nodiscard]] boost::asio::awaitable<void> download_optional_update(platform::shell::Shell& app,
                                                                    std::shared_ptr<AppCore> core);

// With an update held, the state goes back to Ready with its version whatever `event` says.
UpdateState apply_ready_event(AppCore& core, const std::optional<std::string>& pending, UpdateEvent event);

// Replaces the ready version and wakes every receiver, changed or not.
void replace_ready_version(AppCore& core, std::optional<std::string> version);

// Takes the held update (none: nothing happens), saves the window state and installs it on the
// blocking pool of `runtime`; returns at once.
void restart_and_update(const std::shared_ptr<AppCore>& core, platform::shell::Shell& app,
                        base::async::Runtime& runtime);

// Installs (the signature is checked first) and restarts; a failure becomes the state's.
void install_update_blocking(platform::shell::Shell& app, AppCore& core, PendingUpdate update);

// "restart-and-update", or a tap on the update-ready notification, calls `restart`.
void handle_update_action(const platform::shell::NotificationAction& action, const std::function<void()>& restart);

}  // namespace quorvel::app
