/*
 * Computes the next self-update state from a state and an event, without I/O or shared data. A
 * Required event has its own rule whatever the state; other events go to the required or the
 * normal table, depending on the mode the state is in. Each table visits the phase and then looks
 * at the event, and a pair without a rule returns the state unchanged. State and event are passed
 * by value, so the handlers can modify them and move strings out without touching the caller's
 * objects.
 */
#include "app/update_state.hpp"

#include <limits>

namespace quorvel::app {
namespace {

namespace u = update;
namespace e = update_event;

// Joins several lambdas into one callable for std::visit; the using line puts their call operators
// into one overload set. A lambda for an exact phase type wins over the generic auto& one, which
// therefore takes only what the others leave.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Tests the room left before adding, because unsigned addition would wrap. With a at max - 3 the
  // room is 3, so adding 10 gives max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Serves both download phases. d refers into the state's variant, so the state changes in place.
// The chunk is an increment and not a running total: 5 downloaded and a chunk of 10 make 15.
template <class Download>
void add_progress(Download& d, const e::Progress& p) {
  d.downloaded = saturating_add(d.downloaded, p.chunk);
  if (p.total) d.total = p.total;  // a known total is never forgotten
}

// Normal states get an empty mode. Equality compares the mode too, so a leftover address would
// make otherwise equal states differ.
UpdateState normal(UpdateState::Phase phase) { return UpdateState{std::move(phase), {}}; }

UpdateState required(UpdateState::Phase phase, RequiredMode mode) { return UpdateState{std::move(phase), std::move(mode)}; }

// Rule for `Required`: enter the mode, or refresh it while already in it.
UpdateState apply_required(UpdateState state, e::Required event) {
  // Entering drops the normal phase, even a running download, and stores the event's values as
  // they are, including an empty address.
  if (!state.is_required()) {
    UpdateState::Phase phase = event.auto_update ? UpdateState::Phase{u::RequiredChecking{}}
                                                 : UpdateState::Phase{u::RequiredManualOnly{}};
    return required(std::move(phase), RequiredMode{std::move(event.download_url), std::move(event.minimum_version)});
  }
  // With auto_update set, the phase stays, so a required download keeps its progress. Without it,
  // every required phase ends in manual only.
  if (!event.auto_update) state.phase = u::RequiredManualOnly{};
  // Inside the mode, an empty address or an absent minimum brings no news and must not erase the
  // stored one.
  if (!event.download_url.empty()) state.mode.download_url = std::move(event.download_url);
  if (event.minimum_version) state.mode.minimum_version = std::move(event.minimum_version);
  return state;
}

UpdateState next_normal(UpdateState state, UpdateEvent event) {
  // Copies the state at the moment of the call, so progress added in place just before is part of
  // the result.
  const auto keep = [&] { return state; };
  return std::visit(
      Overload{
          [&](u::Idle&) -> UpdateState {
            if (std::holds_alternative<e::CheckStarted>(event)) return normal(u::Checking{});
            return keep();
          },
          [&](u::UpToDate&) -> UpdateState {
            if (std::holds_alternative<e::CheckStarted>(event)) return normal(u::Checking{});
            return keep();
          },
          [&](u::Checking&) -> UpdateState {
            if (std::holds_alternative<e::NoNewerRelease>(event)) return normal(u::UpToDate{});
            // The total stays unknown until a Progress event brings one.
            if (auto* f = std::get_if<e::Found>(&event)) return normal(u::Downloading{std::nullopt, f->version, 0});
            if (auto* f = std::get_if<e::Failure>(&event)) return normal(u::Failed{std::move(f->message)});
            // Goes straight to Ready without a download phase; the version comes from the event.
            if (auto* p = std::get_if<e::PendingReady>(&event)) return normal(u::Ready{std::move(p->version)});
            return keep();
          },
          [&](u::Downloading& d) -> UpdateState {
            if (auto* p = std::get_if<e::Progress>(&event)) {
              add_progress(d, *p);
              return keep();
            }
            // Downloaded carries no version, so the one stored on Found is used.
            if (std::holds_alternative<e::Downloaded>(event)) return normal(u::Ready{d.version});
            if (auto* f = std::get_if<e::Failure>(&event)) return normal(u::Failed{std::move(f->message)});
            if (auto* p = std::get_if<e::PendingReady>(&event)) return normal(u::Ready{std::move(p->version)});
            return keep();
          },
          [&](u::Ready&) -> UpdateState {
            if (std::holds_alternative<e::CheckStarted>(event)) return normal(u::Checking{});
            if (auto* f = std::get_if<e::Failure>(&event)) return normal(u::Failed{std::move(f->message)});
            return keep();
          },
          [&](u::Failed&) -> UpdateState {
            if (std::holds_alternative<e::CheckStarted>(event)) return normal(u::Checking{});
            if (auto* p = std::get_if<e::PendingReady>(&event)) return normal(u::Ready{std::move(p->version)});
            return keep();  // a second failure keeps the first message
          },
          [&](auto&) -> UpdateState { return keep(); },  // NoAutoUpdate, and the required phases (not reached)
      },
      state.phase);
}

UpdateState next_required(UpdateState state, UpdateEvent event) {
  // NotRequired and Installing are handled before the phase table because they apply in every
  // required phase, manual only included.
  if (auto* n = std::get_if<e::NotRequired>(&event)) {
    // normal() also discards the stored address and minimum.
    return n->auto_update ? normal(u::Idle{}) : normal(u::NoAutoUpdate{});
  }
  if (auto* i = std::get_if<e::Installing>(&event)) {
    state.phase = u::RequiredInstalling{std::move(i->version)};
    return state;
  }
  // Replaces the phase and keeps the mode. The assignment ends the life of the phase the visitor
  // was given, so a handler must not use its reference after calling this.
  const auto to = [&](UpdateState::Phase phase) {
    state.phase = std::move(phase);
    return state;
  };
  return std::visit(
      Overload{
          [&](u::RequiredDownloading& d) -> UpdateState {
            if (auto* p = std::get_if<e::Progress>(&event)) {
              add_progress(d, *p);
              return state;
            }
            // d.version is copied into the new phase before to() replaces the one that holds d.
            if (std::holds_alternative<e::Downloaded>(event)) return to(u::RequiredInstalling{d.version});
            if (auto* f = std::get_if<e::Failure>(&event)) return to(u::RequiredFailed{std::move(f->message)});
            return state;
          },
          [&](u::RequiredChecking&) -> UpdateState {
            // In normal operation this event means up to date; here it is a failure, because the
            // mode demands a newer version.
            if (std::holds_alternative<e::NoNewerRelease>(event)) {
              return to(u::RequiredFailed{std::string(kNoNewerReleaseYet)});
            }
            if (auto* f = std::get_if<e::Found>(&event)) return to(u::RequiredDownloading{std::nullopt, f->version, 0});
            if (auto* f = std::get_if<e::Failure>(&event)) return to(u::RequiredFailed{std::move(f->message)});
            return state;
          },
          [&](u::RequiredInstalling&) -> UpdateState {
            if (auto* f = std::get_if<e::Failure>(&event)) return to(u::RequiredFailed{std::move(f->message)});
            return state;
          },
          [&](u::RequiredFailed&) -> UpdateState {
            // The way to retry: a new check leaves the failed phase and drops its message.
            if (std::holds_alternative<e::CheckStarted>(event)) return to(u::RequiredChecking{});
            return state;
          },
          [&](auto&) -> UpdateState { return state; },  // RequiredManualOnly, and the normal phases (not reached)
      },
      state.phase);
}

}  // namespace

// is_required() depends on these numbers, so a new required phase needs one below 7 and a normal
// one 7 or more. There is no generic case, so a phase added to the variant won't compile until it
// is numbered here.
std::uint8_t UpdateState::number() const noexcept {
  return std::visit(Overload{
                        [](const u::RequiredDownloading& d) -> std::uint8_t { return d.total ? 1 : 0; },
                        [](const u::RequiredChecking&) -> std::uint8_t { return 2; },
                        [](const u::RequiredInstalling&) -> std::uint8_t { return 4; },
                        [](const u::RequiredFailed&) -> std::uint8_t { return 5; },
                        [](const u::RequiredManualOnly&) -> std::uint8_t { return 6; },
                        [](const u::NoAutoUpdate&) -> std::uint8_t { return 7; },
                        [](const u::Idle&) -> std::uint8_t { return 8; },
                        [](const u::Checking&) -> std::uint8_t { return 9; },
                        [](const u::UpToDate&) -> std::uint8_t { return 10; },
                        [](const u::Downloading&) -> std::uint8_t { return 11; },
                        [](const u::Ready&) -> std::uint8_t { return 12; },
                        [](const u::Failed&) -> std::uint8_t { return 13; },
                    },
                    phase);
}

UpdateState next_update_state(UpdateState state, UpdateEvent event) {
  // Has to come first: neither table has a rule for Required, so further down the event would be
  // ignored.
  if (auto* r = std::get_if<e::Required>(&event)) return apply_required(std::move(state), std::move(*r));
  if (state.is_required()) return next_required(std::move(state), std::move(event));
  return next_normal(std::move(state), std::move(event));
}

}  // namespace quorvel::app
