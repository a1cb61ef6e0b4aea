/*
 * Events are folded into the shared state under the core's state lock, and the copy taken there is
 * returned to the caller. That copy also decides what ready version is published. The version
 * itself comes from the pending slot, which has a lock of its own.
 */
#include "app/update.hpp"

#include <mutex>
#include <utility>

#include "base/text.hpp"

namespace quorvel::app {

UpdateState apply_update_event(AppCore& core, UpdateEvent event) {
  return apply_update_events(core, {std::move(event)});
}

UpdateState apply_update_events(AppCore& core, std::initializer_list<UpdateEvent> events,
                                bool (*applies)(const UpdateState&)) {
  UpdateState current;
  {
    std::lock_guard lock(core.state_mutex);
    if (applies == nullptr || applies(core.state)) {
      // Each event acts on the state the one before it left, so their order matters.
      for (const auto& event : events) core.state = next_update_state(std::move(core.state), event);
    }
    current = core.state;
    core.update_required->store(current.is_required(), std::memory_order_release);
  }
  // Publishing may lock the pending slot, so it waits until the state lock is released and the two
  // are not held together.
  publish_ready_version(core, current.is_required());
  return current;
}

UpdateState read_update_state(AppCore& core) {
  std::lock_guard lock(core.state_mutex);
  return core.state;
}

void publish_ready_version(AppCore& core, bool required) {
  std::optional<std::string> version = required ? std::nullopt : read_pending_update_version(core);
  (void)core.ready_version.send_if_changed(std::move(version));
}

std::string_view strip_version_prefix(std::string_view version) {
  // White space goes first, or the "v" in " v0.3.0 " would not be leading. The result still points
  // into the caller's text.
  version = base::trim_unicode_whitespace(version);
  while (version.starts_with('v') || version.starts_with('V')) version.remove_prefix(1);
  return version;
}

std::optional<std::string> read_pending_update_version(AppCore& core) {
  std::lock_guard lock(core.pending_update->mutex);
  if (!core.pending_update->update) return std::nullopt;
  return core.pending_update->update->update.version;
}

}  // namespace quorvel::app
