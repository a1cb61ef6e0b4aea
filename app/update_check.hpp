// Update checks: the chat server's configuration endpoint says whether this version is still
// served; the loop that asks it, and the update-required mode it may enter or leave.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "base/async/watch.hpp"
#include "platform/shell/shell.hpp"
#include "relay/client.hpp"

namespace quorvel::app {

inline constexpr std::string_view kDesktopConfigUnreachable = "desktop config unreachable";
inline constexpr std::size_t kDesktopConfigLimit = 16384;
inline constexpr std::chrono::seconds kUpdateCheckTimeLimit{5};
inline constexpr std::chrono::seconds kUpdateShortInterval{300};
inline constexpr std::chrono::seconds kUpdateLongInterval{1800};
// A wake checks only when the last check is at least this old.
inline constexpr std::chrono::seconds kUpdateWakeAge{300};

// "Quorvel-Desktop/", the version text, a blank and the platform word.
[[nodiscard]] std::string desktop_user_agent(std::string_view version);

// The answer of GET /desktop/config; keys beyond these are skipped.
struct DesktopConfig {
  std::string min_version_macos;
  std::string recommended_version_macos;
  std::string min_version_windows;
  std::string recommended_version_windows;
  std::string download_url_macos;
  std::string download_url_windows;
};

// What one check came to.
struct UpdateCheckOutcome {
  enum class Kind : std::uint8_t { Unreachable, BadAnswer, Required, Acceptable };
  Kind kind = Kind::BadAnswer;
  std::string download_url;            // Required only
  std::optional<std::string> minimum;  // Required only; none after a 426
  friend bool operator==(const UpdateCheckOutcome&, const UpdateCheckOutcome&) = default;
};

// A 2xx body read as a DesktopConfig: bad answer when it is not one; required when both versions
// parse and the running one ranks below the minimum; acceptable otherwise.
[[nodiscard]] UpdateCheckOutcome outcome_of_config(std::string_view body, std::string_view running_version);

// GET "{base}/desktop/config" on a fresh client (5 s in all, no redirects, a 16 KiB body).
[[nodiscard]] boost::asio::awaitable<UpdateCheckOutcome> fetch_update_outcome(std::string base_address,
                                                                              std::string running_version,
                                                                              base::http::NetworkOverrides network);

// The watch turns true, the state moves to the required mode, the check counts as finished and
// the main window shows the update-required page.
void enter_update_required(platform::shell::Shell& app, const base::async::WatchSender<bool>& update_required,
                           AppCore& core, std::string download_url, std::optional<std::string> minimum);

// One check and the download it starts.
[[nodiscard]] boost::asio::awaitable<void> check_for_update(platform::shell::Shell& app,
                                                            const relay::RelayContext& relay,
                                                            std::shared_ptr<AppCore> core);

// Checks at start, then after each interval (300 s, 1800 s once up to date or ready), on the
// check-now signal, on a wake when the last check is old enough, and when a server's 426 raises
// the update demand. Never returns.
[[nodiscard]] boost::asio::awaitable<void> run_update_loop(platform::shell::Shell& app, relay::RelayContext relay,
                                                           std::shared_ptr<AppCore> core);

}  // namespace quorvel::app
