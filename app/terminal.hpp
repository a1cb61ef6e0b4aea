// The terminals the page opened: a registry of running terminals by id.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::app {

// One running terminal: its pseudo-terminal, child and threads arrive with the terminal commands.
struct Terminal {};

class TerminalRegistry {
 public:
  // Takes every terminal out, leaving the registry empty.
  [[nodiscard]] std::vector<std::shared_ptr<Terminal>> take_all() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Terminal>> taken;
    for (auto& [id, terminal] : terminals) taken.push_back(std::move(terminal));
    terminals.clear();
    return taken;
  }

  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<Terminal>> terminals;
  std::atomic<std::uint32_t> next_id = 0;
};

}  // namespace quorvel::app
