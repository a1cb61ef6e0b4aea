/*
 * Asks the configuration endpoint whether the running version is still served, and turns the
 * answer into state changes, watch signals, page loads and downloads. The answer is first reduced
 * to an outcome without touching shared state; a check then acts on that outcome. The required
 * mode shows in the state, its atomic flag and the relay's watch, so entering and leaving it must
 * update all three. The loop runs one check at a time and between checks waits for a timer, a
 * check-now, a wake or a demand.
 */
#include "app/update_check.hpp"

#include <array>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/offline.hpp"
#include "app/update.hpp"
#include "app/update_download.hpp"
#include "app/update_rules.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/http/client.hpp"
#include "base/json.hpp"

namespace quorvel::app {
namespace {

namespace http = base::http;
namespace asio = boost::asio;
using Kind = UpdateCheckOutcome::Kind;

// The build's platform: index 0, whose keys end in "_macos".
constexpr std::string_view kPlatformWord = "macOS";

// Adds the JSON mapping to the plain struct. The order of the fields counts, because an array such
// as ["1.0.0","","",""] is read by position.
struct ConfigRecord : DesktopConfig {
  static constexpr auto json_record() {
    return base::json_record(base::field("min_version_macos", &DesktopConfig::min_version_macos),
                             base::field("recommended_version_macos", &DesktopConfig::recommended_version_macos),
                             base::field("min_version_windows", &DesktopConfig::min_version_windows),
                             base::field("recommended_version_windows", &DesktopConfig::recommended_version_windows),
                             base::optional_field("download_url_macos", &DesktopConfig::download_url_macos),
                             base::optional_field("download_url_windows", &DesktopConfig::download_url_windows))
        .skipping_unknown_keys();
  }
};

// Keeps a base address ending in "//" from putting extra slashes before "/desktop/config".
std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

UpdateCheckOutcome required_by_status() { return {Kind::Required, default_manual_download_url(), std::nullopt}; }

// The failure that an unreachable endpoint leaves in a normal state that has nothing better.
bool takes_unreachable_failure(const UpdateState& state) {
  // A held update (state 12) is not listed, so an unreachable endpoint does not replace it with a
  // failure.
  const auto number = state.number();
  return number == 8 || number == 10 || number == 13;
}

// The demand must be cleared along with the mode: left true, it would complete the loop's next
// demand wait at once and bring the mode back.
void leave_update_required(platform::shell::Shell& app, const relay::RelayContext& relay, AppCore& core) {
  (void)apply_update_event(core, update_event::NotRequired{core.auto_update});
  (void)relay.update_required.send_if_changed(false);
  (void)relay.update_demand.send_if_changed(false);
  auto start = build_offline_url(std::nullopt);
  if (!start) return;
  // Posted, so this task never waits for the main loop; a missing window is ignored.
  (void)app.post([&app, url = start->href()] { (void)app.navigate(std::string(kMainWindow), url); });
}

// Gives a wait without a result a number, so that the race can tell which wait ended.
asio::awaitable<int> branch(asio::awaitable<void> wait, int number) {
  co_await std::move(wait);
  co_return number;
}

// Completes when the demand holds true (already true counts), unless the mode was on when the
// pass began: then never.
asio::awaitable<void> demanded(base::async::WatchReceiver<bool>& demand, bool required) {
  if (!required) {
    auto seen = co_await demand.wait_for([](bool value) { return value; });
    if (seen) co_return;
  }
  // Nobody else can reach this local signal, so the wait lasts until the race drops it.
  const base::async::Notify never;
  co_await never.notified();
}

// The number travels with the wait, so the winner's place in the nested variants does not matter.
int winner(const std::variant<std::variant<int, int>, std::variant<int, int>>& won) {
  return std::visit([](const auto& inner) { return std::visit([](int number) { return number; }, inner); }, won);
}

// The first of four waits; which one is tried first changes at random from pass to pass, so a
// signal that is always ready cannot starve the others.
asio::awaitable<int> first_of(std::array<asio::awaitable<int>, 4> waits) {
  static thread_local std::minstd_rand random{std::random_device{}()};
  // With a start of 3 the waits are taken in the order 3, 0, 1, 2; the four calls of "at" move
  // each wait out exactly once.
  const auto start = static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 3)(random));
  auto at = [&](std::size_t i) { return std::move(waits[(start + i) % 4]); };
  auto won = co_await base::async::race(base::async::race(at(0), at(1)), base::async::race(at(2), at(3)));
  co_return winner(won);
}

enum Branch : int { kInterval = 0, kCheckNow = 1, kWake = 2, kDemand = 3 };

}  // namespace

std::string desktop_user_agent(std::string_view version) {
  return "Quorvel-Desktop/" + std::string(version) + " " + std::string(kPlatformWord);
}

UpdateCheckOutcome outcome_of_config(std::string_view body, std::string_view running_version) {
  auto config = base::read_json<ConfigRecord>(body);
  if (!config) return {Kind::BadAnswer, {}, std::nullopt};
  const auto running = parse_app_version(running_version);
  const auto minimum = parse_app_version(config->min_version_macos);
  // A version that does not parse cannot force the mode: "dev" against a minimum of "9.0.0" is
  // acceptable. So is a version equal to the minimum, while 0.2.2 against 0.2.3 is required.
  if (running && minimum && compare_app_versions(*running, *minimum) == std::strong_ordering::less) {
    // The minimum is passed on as the server wrote it, so " v0.3.0 " keeps its blanks and its "v".
    return {Kind::Required, manual_download_url(config->download_url_macos), config->min_version_macos};
  }
  return {Kind::Acceptable, {}, std::nullopt};
}

// The strings and overrides are taken by value so that the coroutine owns them while it is
// suspended.
asio::awaitable<UpdateCheckOutcome> fetch_update_outcome(std::string base_address, std::string running_version,
                                                         http::NetworkOverrides network) {
  http::ClientOptions options;
  options.timeout = kUpdateCheckTimeLimit;
  options.network = std::move(network);
  auto client = http::HttpClient::create(std::move(options));
  if (!client) co_return UpdateCheckOutcome{Kind::BadAnswer, {}, std::nullopt};
  auto request =
      http::http_request_to_url(*client, http::Method::Get, without_trailing_slashes(std::move(base_address)) + "/desktop/config");
  request.add_header_text("User-Agent", desktop_user_agent(running_version))
      .add_header_text("Accept", "application/json")
      .max_body_bytes(kDesktopConfigLimit);
  auto response = co_await std::move(request).send();
  // Only a request that gets no response counts as unreachable. Once the status has arrived, a
  // body that stalls or breaks off is a bad answer, and the caller treats the two differently.
  if (!response) co_return UpdateCheckOutcome{Kind::Unreachable, {}, std::nullopt};
  // Tested before the general status check, which would make it a bad answer. The body is not
  // read, so its size cannot matter.
  if (response->status() == 426) co_return required_by_status();
  // A redirect ends here too, since it is not followed. A 204 passes but then fails as JSON,
  // because its body is empty.
  if (response->status() < 200 || response->status() > 299) co_return UpdateCheckOutcome{Kind::BadAnswer, {}, std::nullopt};
  // A body above the limit, announced or sent, fails the read.
  auto body = co_await response->read_body();
  if (!body) co_return UpdateCheckOutcome{Kind::BadAnswer, {}, std::nullopt};
  co_return outcome_of_config(*body, running_version);
}

void enter_update_required(platform::shell::Shell& app, const base::async::WatchSender<bool>& update_required,
                           AppCore& core, std::string download_url, std::optional<std::string> minimum) {
  (void)update_required.send_if_changed(true);
  (void)apply_update_event(core, update_event::Required{std::move(download_url), std::move(minimum), core.auto_update});
  (void)core.check_finished.send_if_changed(true);
  // Comes last, when the state already holds the download address and the minimum.
  show_update_required_page(core, app);
}

asio::awaitable<void> check_for_update(platform::shell::Shell& app, const relay::RelayContext& relay,
                                       std::shared_ptr<AppCore> core) {
  {
    // The time is taken before the request, so a wake measures age from the start of the check,
    // even a failed one. The block frees the mutex before the first suspension.
    std::lock_guard lock(core->last_check_mutex);
    core->last_check = core->network.clock->now();
  }
  UpdateCheckOutcome outcome = co_await fetch_update_outcome(relay.base_address, core->version, core->network.overrides);
  switch (outcome.kind) {
    case Kind::Required:
      // Runs even when the mode is already on, so a newer address or minimum replaces the old one.
      enter_update_required(app, relay.update_required, *core, std::move(outcome.download_url),
                            std::move(outcome.minimum));
      if (core->auto_update) co_await download_required_update(app, core);
      co_return;
    case Kind::Acceptable:
      // Without this test each acceptable answer would load the start page again.
      if (core->update_required->load(std::memory_order_acquire)) leave_update_required(app, relay, *core);
      (void)core->check_finished.send_if_changed(true);
      if (core->auto_update) co_await download_optional_update(app, core);
      co_return;
    case Kind::Unreachable:
    case Kind::BadAnswer:
      break;
  }
  (void)core->check_finished.send_if_changed(true);
  // A failed check is no proof that the version is served again, so the mode stays and its
  // download gets another try.
  if (core->update_required->load(std::memory_order_acquire)) {
    if (core->auto_update) co_await download_required_update(app, core);
    co_return;
  }
  // A server that answers badly does not hold back the optional download. An unreachable one does,
  // and so does auto-update being off; both go on to record the failure, if the stored state takes
  // it.
  if (core->auto_update && outcome.kind == Kind::BadAnswer) {
    co_await download_optional_update(app, core);
    co_return;
  }
  (void)apply_update_events(
      *core, {update_event::CheckStarted{}, update_event::Failure{std::string(kDesktopConfigUnreachable)}},
      &takes_unreachable_failure);
}

asio::awaitable<void> run_update_loop(platform::shell::Shell& app, relay::RelayContext relay,
                                      std::shared_ptr<AppCore> core) {
  // One receiver serves all passes. A demand raised during a check is still seen, because a value
  // that is already true completes the wait.
  auto demand = relay.update_demand.subscribe();
  const UpdateClock& clock = *core->network.clock;
  for (;;) {
    co_await check_for_update(app, relay, core);
    // Each turn is one pass of waiting: "continue" waits again without a check, "break" leads to
    // the next check.
    for (;;) {
      const auto number = read_update_state(*core).number();
      const auto interval = number == 7 || number == 10 || number == 12 ? kUpdateLongInterval : kUpdateShortInterval;
      // While the mode is on, the demand may stay true because the server keeps answering 426.
      // Waiting on it then would start check after check without a pause.
      const bool required = core->update_required->load(std::memory_order_acquire);
      const auto pass_start = clock.now();
      // Signals raised during a check are not lost but merge: three check-now calls while one runs
      // cause a single further check.
      std::array<asio::awaitable<int>, 4> waits = {
          branch(clock.sleep_until(pass_start + interval), kInterval),
          branch(core->check_now.notified(), kCheckNow),
          branch(core->wake.notified(), kWake),
          branch(demanded(demand, required), kDemand),
      };
      const int won = co_await first_of(std::move(waits));
      if (won == kWake) {
        std::optional<base::async::Clock::time_point> last;
        {
          std::lock_guard lock(core->last_check_mutex);
          last = core->last_check;
        }
        const auto now = clock.now();
        // At 299 s after the last check a wake only restarts the interval, so the timer is next
        // due at 599 s; at 300 s it checks.
        if (last && (now < *last || now - *last < kUpdateWakeAge)) continue;  // a new pass, no check
      } else if (won == kDemand) {
        // The mode starts at once, with the default address and no minimum, and the check that
        // follows confirms or ends it.
        enter_update_required(app, relay.update_required, *core, default_manual_download_url(), std::nullopt);
      }
      break;
    }
  }
}

}  // namespace quorvel::app
