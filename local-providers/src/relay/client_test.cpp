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

TEST(DeviceStatusWatch, PublishesOnlyChanges) {
  base::async::WatchSender<DeviceStatus> watch{DeviceStatus{}};
  using enum DeviceState;
  struct Step {
    DeviceState state;
    std::optional<std::string_view> id;
    bool changes;
  };
  const Step steps[] = {
      {Unpaired, std::nullopt, false}, {Offline, "d1", true},      {Offline, "d1", false},
      {Pending, "d1", true},           {Pending, "d2", true},      {Pending, "", true},
      {Pending, "", false},            {Connected, "", true},      {Unpaired, std::nullopt, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(publish_device_status(watch, step.state, step.id), step.changes)
        << static_cast<int>(step.state) << " " << step.id.value_or("(none)");
    const DeviceStatus now = read_device_status(watch);
    EXPECT_EQ(now.state, step.state);
    EXPECT_EQ(now.device_id, step.id ? std::optional<std::string>(*step.id) : std::nullopt);
  }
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
