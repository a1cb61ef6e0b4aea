#include "relay/client.hpp"

#include <gtest/gtest.h>

#include "platform/keychain/memory_backend.hpp"
#include "relay/crypto.hpp"

namespace quorvel::relay {
namespace {

TEST(RelayClient, PublishesWhatTheStoredDeviceSays) {
  base::async::Runtime runtime;
  auto backend = std::make_shared<platform::keychain::MemoryBackend>();
  RelayContext context;
  context.device_store = std::make_shared<providers::KeyStore>(backend, "test.relay");
  auto status = context.device_status.subscribe();

  ASSERT_TRUE(runtime.spawn(run_relay_client(clone_relay_context(context))).wait().has_value());
  EXPECT_EQ(*status.borrow(), DeviceStatus{});

  const auto key = new_device_key_text();
  ASSERT_TRUE(key.has_value());
  const auto text = stored_device_text("dev-9", 42, key->text());
  ASSERT_TRUE(text && context.device_store->save(providers::kDeviceAccount, *text));
  ASSERT_TRUE(runtime.spawn(run_relay_client(clone_relay_context(context))).wait().has_value());
  EXPECT_EQ(*status.borrow(), (DeviceStatus{DeviceState::Offline, "dev-9"}));
}

TEST(RelayClient, MarkUpdateRequiredRaisesBothWatchesOnce) {
  RelayContext context;
  auto clone = clone_relay_context(context);
  mark_update_required(clone);
  EXPECT_TRUE(*context.update_required.borrow());
  EXPECT_TRUE(*context.update_demand.borrow());
}

}  // namespace
}  // namespace quorvel::relay
