#include "relay/client.hpp"

#include "relay/crypto.hpp"

namespace quorvel::relay {

void mark_update_required(const RelayContext& context) {
  (void)context.update_required.send_if_changed(true);
  (void)context.update_demand.send_if_changed(true);
}

boost::asio::awaitable<void> run_relay_client(RelayContext context) {
  const providers::KeyStore& store = *context.device_store;
  // The keychain may block: it is read on the blocking pool.
  auto read = co_await base::async::run_blocking([&store] { return read_stored_device(store); });
  const std::optional<StoredDevice> device = read ? std::move(*read) : std::nullopt;
  DeviceStatus status;
  if (device) status = DeviceStatus{DeviceState::Offline, device->device_id};
  (void)context.device_status.send_if_changed(std::move(status));
}

}  // namespace quorvel::relay
