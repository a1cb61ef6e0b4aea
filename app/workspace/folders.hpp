// The folders the person opened, by id, with the assistant's agent that may be granted them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "workspace/agent.hpp"

namespace quorvel::app {

class OpenFolderRegistry {
 public:
  OpenFolderRegistry(std::shared_ptr<workspace::Approver> approver, std::shared_ptr<workspace::WorkspaceAgent> agent)
      : approver_(std::move(approver)), agent_(std::move(agent)) {}

  [[nodiscard]] const std::shared_ptr<workspace::Approver>& approver() const { return approver_; }
  [[nodiscard]] const std::shared_ptr<workspace::WorkspaceAgent>& agent() const { return agent_; }

  // Closes every folder and revokes every grant, the registry's lock held throughout (it comes
  // before the grant registry's).
  void close_all_folders() {
    std::lock_guard lock(mutex);
    folders.clear();
    workspace::revoke_all_grants(*agent_);
  }

  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<workspace::OpenFolder>> folders;
  std::uint32_t next_id = 0;  // under `mutex`

 private:
  std::shared_ptr<workspace::Approver> approver_;
  std::shared_ptr<workspace::WorkspaceAgent> agent_;
};

}  // namespace quorvel::app
