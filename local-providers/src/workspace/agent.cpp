/*
 * Keeps the published view of folder grants in step with the registry, and turns a person's dialog
 * choice into success or an error. Revoking raises a grant's flag and removes it from the
 * registry, then calls publish_grants once registry_mutex is free. Approval runs from
 * wait_for_approval through Approver::ask to await_answer, which a oneshot channel joins to the
 * dialog's callback. The acting folder shares the view but is set apart from the grants.
 */
#include "workspace/agent.hpp"

#include <algorithm>
#include <utility>

#include "base/async/channel.hpp"
#include "base/async/time.hpp"
#include "base/text.hpp"

namespace quorvel::workspace {
namespace {

using boost::asio::awaitable;
using base::ErrorKind;

// Gives ask, which is no coroutine itself, an awaitable to return for an early failure.
awaitable<base::Result<void>> fail_now(base::EngineError error) { co_return std::unexpected(std::move(error)); }

// A sender dropped without an answer and an answer of false end in the same refusal.
awaitable<base::Result<void>> await_answer(base::async::OneshotReceiver<bool> answer) {
  auto applied = co_await answer.recv();
  if (applied && *applied) co_return base::Result<void>{};
  co_return base::fail(ErrorKind::ToolDenied, kPersonDeclined);
}

}  // namespace

// A plain function, so the dialog opens during the call and not at the first await; `request` is
// read only before it returns.
awaitable<base::Result<void>> Approver::ask(const ApprovalRequest& request) const {
  const std::shared_ptr<ConfirmationHost> shown_by = host();
  if (shown_by == nullptr) return fail_now(base::engine_error_new(ErrorKind::InvalidRequest, kAppNotReady));
  auto text = approval_dialog_text(request);
  if (!text) return fail_now(std::move(text).error());
  auto [sender, receiver] = base::async::oneshot_channel<bool>();
  // An answer dropped uncalled drops the sender too: a refusal.
  auto answer = std::make_shared<base::async::OneshotSender<bool>>(std::move(sender));
  // std::function needs a copyable callable, so copies share one sender; the send result is
  // ignored because the waiter may have given up.
  shown_by->confirm(std::move(*text), [answer](bool applied) { (void)answer->send(applied); });
  return await_answer(std::move(receiver));
}

void revoke_all_grants(WorkspaceAgent& agent) {
  std::map<std::uint32_t, FolderGrant> removed;
  {
    std::lock_guard lock(agent.registry_mutex);
    // The swap empties the registry under the lock, leaving the flags to be raised after it is
    // released.
    removed.swap(agent.registry);
  }
  for (auto& [id, grant] : removed) grant.revoked.send_if_changed(true);
  publish_grants(agent);
}

void revoke_grant(WorkspaceAgent& agent, std::uint32_t folder_id) {
  {
    std::lock_guard lock(agent.registry_mutex);
    if (auto found = agent.registry.find(folder_id); found != agent.registry.end()) {
      // Must come before the erase, which destroys the grant and its sender.
      found->second.revoked.send_if_changed(true);
      agent.registry.erase(found);
    }
  }
  publish_grants(agent);
}

void publish_grants(WorkspaceAgent& agent) {
  std::vector<GrantEntry> grants;
  {
    std::lock_guard lock(agent.registry_mutex);
    for (const auto& [id, grant] : agent.registry) grants.push_back({id, grant.folder->name, grant.mode});
  }
  std::ranges::sort(grants, {}, &GrantEntry::workspace);
  // Replaces the grants alone, so the acting folder survives a publish.
  agent.grants_view().send_modify([&](GrantsView& view) { view.grants = std::move(grants); });
}

GrantsView snapshot_grants(const WorkspaceAgent& agent) { return *agent.grants_view().borrow(); }

bool is_grant_active(const FolderGrant& grant) { return !*grant.revoked.borrow(); }

void set_acting_folder(const WorkspaceAgent& agent, std::uint32_t folder_id) {
  agent.grants_view().send_modify([folder_id](GrantsView& view) { view.acting = folder_id; });
}

void clear_acting_folder(const WorkspaceAgent& agent) {
  agent.grants_view().send_modify([](GrantsView& view) { view.acting.reset(); });
}

std::string write_grants_json(const GrantsView& view) { return base::write_json(view); }

awaitable<base::Result<void>> wait_for_approval(const Approver& approver, const OpenFolder& folder,
                                                ApprovalChange change, std::chrono::milliseconds limit) {
  // The limit counts from here, so it includes the time the dialog takes to appear.
  const auto deadline = base::async::Clock::now() + limit;
  const ApprovalRequest request{base::decode_utf8_lossy(folder.root.native()), std::move(change)};
  // An empty outer value means the deadline passed; otherwise the inner result, approval or ask's
  // own error, is handed on unchanged.
  auto answer = co_await base::async::with_deadline(deadline, approver.ask(request));
  if (!answer) co_return base::fail(ErrorKind::ToolDenied, kNoAnswerInTime);
  co_return std::move(*answer);
}

}  // namespace quorvel::workspace
