// The assistant's folder tools: their shared state (grants, scratch root, the person's approver).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace.hpp"
#include "workspace/prompts.hpp"

namespace quorvel::workspace {

enum class GrantMode : std::uint8_t { ReadOnly = 0, Ask = 1 };
}  // namespace quorvel::workspace

template <>
struct quorvel::base::JsonEnumTexts<quorvel::workspace::GrantMode> {
  static constexpr std::pair<quorvel::workspace::GrantMode, std::string_view> values[] = {
      {quorvel::workspace::GrantMode::ReadOnly, "read_only"}, {quorvel::workspace::GrantMode::Ask, "ask"}};
};

namespace quorvel::workspace {

struct GrantEntry {
  std::uint32_t workspace = 0;
  std::string name;
  GrantMode mode = GrantMode::ReadOnly;
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("workspace", &GrantEntry::workspace), base::field("name", &GrantEntry::name),
                             base::field("mode", &GrantEntry::mode));
  }
};

// What the page sees of the grants: sorted by workspace, and the folder a tool call works in.
struct GrantsView {
  std::vector<GrantEntry> grants;
  std::optional<std::uint32_t> acting;
  friend bool operator==(const GrantsView&, const GrantsView&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("grants", &GrantsView::grants), base::field("acting", &GrantsView::acting));
  }
};

struct FolderGrant {
  std::uint32_t folder_id = 0;
  std::shared_ptr<const OpenFolder> folder;
  GrantMode mode = GrantMode::ReadOnly;
  // Turns true exactly when the grant leaves the registry, and never back.
  base::async::WatchSender<bool> revoked{false};
};

inline constexpr std::string_view kAppNotReady = "the app is not ready to ask";
inline constexpr std::string_view kPersonDeclined = "the person declined";
inline constexpr std::string_view kNoAnswerInTime = "the person did not answer in time";
inline constexpr std::chrono::seconds kApprovalLimit{120};

// Shows the person a confirmation dialog with the buttons "Отклонить", "Применить" and "Закрыть",
// and calls `answer` once: true when they clicked "Применить". An `answer` dropped uncalled is a
// refusal. The application's is the window shell's message dialog.
class ConfirmationHost {
 public:
  virtual ~ConfirmationHost() = default;
  virtual void confirm(DialogText text, std::function<void(bool applied)> answer) = 0;
};

// Asks the person to confirm an assistant action. Made before the application exists; the
// application's dialogs are given once, later attempts change nothing.
class Approver {
 public:
  // True when this call set the host.
  bool set_host(std::shared_ptr<ConfirmationHost> host) {
    std::lock_guard lock(mutex_);
    if (host == nullptr || host_ != nullptr) return false;
    host_ = std::move(host);
    return true;
  }
  [[nodiscard]] std::shared_ptr<ConfirmationHost> host() const {
    std::lock_guard lock(mutex_);
    return host_;
  }

  // Shows the dialog at once (several may be on screen); the answer is success when the person
  // clicked the apply button, else ToolDenied "the person declined". Dropping the wait leaves
  // the dialog open and its late answer unheard.
  [[nodiscard]] boost::asio::awaitable<base::Result<void>> ask(const ApprovalRequest& request) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ConfirmationHost> host_;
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

// Rebuilds the view's grants from the registry and publishes it, also when nothing changed.
// Takes the registry's lock: not to be called with it held.
void publish_grants(WorkspaceAgent& agent);

[[nodiscard]] GrantsView snapshot_grants(const WorkspaceAgent& agent);
[[nodiscard]] bool is_grant_active(const FolderGrant& grant);

// The folder a tool call runs in, shown to the page.
void set_acting_folder(const WorkspaceAgent& agent, std::uint32_t folder_id);
void clear_acting_folder(const WorkspaceAgent& agent);

// {"grants":[{"workspace":3,"name":"project","mode":"ask"}],"acting":3}, acting null when none.
[[nodiscard]] std::string write_grants_json(const GrantsView& view);

// Asks the person through the approver, at most `limit` (120 seconds) from this call; past it
// ToolDenied "the person did not answer in time".
[[nodiscard]] boost::asio::awaitable<base::Result<void>> wait_for_approval(
    const Approver& approver, const OpenFolder& folder, ApprovalChange change,
    std::chrono::milliseconds limit = kApprovalLimit);

}  // namespace quorvel::workspace
