// Where the self-update stands: fourteen numbered states, the events that move between them,
// and the pure transition function. States below 7 are the update-required mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::app {

namespace update {
// Required mode (numbers 0 to 6).
struct RequiredDownloading {  // 0 while the total is unknown, 1 once it is known
  std::optional<std::uint64_t> total;
  std::string version;
  std::uint64_t downloaded = 0;
  friend bool operator==(const RequiredDownloading&, const RequiredDownloading&) = default;
};
struct RequiredChecking {  // 2
  friend bool operator==(const RequiredChecking&, const RequiredChecking&) = default;
};
struct RequiredInstalling {  // 4
  std::string version;
  friend bool operator==(const RequiredInstalling&, const RequiredInstalling&) = default;
};
struct RequiredFailed {  // 5
  std::string message;
  friend bool operator==(const RequiredFailed&, const RequiredFailed&) = default;
};
struct RequiredManualOnly {  // 6
  friend bool operator==(const RequiredManualOnly&, const RequiredManualOnly&) = default;
};
// Normal operation (numbers 7 to 13).
struct NoAutoUpdate {  // 7
  friend bool operator==(const NoAutoUpdate&, const NoAutoUpdate&) = default;
};
struct Idle {  // 8
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Checking {  // 9
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {  // 10
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Downloading {  // 11
  std::optional<std::uint64_t> total;
  std::string version;
  std::uint64_t downloaded = 0;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {  // 12
  std::string version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {  // 13
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update

// What every required state carries: the manual download address and the demanded minimum
// version (absent when the mode began with HTTP status 426).
struct RequiredMode {
  std::string download_url;
  std::optional<std::string> minimum_version;
  friend bool operator==(const RequiredMode&, const RequiredMode&) = default;
};

struct UpdateState {
  using Phase = std::variant<update::RequiredDownloading, update::RequiredChecking, update::RequiredInstalling,
                             update::RequiredFailed, update::RequiredManualOnly, update::NoAutoUpdate, update::Idle,
                             update::Checking, update::UpToDate, update::Downloading, update::Ready, update::Failed>;
  Phase phase = update::Idle{};
  RequiredMode mode;  // meaningful in the required states only; empty otherwise

  // 0 to 13 (3 is never produced).
  [[nodiscard]] std::uint8_t number() const noexcept;
  [[nodiscard]] bool is_required() const noexcept { return number() < 7; }

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

namespace update_event {
struct CheckStarted {};
struct NoNewerRelease {};
struct Found {
  std::string version;
};
struct Progress {
  std::optional<std::uint64_t> total;
  std::uint64_t chunk = 0;
};
struct Downloaded {};
struct Failure {
  std::string message;
};
struct Required {
  std::string download_url;
  std::optional<std::string> minimum_version;
  bool auto_update = true;
};
struct NotRequired {
  bool auto_update = true;
};
struct Installing {
  std::string version;
};
struct PendingReady {
  std::string version;
};
}  // namespace update_event

// The variant's index is the event's number.
using UpdateEvent =
    std::variant<update_event::CheckStarted, update_event::NoNewerRelease, update_event::Found, update_event::Progress,
                 update_event::Downloaded, update_event::Failure, update_event::Required, update_event::NotRequired,
                 update_event::Installing, update_event::PendingReady>;

inline constexpr std::string_view kNoNewerReleaseYet = "update endpoint has no newer release yet";

// Pure; an event that does not fit the state leaves it as it is.
[[nodiscard]] UpdateState next_update_state(UpdateState state, UpdateEvent event);

}  // namespace quorvel::app
