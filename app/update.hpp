// The one way the shared update state changes, and what each change republishes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "app/core.hpp"
#include "app/update_state.hpp"

namespace quorvel::app {

// Moves the state with `next_update_state` and returns a copy of the new one. The
// update-required flag is stored before the state lock is released: stored after it, an earlier
// applier's flag could land last and leave the flag set in a normal state, so the window guards
// would refuse the chat page. The ready version is published after the lock.
UpdateState apply_update_event(AppCore& core, UpdateEvent event);
// Several events under one hold of the lock, as one change; with `applies`, only when it holds
// for the stored state (the flag and the ready version are republished either way).
UpdateState apply_update_events(AppCore& core, std::initializer_list<UpdateEvent> events,
                                bool (*applies)(const UpdateState&) = nullptr);

[[nodiscard]] UpdateState read_update_state(AppCore& core);

// None while `required`; otherwise the held update's version. Receivers wake only on a change.
void publish_ready_version(AppCore& core, bool required);

// The version text trimmed of white space and of every leading "v" or "V".
[[nodiscard]] std::string_view strip_version_prefix(std::string_view version);

// The version of the update in the pending slot, if one is held.
[[nodiscard]] std::optional<std::string> read_pending_update_version(AppCore& core);

}  // namespace quorvel::app
