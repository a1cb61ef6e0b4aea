// The device relay's task and the context it shares with the pairing and status commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/watch.hpp"
#include "cdp.hpp"
#include "relay/clock.hpp"
#include "relay/dispatch.hpp"
#include "engine/handles.hpp"
#include "engine/keys.hpp"
#include "platform/net/websocket.hpp"
#include "relay/frames.hpp"
#include "workspace/agent.hpp"

namespace quorvel::relay {

enum class DeviceState : std::uint8_t { Unpaired = 0, Pending = 1, Connected = 2, Offline = 3 };

struct DeviceStatus {
  DeviceState state = DeviceState::Unpaired;
  std::optional<std::string> device_id;
  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// The device whose relay handshake last succeeded. It survives connections, not a restart.
struct LastConnectedSlot {
  std::mutex mutex;
  std::optional<std::string> device_id;
};

// What the relay takes from its surroundings besides the context's shared objects. Setup keeps
// the defaults; tests move a clock of their own and trust their own certificate authority.
struct RelayEnvironment {
  std::shared_ptr<RelayClock> clock = system_relay_clock();
  // PEM of certificate authorities trusted besides the built-in list; empty in the application.
  std::string extra_roots_pem;
  // In place of the engine's turns (tests script them); empty in the application.
  TurnControl turns;
};

struct RelayContext {
  std::string base_address;  // the chat origin without trailing "/"
  std::optional<std::string> user_agent;
  providers::EngineHandles engine;
  std::shared_ptr<providers::KeyStore> device_store;
  std::shared_ptr<base::async::AsyncMutex> pairing_lock = std::make_shared<base::async::AsyncMutex>();
  base::async::CounterWatch relay_wake{0};
  base::async::WatchSender<DeviceStatus> device_status{DeviceStatus{}};
  std::shared_ptr<LastConnectedSlot> last_connected = std::make_shared<LastConnectedSlot>();
  // While true the relay makes no connection and pairing refuses.
  base::async::WatchSender<bool> update_required{false};
  // Turns true when a server refuses this version; the update loop waits for it.
  base::async::WatchSender<bool> update_demand{false};
  std::shared_ptr<SeenRequests> seen_requests = std::make_shared<SeenRequests>();
  std::shared_ptr<cdp::LocalBrowser> browser_control;
  std::shared_ptr<workspace::WorkspaceAgent> folder_tool_agent;
  RelayEnvironment environment;
};

// Copies the texts and takes another reference to every shared handle.
[[nodiscard]] inline RelayContext clone_relay_context(const RelayContext& context) { return context; }

// Replaces the status only when it differs (state, or the id's presence or bytes), so its
// receivers wake only on a real change. True when it changed.
bool publish_device_status(const base::async::WatchSender<DeviceStatus>& watch, DeviceState state,
                           std::optional<std::string_view> device_id);
// A copy of the current status, taken whole; the version is not marked seen.
[[nodiscard]] DeviceStatus read_device_status(const base::async::WatchSender<DeviceStatus>& watch);

// A server answered 426: both watches turn true, each waking its receivers only on a change.
void mark_update_required(const RelayContext& context);

// The engine's providers as the chat server sees them, in catalogue order. No program is started.
[[nodiscard]] boost::asio::awaitable<std::vector<SupplierEntry>> list_relay_suppliers(
    const providers::EngineHandles& engine);

// Whether a connection ended with the chat server's close code 4403 (the reason is ignored).
[[nodiscard]] bool is_forbidden_close(const platform::net::WebSocketError& error) noexcept;

// The relay task, run for the life of the process: while a device is stored and no update is
// required it keeps the authenticated websocket to the chat server, announces the suppliers,
// hands every frame to the request handler and sends the answers, and publishes the status.
// It ends when a watch it waits on loses its sender, or when it is aborted.
[[nodiscard]] boost::asio::awaitable<void> run_relay_client(RelayContext context);

}  // namespace quorvel::relay
