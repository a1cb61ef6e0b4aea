/*
 * Tests the transition function by running 13 sample states against 10 sample events and comparing
 * all 130 results with a table. A key pairs the state's number with the event's index in
 * UpdateEvent, so the sample events must stay in the variant's order. Pairs missing from the table
 * must return the state unchanged, which also catches transitions nobody listed. Further tests
 * cover what one sample of each can't show, such as saturation, empty fields and events without
 * auto-update.
 */
#include "app/update_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace quorvel::app {
namespace {

namespace u = update;
namespace e = update_event;

// Differs from the sample Required event in its address and in having a minimum, so entering the
// mode and refreshing it give different results.
const RequiredMode kMode{"https://dl.example/x", "2.0.0"};
const RequiredMode kRefreshed{"https://dl.example/y", "2.0.0"};  // the address replaced, the minimum kept

// Required samples carry kMode unless told otherwise, so a transition that loses or alters the
// mode fails the comparison.
UpdateState req(UpdateState::Phase p, RequiredMode m = kMode) { return {std::move(p), std::move(m)}; }
UpdateState nor(UpdateState::Phase p) { return {std::move(p), {}}; }

// There is no entry 3 because no phase has that number. Entries 0 and 1 differ only in whether the
// total is known.
std::map<int, UpdateState> sample_states() {
  return {
      {0, req(u::RequiredDownloading{std::nullopt, "1.1", 5})},
      {1, req(u::RequiredDownloading{100, "1.1", 5})},
      {2, req(u::RequiredChecking{})},
      {4, req(u::RequiredInstalling{"1.1"})},
      {5, req(u::RequiredFailed{"boom"})},
      {6, req(u::RequiredManualOnly{})},
      {7, nor(u::NoAutoUpdate{})},
      {8, nor(u::Idle{})},
      {9, nor(u::Checking{})},
      {10, nor(u::UpToDate{})},
      {11, nor(u::Downloading{std::nullopt, "1.2", 5})},
      {12, nor(u::Ready{"1.2"})},
      {13, nor(u::Failed{"old"})},
  };
}

// The versions tell where a result came from: 1.1 and 1.2 are stored in the states, 1.3 comes from
// Found, 1.4 from Installing and 1.5 from PendingReady.
std::vector<UpdateEvent> sample_events() {
  return {
      e::CheckStarted{},
      e::NoNewerRelease{},
      e::Found{"1.3"},
      e::Progress{200, 10},
      e::Downloaded{},
      e::Failure{"bad"},
      e::Required{"https://dl.example/y", std::nullopt, true},
      e::NotRequired{true},
      e::Installing{"1.4"},
      e::PendingReady{"1.5"},
  };
}

// Every pair of state and event against the transition table; pairs not listed keep the state.
TEST(UpdateState, FullTransitionTable) {
  // The result of event 6 from all seven normal states: a fresh check with the event's own address
  // and no minimum.
  const UpdateState entered = req(u::RequiredChecking{}, RequiredMode{"https://dl.example/y", std::nullopt});
  // Normal states first, then the required ones. Event 3 adds 10 to the 5 already downloaded and
  // sets the total to 200, even where it was 100.
  std::map<std::pair<int, int>, UpdateState> expected = {
      {{7, 6}, entered},
      {{8, 0}, nor(u::Checking{})},
      {{8, 6}, entered},
      {{9, 1}, nor(u::UpToDate{})},
      {{9, 2}, nor(u::Downloading{std::nullopt, "1.3", 0})},
      {{9, 5}, nor(u::Failed{"bad"})},
      {{9, 6}, entered},
      {{9, 9}, nor(u::Ready{"1.5"})},
      {{10, 0}, nor(u::Checking{})},
      {{10, 6}, entered},
      {{11, 3}, nor(u::Downloading{200, "1.2", 15})},
      {{11, 4}, nor(u::Ready{"1.2"})},
      {{11, 5}, nor(u::Failed{"bad"})},
      {{11, 6}, entered},
      {{11, 9}, nor(u::Ready{"1.5"})},
      {{12, 0}, nor(u::Checking{})},
      {{12, 5}, nor(u::Failed{"bad"})},
      {{12, 6}, entered},
      {{13, 0}, nor(u::Checking{})},
      {{13, 6}, entered},
      {{13, 9}, nor(u::Ready{"1.5"})},

      {{0, 3}, req(u::RequiredDownloading{200, "1.1", 15})},
      {{0, 4}, req(u::RequiredInstalling{"1.1"})},
      {{0, 5}, req(u::RequiredFailed{"bad"})},
      {{0, 6}, req(u::RequiredDownloading{std::nullopt, "1.1", 5}, kRefreshed)},
      {{1, 3}, req(u::RequiredDownloading{200, "1.1", 15})},
      {{1, 4}, req(u::RequiredInstalling{"1.1"})},
      {{1, 5}, req(u::RequiredFailed{"bad"})},
      {{1, 6}, req(u::RequiredDownloading{100, "1.1", 5}, kRefreshed)},
      {{2, 1}, req(u::RequiredFailed{"update endpoint has no newer release yet"})},
      {{2, 2}, req(u::RequiredDownloading{std::nullopt, "1.3", 0})},
      {{2, 5}, req(u::RequiredFailed{"bad"})},
      {{2, 6}, req(u::RequiredChecking{}, kRefreshed)},
      {{4, 5}, req(u::RequiredFailed{"bad"})},
      {{4, 6}, req(u::RequiredInstalling{"1.1"}, kRefreshed)},
      {{5, 0}, req(u::RequiredChecking{})},
      {{5, 6}, req(u::RequiredFailed{"boom"}, kRefreshed)},
      {{6, 6}, req(u::RequiredManualOnly{}, kRefreshed)},
  };
  // Events 7 and 8 act alike in every required state. Leaving empties the mode, while Installing
  // keeps it.
  for (int s : {0, 1, 2, 4, 5, 6}) {
    expected[{s, 7}] = nor(u::Idle{});
    expected[{s, 8}] = req(u::RequiredInstalling{"1.4"});
  }

  const auto states = sample_states();
  const auto events = sample_events();
  for (const auto& [number, state] : states) {
    // Guards the keys: a sample filed under the wrong number would be compared with another
    // state's rows.
    ASSERT_EQ(state.number(), number);
    for (std::size_t ev = 0; ev < events.size(); ++ev) {
      const auto it = expected.find({number, static_cast<int>(ev)});
      const UpdateState want = it == expected.end() ? state : it->second;
      // The state is copied into the call, so each event starts from the same untouched sample.
      EXPECT_EQ(next_update_state(state, events[ev]), want) << "state " << number << ", event " << ev;
    }
  }
  EXPECT_EQ(kNoNewerReleaseYet.size(), 40u);
}

TEST(UpdateState, ProgressSaturatesAndKeepsAKnownTotal) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  UpdateState s = nor(u::Downloading{std::nullopt, "1.2", max - 3});
  // Only 3 more bytes fit below the maximum, so a chunk of 10 stops there and doesn't wrap.
  s = next_update_state(s, e::Progress{std::nullopt, 10});
  EXPECT_EQ(std::get<u::Downloading>(s.phase).downloaded, max);

  s = req(u::RequiredDownloading{std::nullopt, "1.1", 0});
  EXPECT_EQ(s.number(), 0);
  // Learning the total changes the number from 0 to 1 although the phase type stays the same.
  s = next_update_state(s, e::Progress{500, 1});
  EXPECT_EQ(s.number(), 1);
  // No total in this event: the stored 500 remains, and the chunks add up to 2.
  s = next_update_state(s, e::Progress{std::nullopt, 1});
  EXPECT_EQ(s, req(u::RequiredDownloading{500, "1.1", 2}));
}

TEST(UpdateState, RequiredAndNotRequiredRules) {
  // Entering without auto-update: manual only, the event's values taken as they are.
  EXPECT_EQ(next_update_state(nor(u::Idle{}), e::Required{"", std::nullopt, false}),
            req(u::RequiredManualOnly{}, RequiredMode{"", std::nullopt}));
  // Refreshing with nothing new keeps both stored values.
  EXPECT_EQ(next_update_state(req(u::RequiredFailed{"x"}), e::Required{"", std::nullopt, true}),
            req(u::RequiredFailed{"x"}));
  // Each field is treated by itself: the empty address keeps the stored one, the new minimum
  // replaces the old, and the missing auto-update moves the phase to manual only.
  EXPECT_EQ(next_update_state(req(u::RequiredFailed{"x"}), e::Required{"", "3.0.0", false}),
            req(u::RequiredManualOnly{}, RequiredMode{kMode.download_url, "3.0.0"}));
  EXPECT_EQ(next_update_state(req(u::RequiredChecking{}), e::NotRequired{false}), nor(u::NoAutoUpdate{}));
  // Outside the required mode NotRequired has no effect; in particular it doesn't send Ready back
  // to Idle.
  EXPECT_EQ(next_update_state(nor(u::Ready{"1.2"}), e::NotRequired{true}), nor(u::Ready{"1.2"}));
  // The first message stays, so a later failure can't hide it.
  EXPECT_EQ(next_update_state(nor(u::Failed{"first"}), e::Failure{"second"}), nor(u::Failed{"first"}));
  // A default-constructed state is Idle.
  EXPECT_EQ(UpdateState{}.number(), 8);
}

}  // namespace
}  // namespace quorvel::app
