// The device relay's task and the context it shares with the pairing and status commands.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "cdp.hpp"
#include "engine/handles.hpp"
#include "engine/keys.hpp"
#include "workspace/agent.hpp"

namespace quorvel::relay {

enum class DeviceState : std::uint8_t { Unpaired = 0, Pending = 1, Connected = 2, Offline = 3 };

struct DeviceStatus {
  DeviceState state = DeviceState::Unpaired;
  std::optional<std::string> device_id;
  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// What only the relay task itself uses: empty until it gives them their roles.
struct RelayMap {
  std::mutex mutex;
  std::map<std::string, std::string> entries;
};
struct RelayTextSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

struct RelayContext {
  std::string base_address;  // the chat origin without trailing "/"
  std::optional<std::string> user_agent;
  providers::EngineHandles engine;
  std::shared_ptr<providers::KeyStore> device_store;
  std::shared_ptr<RelayMap> relay_map;
  base::async::CounterWatch relay_wake{0};
  std::shared_ptr<base::async::AsyncMutex> pairing_lock;
  base::async::WatchSender<DeviceStatus> device_status{DeviceStatus{}};
  std::shared_ptr<RelayTextSlot> relay_text;
  // While true the relay makes no connection.
  base::async::WatchSender<bool> update_required{false};
  // Turns true when a server refuses this version; the update loop waits for it.
  base::async::WatchSender<bool> update_demand{false};
  std::shared_ptr<cdp::LocalBrowser> browser_control;
  std::shared_ptr<workspace::WorkspaceAgent> folder_tool_agent;
};

// Copies the texts and takes another reference to every shared handle.
[[nodiscard]] inline RelayContext clone_relay_context(const RelayContext& context) { return context; }

// A server answered 426: both watches turn true, each waking its receivers only on a change.
void mark_update_required(const RelayContext& context);

// The relay task, run for the life of the process. For now it reads the stored device and
// publishes what it finds: unpaired without one, offline with its id otherwise.
[[nodiscard]] boost::asio::awaitable<void> run_relay_client(RelayContext context);

}  // namespace quorvel::relay
