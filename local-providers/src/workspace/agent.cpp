#include "workspace/agent.hpp"

namespace quorvel::workspace {

void revoke_all_grants(WorkspaceAgent& agent) {
  std::lock_guard lock(agent.registry_mutex);
  std::map<std::uint32_t, FolderGrant> removed;
  removed.swap(agent.registry);
  for (auto& [id, grant] : removed) grant.revoked.send_if_changed(true);
  agent.grants_view().send_modify([](GrantsView& view) { view.grants.clear(); });
}

void revoke_grant(WorkspaceAgent& agent, std::uint32_t folder_id) {
  std::lock_guard lock(agent.registry_mutex);
  if (auto found = agent.registry.find(folder_id); found != agent.registry.end()) {
    found->second.revoked.send_if_changed(true);
    agent.registry.erase(found);
  }
  agent.grants_view().send_modify([folder_id](GrantsView& view) {
    std::erase_if(view.grants, [folder_id](const GrantEntry& entry) { return entry.workspace == folder_id; });
  });
}

}  // namespace quorvel::workspace
