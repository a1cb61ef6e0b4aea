/*
 * Two coroutines take a newer release from the feed into the slot `core.pending_update`, reporting
 * each step as an event to the shared update state. In required mode they show the page after the
 * event and install straight away. In normal operation they leave the package in the slot and put
 * the state back to Ready if a later attempt fails. Installation begins in `restart_and_update`,
 * which empties the slot and hands the package to a blocking task, so a package has to be held
 * before that call.
 */
#include "app/update_download.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "app/offline.hpp"
#include "app/update.hpp"
#include "app/update_rules.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace shell = platform::shell;
namespace ev = update_event;

void apply_and_show(shell::Shell& app, AppCore& core, UpdateEvent event) {
  (void)apply_update_event(core, std::move(event));
  show_update_required_page(core, app);
}

// Version and bytes enter the slot under one lock, replacing whatever was held, so a taker cannot
// get one without the other.
void hold(AppCore& core, shell::Update update, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(core.pending_update->mutex);
  core.pending_update->update = PendingUpdate{std::move(update), std::move(bytes)};
}

void drop_held(AppCore& core) {
  std::lock_guard lock(core.pending_update->mutex);
  core.pending_update->update.reset();
}

// Once per version, however often it is downloaded again.
void announce_ready(shell::Shell& app, AppCore& core, std::string_view offered) {
  // With the prefix stripped, "v0.3.1" and "0.3.1" count as one version, and the text below can
  // add its own "v".
  const std::string version(strip_version_prefix(offered));
  if (version.empty()) return;
  {
    // Comparing and recording under one lock lets only one of two concurrent calls go on to
    // notify. The lock is released before the shell is called.
    std::lock_guard lock(core.last_notified_mutex);
    if (core.last_notified_version == version) return;
    core.last_notified_version = version;
  }
  (void)app.show_notification(shell::Notification{
      .id = kUpdateNotificationId,
      .action_type = std::string(kUpdateActionType),
      .title = "Обновление " + app.context().package.product_name,
      .body = "Версия v" + version + " готова к установке. Нажмите, чтобы перезапустить и обновить.",
  });
}

}  // namespace

bool UpdatePageRefresh::due(std::chrono::steady_clock::time_point now, std::optional<std::uint64_t> total,
                            std::uint64_t downloaded) {
  // Starting from the last shown value means that a missing or zero total can never count as
  // growth.
  std::uint64_t percent = shown_percent_;
  if (total && *total > 0) {
    // The product would wrap above a hundredth of the maximum, so it is held at the maximum
    // instead.
    const std::uint64_t scaled =
        downloaded > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : downloaded * 100;
    // Division rounds down: 79 of 1000 gives 7, which is only 3 above a shown 4.
    percent = scaled / *total;
  }
  const bool by_time = now - shown_at_ >= kInterval;
  const bool by_percent = total && percent >= shown_percent_ + kPercentStep;
  if (!by_time && !by_percent) return false;
  // Both marks move together, so a showing that was due by time also restarts the percentage step.
  shown_at_ = now;
  shown_percent_ = percent;
  return true;
}

base::Result<shell::Updater> make_updater(shell::Shell& app, const AppCore& core) {
  std::filesystem::path target = core.network.install_target;
  // Without a configured target the running executable itself is the file to replace.
  if (target.empty()) {
    auto self = shell::current_executable();
    if (!self) return std::unexpected(self.error());
    target = std::move(*self);
  }
  const auto& endpoints = app.context().updater.endpoints;
  // Only the first endpoint is used; an empty list gives an empty address.
  shell::UpdateFeedSettings feed{
      .endpoint = endpoints.empty() ? std::string() : shell::fill_update_endpoint(endpoints.front()),
      .current_version = core.version,
      .network = core.network.overrides,
      .limits = core.network.update_limits,
  };
  return shell::Updater::create(app.config().updater_pubkey, std::move(feed), std::move(target));
}

asio::awaitable<void> download_required_update(shell::Shell& app, std::shared_ptr<AppCore> core) {
  // The mode and minimum are read once, so the whole run is judged by this snapshot even if the
  // state changes during a wait.
  const UpdateState state = read_update_state(*core);
  if (!state.is_required()) co_return;
  const std::optional<std::string> minimum = state.mode.minimum_version;
  // The coroutine has to be run by a Runtime, which is also the one that later carries the
  // installation.
  base::async::Runtime& runtime = *base::async::Runtime::current();

  if (auto held = read_pending_update_version(*core)) {
    // The check returns the reason for a refusal, so an empty result means the version is
    // acceptable.
    if (!check_offered_version(core->version, minimum, *held)) {
      apply_and_show(app, *core, ev::Installing{*held});
      restart_and_update(core, app, runtime);
      co_return;
    }
    // The slot and the ready version are cleared together; otherwise the latter would still name a
    // dropped update, such as 0.3.0 under a minimum of 0.4.0.
    drop_held(*core);
    replace_ready_version(*core, std::nullopt);
  }

  apply_and_show(app, *core, ev::CheckStarted{});
  auto updater = make_updater(app, *core);
  if (!updater) {
    apply_and_show(app, *core, ev::Failure{base::display(updater.error())});
    co_return;
  }
  auto offered = co_await updater->check();
  if (!offered) {
    apply_and_show(app, *core, ev::Failure{base::display(offered.error())});
    co_return;
  }
  // The outer result carries a failed check, the inner optional the absence of a newer release.
  if (!*offered) {
    apply_and_show(app, *core, ev::NoNewerRelease{});
    co_return;
  }
  shell::Update update = std::move(**offered);
  // Refusing here, before the download, saves fetching a package that could not satisfy the
  // minimum.
  if (auto refused = check_offered_version(core->version, minimum, update.version)) {
    apply_and_show(app, *core, ev::Failure{std::move(*refused)});
    co_return;
  }
  apply_and_show(app, *core, ev::Found{update.version});

  const UpdateClock& clock = *core->network.clock;
  UpdatePageRefresh refresh(clock.now());
  auto bytes = co_await updater->download(update, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    // `chunk` is only the size of this piece; the running count is read from the state that the
    // event returns. If the phase is no longer a required download, the page is left alone.
    const UpdateState now = apply_update_event(*core, ev::Progress{total, chunk});
    const auto* downloading = std::get_if<update::RequiredDownloading>(&now.phase);
    if (downloading && refresh.due(clock.now(), downloading->total, downloading->downloaded)) {
      show_update_required_page(*core, app);
    }
  });
  if (!bytes) {
    apply_and_show(app, *core, ev::Failure{base::display(bytes.error())});
    co_return;
  }
  // `restart_and_update` takes the package from the slot, so it must be held first.
  hold(*core, std::move(update), std::move(*bytes));
  apply_and_show(app, *core, ev::Downloaded{});
  restart_and_update(core, app, runtime);
}

asio::awaitable<void> download_optional_update(shell::Shell& app, std::shared_ptr<AppCore> core) {
  // Remembered before the first event so that each early exit can return the state to Ready with
  // this version.
  const std::optional<std::string> pending = read_pending_update_version(*core);
  (void)apply_update_event(*core, ev::CheckStarted{});
  auto updater = make_updater(app, *core);
  if (!updater) {
    (void)apply_ready_event(*core, pending, ev::Failure{base::display(updater.error())});
    co_return;
  }
  auto offered = co_await updater->check();
  // A failed check and an absent release end alike; `*offered` is read only when the check
  // succeeded.
  if (!offered || !*offered) {
    (void)apply_ready_event(*core, pending,
                            offered ? UpdateEvent(ev::NoNewerRelease{}) : ev::Failure{base::display(offered.error())});
    co_return;
  }
  shell::Update update = std::move(**offered);
  if (auto refused = check_offered_version(core->version, std::nullopt, update.version)) {
    (void)apply_ready_event(*core, pending, ev::Failure{std::move(*refused)});
    co_return;
  }
  // The version already held is not fetched again.
  if (pending == update.version) {
    (void)apply_ready_event(*core, pending, ev::NoNewerRelease{});
    co_return;
  }
  (void)apply_update_event(*core, ev::Found{update.version});
  auto bytes = co_await updater->download(update, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    (void)apply_update_event(*core, ev::Progress{total, chunk});
  });
  // The slot has not been touched yet, so an update held earlier is still installable.
  if (!bytes) {
    (void)apply_ready_event(*core, pending, ev::Failure{base::display(bytes.error())});
    co_return;
  }
  // Copied now because the next line moves `update` away.
  const std::string offered_version = update.version;
  hold(*core, std::move(update), std::move(*bytes));
  (void)apply_update_event(*core, ev::Downloaded{});
  // Announced only once the package is held, so that a tap finds something to install.
  announce_ready(app, *core, offered_version);
}

UpdateState apply_ready_event(AppCore& core, const std::optional<std::string>& pending, UpdateEvent event) {
  if (pending) return apply_update_event(core, ev::PendingReady{*pending});
  return apply_update_event(core, std::move(event));
}

void replace_ready_version(AppCore& core, std::optional<std::string> version) {
  (void)core.ready_version.send_replace(std::move(version));
}

void restart_and_update(const std::shared_ptr<AppCore>& core, shell::Shell& app, base::async::Runtime& runtime) {
  std::optional<PendingUpdate> taken;
  {
    // Swapping under the lock empties the slot, so of two concurrent calls only one gets the
    // update and the other returns.
    std::lock_guard lock(core->pending_update->mutex);
    taken.swap(core->pending_update->update);
  }
  if (!taken) return;
  replace_ready_version(*core, std::nullopt);
  (void)app.save_window_state(shell::kStateSize | shell::kStatePosition | shell::kStateMaximized);
  (void)runtime.spawn_blocking([&app, core, update = std::move(*taken)]() mutable {
    // The task owns a share of `core` and the package itself, but only refers to `app`, which has
    // to outlive it.
    install_update_blocking(app, *core, std::move(update));
  });
}

void install_update_blocking(shell::Shell& app, AppCore& core, PendingUpdate update) {
  auto updater = make_updater(app, core);
  // A failure to build the updater is folded into the same result as a failed installation, so
  // both are reported below.
  base::Result<void> installed =
      updater ? updater->install(update.update, update.bytes) : base::Result<void>(std::unexpected(updater.error()));
  if (installed) {
    app.restart();
    return;
  }
  // The update is gone from the slot: the next check downloads it again.
  const UpdateState state = apply_update_event(core, ev::Failure{base::display(installed.error())});
  // In normal operation the failure is recorded in the state without showing the page.
  if (state.is_required()) show_update_required_page(core, app);
}

void handle_update_action(const shell::NotificationAction& action, const std::function<void()>& restart) {
  const bool chosen = action.action_id == kUpdateAction;
  // A tap may carry no notification, so that is tested first; then either the id or the action
  // type is enough.
  const bool tapped = action.action_id == shell::kTapAction && action.notification &&
                      (action.notification->id == kUpdateNotificationId ||
                       action.notification->action_type == kUpdateActionType);
  if ((chosen || tapped) && restart) restart();
}

}  // namespace quorvel::app
