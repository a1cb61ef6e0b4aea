#include "relay/client.hpp"

#include "relay/crypto.hpp"

namespace quorvel::relay {

bool publish_device_status(const base::async::WatchSender<DeviceStatus>& watch, DeviceState state,
                           std::optional<std::string_view> device_id) {
  DeviceStatus next{state, device_id ? std::optional<std::string>(*device_id) : std::nullopt};
  return watch.send_if_changed(std::move(next));
}

DeviceStatus read_device_status(const base::async::WatchSender<DeviceStatus>& watch) {
  const base::async::WatchRef<DeviceStatus> now = watch.borrow();
  return *now;
}

void mark_update_required(const RelayContext& context) {
  (void)context.update_required.send_if_changed(true);
  (void)context.update_demand.send_if_changed(true);
}

boost::asio::awaitable<void> run_relay_client(RelayContext context) {
  // The keychain may block: it is read on the blocking pool, with a handle of its own, since an
  // aborted task does not wait for the blocking work it started. The callable is a named local:
  // g++ 12 destroys a temporary inside a co_await expression twice.
  auto load = [store = context.device_store] { return read_stored_device(*store); };
  auto read = co_await base::async::run_blocking(std::move(load));
  const std::optional<StoredDevice> device = read ? std::move(*read) : std::nullopt;
  if (device) {
    (void)publish_device_status(context.device_status, DeviceState::Offline, device->device_id);
  } else {
    (void)publish_device_status(context.device_status, DeviceState::Unpaired, std::nullopt);
  }
}

}  // namespace quorvel::relay
