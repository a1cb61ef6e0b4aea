// The shell's own shared core: version, update state and the signals the update code, the
// offline pages, the tray and the window handlers share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/update_state.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/async/watch.hpp"
#include "base/http/client.hpp"
#include "platform/shell/updater.hpp"

namespace quorvel::app {

// A downloaded update waiting to be installed.
struct PendingUpdate {
  platform::shell::Update update;
  std::vector<std::uint8_t> bytes;
};

struct PendingUpdateSlot {
  std::mutex mutex;
  std::optional<PendingUpdate> update;
};

// The monotonic clock of the update loop and its sleeps: the steady clock in the application, a
// clock stepped by hand in tests.
class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  [[nodiscard]] virtual base::async::Clock::time_point now() const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_until(base::async::Clock::time_point deadline) const = 0;
};
[[nodiscard]] std::shared_ptr<const UpdateClock> steady_update_clock();

// What the shell's own requests (update checks, the chat origin's probe, the update feed) need
// besides their URL, and where an update goes.
struct ShellNetwork {
  // Empty in the application; tests point the chat and downloads hosts at a loopback server.
  base::http::NetworkOverrides overrides;
  std::shared_ptr<const UpdateClock> clock = steady_update_clock();
  platform::shell::UpdateLimits update_limits;
  // Empty in the application: the running executable. Tests install over a file of their own.
  std::filesystem::path install_target;
};

struct AppCore {
  AppCore(std::string version_text, std::shared_ptr<std::atomic<bool>> required_flag,
          std::shared_ptr<PendingUpdateSlot> pending, base::async::WatchSender<std::optional<std::string>> ready,
          base::async::WatchSender<bool> finished, ShellNetwork shell_network = {})
      : version(std::move(version_text)),
        update_required(std::move(required_flag)),
        pending_update(std::move(pending)),
        ready_version(std::move(ready)),
        check_finished(std::move(finished)),
        network(std::move(shell_network)) {}

  const std::string version;
  // True exactly while the update state is a required one.
  const std::shared_ptr<std::atomic<bool>> update_required;
  const std::shared_ptr<PendingUpdateSlot> pending_update;
  // The version waiting for a restart.
  const base::async::WatchSender<std::optional<std::string>> ready_version;
  // Set after every completed update check, never back.
  const base::async::WatchSender<bool> check_finished;

  std::mutex state_mutex;
  UpdateState state;  // under state_mutex

  base::async::Notify check_now;
  base::async::Notify wake;

  std::mutex last_check_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_check;  // under last_check_mutex

  std::mutex last_notified_mutex;
  std::optional<std::string> last_notified_version;  // under last_notified_mutex

  std::atomic<std::uint64_t> update_page_counter = 0;
  const bool auto_update = true;

  const ShellNetwork network;
};

}  // namespace quorvel::app
