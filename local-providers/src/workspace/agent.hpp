// The assistant's folder tools: their shared state (grants, scratch root, the person's approver).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "workspace.hpp"

namespace quorvel::platform::shell {
class Shell;
}

namespace quorvel::workspace {

enum class GrantMode : std::uint8_t { ReadOnly = 0, Ask = 1 };

struct GrantEntry {
  std::uint32_t workspace = 0;
  std::string name;
  GrantMode mode = GrantMode::ReadOnly;
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

// What the page sees of the grants: sorted by workspace, and the folder a tool call works in.
struct GrantsView {
  std::vector<GrantEntry> grants;
  std::optional<std::uint32_t> acting;
  friend bool operator==(const GrantsView&, const GrantsView&) = default;
};

struct FolderGrant {
  std::uint32_t folder_id = 0;
  std::shared_ptr<const OpenFolder> folder;
  GrantMode mode = GrantMode::ReadOnly;
  // Turns true exactly when the grant leaves the registry, and never back.
  base::async::WatchSender<bool> revoked{false};
};

// Asks the person to confirm an assistant action. Made before the application exists; the
// application handle is given once, later attempts change nothing.
class Approver {
 public:
  // True when this call set the handle.
  bool set_app(platform::shell::Shell* app) noexcept {
    platform::shell::Shell* expected = nullptr;
    return app != nullptr && app_.compare_exchange_strong(expected, app, std::memory_order_acq_rel);
  }
  [[nodiscard]] platform::shell::Shell* app() const noexcept { return app_.load(std::memory_order_acquire); }

 private:
  std::atomic<platform::shell::Shell*> app_ = nullptr;
};

class WorkspaceAgent {
 public:
  WorkspaceAgent(std::filesystem::path scratch_root, base::async::WatchSender<GrantsView> grants_view,
                 std::shared_ptr<Approver> approver)
      : scratch_root_(std::move(scratch_root)), grants_view_(std::move(grants_view)), approver_(std::move(approver)) {}

  [[nodiscard]] const std::filesystem::path& scratch_root() const { return scratch_root_; }
  [[nodiscard]] const base::async::WatchSender<GrantsView>& grants_view() const { return grants_view_; }
  [[nodiscard]] const std::shared_ptr<Approver>& approver() const { return approver_; }
  // One assistant folder-tool call at a time.
  [[nodiscard]] const base::async::AsyncMutex& call_lock() const { return call_lock_; }

  // The grant registry: callers lock `registry_mutex` (after the opened-folder registry's lock).
  std::mutex registry_mutex;
  std::map<std::uint32_t, FolderGrant> registry;

 private:
  std::filesystem::path scratch_root_;
  base::async::WatchSender<GrantsView> grants_view_;
  std::shared_ptr<Approver> approver_;
  base::async::AsyncMutex call_lock_;
};

// Removes every grant, tells each grant's holders it is revoked, and publishes the empty view.
void revoke_all_grants(WorkspaceAgent& agent);

// Removes the folder's grant if it has one, tells its holders, and publishes the view again.
void revoke_grant(WorkspaceAgent& agent, std::uint32_t folder_id);

}  // namespace quorvel::workspace
