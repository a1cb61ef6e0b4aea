/*
 * Checks that a device status is published only when it differs from the last one, and that an
 * update demand raised on a cloned context shows in the original.
 */
#include "relay/client.hpp"

#include <gtest/gtest.h>

#include "platform/keychain/memory_backend.hpp"
#include "relay/crypto.hpp"

namespace quorvel::relay {
namespace {

TEST(DeviceStatusWatch, PublishesOnlyChanges) {
  base::async::WatchSender<DeviceStatus> watch{DeviceStatus{}};
  using enum DeviceState;
  struct Step {
    DeviceState state;
    std::optional<std::string_view> id;
    bool changes;
  };
  // Each step starts from the status the step before left. An empty id counts as different from no
  // id, so Pending with "d2" and then "" is a change.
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
  // The clone has to share its watches with the original, since the flags are raised here and read
  // there.
  mark_update_required(clone);
  EXPECT_TRUE(*context.update_required.borrow());
  EXPECT_TRUE(*context.update_demand.borrow());
}

}  // namespace
}  // namespace quorvel::relay
