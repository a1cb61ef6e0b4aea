#include "workspace/agent.hpp"

namespace quorvel::workspace {

void revoke_all_grants(WorkspaceAgent& agent) {
  std::lock_guard lock(agent.registry_mutex);
  std::map<std::uint32_t, FolderGrant> removed;
  removed.swap(agent.registry);
  for (auto& [id, grant] : removed) grant.revoked.send_if_changed(true);
  agent.grants_view().send_modify([](GrantsView& view) { view.grants.clear(); });
}

}  // namespace quorvel::workspace
