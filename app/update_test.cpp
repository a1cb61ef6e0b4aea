#include "app/update.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "app/shell.hpp"

namespace quorvel::app {
namespace {

namespace ev = update_event;

std::optional<std::string> ready(const AppCore& core) { return *core.ready_version.borrow(); }

void hold_update(AppCore& core, std::string version) {
  std::lock_guard lock(core.pending_update->mutex);
  core.pending_update->update = PendingUpdate{platform::shell::Update{std::move(version), "", ""}, {}};
}

TEST(UpdateApply, FreshCoreIsIdleWithNothingReady) {
  auto core = make_app_core();
  EXPECT_EQ(read_update_state(*core), UpdateState{});
  EXPECT_EQ(read_update_state(*core).number(), 8);
  EXPECT_FALSE(core->update_required->load());
  EXPECT_EQ(ready(*core), std::nullopt);
  EXPECT_EQ(read_pending_update_version(*core), std::nullopt);
}

TEST(UpdateApply, FlagAndReadyVersionFollowTheMode) {
  auto core = make_app_core();
  hold_update(*core, "0.3.0");
  EXPECT_EQ(read_pending_update_version(*core), "0.3.0");

  // A normal change publishes what the slot holds.
  EXPECT_EQ(apply_update_event(*core, ev::CheckStarted{}).number(), 9);
  EXPECT_EQ(ready(*core), "0.3.0");
  EXPECT_FALSE(core->update_required->load());

  // Required hides it although the slot still holds it.
  const auto required = apply_update_event(*core, ev::Required{"https://dl.example/app", "0.4.0", true});
  EXPECT_EQ(required.number(), 2);
  EXPECT_EQ(read_update_state(*core), required);
  EXPECT_TRUE(core->update_required->load());
  EXPECT_EQ(ready(*core), std::nullopt);

  // Leaving the mode clears the flag and shows the held version again.
  EXPECT_EQ(apply_update_event(*core, ev::NotRequired{true}).number(), 8);
  EXPECT_FALSE(core->update_required->load());
  EXPECT_EQ(ready(*core), "0.3.0");

  // An event that does not fit changes nothing, and the slot is read afresh.
  {
    std::lock_guard lock(core->pending_update->mutex);
    core->pending_update->update.reset();
  }
  EXPECT_EQ(apply_update_event(*core, ev::Downloaded{}).number(), 8);
  EXPECT_EQ(ready(*core), std::nullopt);
}

TEST(UpdateApply, SeveralEventsUnderOneHold) {
  auto core = make_app_core();
  const auto state = apply_update_events(*core, {ev::CheckStarted{}, ev::Failure{"desktop config unreachable"}});
  EXPECT_EQ(state.phase, UpdateState::Phase{update::Failed{"desktop config unreachable"}});
  EXPECT_EQ(read_update_state(*core), state);
}

// Appliers race in and out of the required mode while a checker, holding the state lock, sees
// the flag agree with the stored state every time.
TEST(UpdateApply, FlagAgreesWithTheStateUnderConcurrentApplies) {
  auto core = make_app_core();
  hold_update(*core, "0.3.0");
  const std::vector<UpdateEvent> events = {
      ev::CheckStarted{}, ev::NoNewerRelease{},         ev::Found{"0.3.0"},        ev::Progress{10, 4},
      ev::Downloaded{},   ev::Failure{"x"},             ev::Required{"u", {}, true}, ev::NotRequired{true},
      ev::Installing{"0.3.0"}, ev::PendingReady{"0.3.0"},
  };
  std::atomic<bool> stop = false;
  std::atomic<int> disagreements = 0;
  std::thread checker([&] {
    while (!stop.load()) {
      std::lock_guard lock(core->state_mutex);
      if (core->update_required->load(std::memory_order_acquire) != core->state.is_required()) ++disagreements;
    }
  });
  std::vector<std::thread> appliers;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    appliers.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int i = 0; i < 2000; ++i) {
        const auto after = apply_update_event(*core, events[random() % events.size()]);
        (void)after.number();
      }
    });
  }
  for (auto& applier : appliers) applier.join();
  stop = true;
  checker.join();
  EXPECT_EQ(disagreements.load(), 0);
  EXPECT_EQ(core->update_required->load(), read_update_state(*core).is_required());
}

}  // namespace
}  // namespace quorvel::app
