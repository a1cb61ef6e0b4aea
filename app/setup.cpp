/*
 * Brings the app up in one pass: the engine, the relay client that works with it, the state behind
 * the page commands, the main window, the tray and finally the update loop. The engine handles are
 * shared by the relay and the page commands, and the update-required flag of the core reaches
 * every handler that must behave differently in that mode. The order matters: state and
 * subscriptions are in place before the window or task that uses them. A failure in a required
 * step ends the setup with its error, leaving the later steps undone.
 */
#include "app/setup.hpp"

#include <utility>

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/downloads.hpp"
#include "app/engine_setup.hpp"
#include "app/main_window.hpp"
#include "app/navigation.hpp"
#include "app/tray.hpp"
#include "app/update_check.hpp"
#include "app/update_download.hpp"
#include "app/workspace/agent.hpp"
#include "base/build_settings.hpp"
#include "base/expected.hpp"
#include "base/fs.hpp"
#include "engine/turns.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// The launch links' first chat target, as the retry address of the offline page.
base::Result<std::string> start_page(shell::Shell& app, std::string_view chat_origin) {
  // Stays empty when the app was started without a usable link, and the start page then has no
  // particular target.
  std::optional<base::Url> target;
  if (auto links = app.deep_link_current()) {
    for (const auto& text : *links) {
      auto link = base::Url::parse(text);
      if (!link) continue;
      // The assignment is intended: the first link that maps to a chat address is kept and ends
      // the loop, while one that does not leaves the target empty for the next.
      if ((target = map_deep_link(*link, chat_origin))) break;
    }
  }
  auto page = build_offline_url(target);
  if (!page) return base::fail(base::ErrorKind::InvalidRequest, std::string(base::url_error_text(page.error())));
  return page->href();
}

}  // namespace

// The handlers and tasks set up here hold `app` by reference, so the shell must outlive all of
// them.
base::Result<void> setup_app(const SetupEnvironment& env, shell::Shell& app) {
  // One counter shared by the page commands' state and the page load handler, so both see the same
  // page generation.
  auto page_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  QV_TRY(auto paths, app.paths());
  const auto& package = app.context().package;
  // Comes before anything is spawned or shown, so a failing engine leaves no task or window
  // behind.
  QV_TRY(auto started, start_engine(
                           EngineSetupInputs{
                               .config_folder = paths.config_dir,
                               .data_folder = paths.data_dir,
                               .app_version = package.version,
                               .environment = capture_environment(),
                               .temp_base = base::fs::temp_base_path(),
                               .sandbox_tool = std::string(base::build::kSandboxToolPath),
                           },
                           *env.keys));

  providers::EngineHandles engine{
      .host = std::move(started.host),
      .keys = env.keys,
      .turns = std::make_shared<providers::TurnTable>(),
      .turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1),
      .preferences = std::make_shared<providers::SharedPreferences>(),
  };
  // Filled in before the handles are copied below; the copies point to the same preferences
  // object.
  engine.preferences->value = std::move(started.preferences);

  relay::RelayContext relay_context{
      .base_address = without_trailing_slashes(env.chat_origin),
      .user_agent = desktop_user_agent(package.version),
      .engine = engine,
      .device_store = env.keys,
      .browser_control = env.local_browser,
      .folder_tool_agent = env.folders->agent(),
      .environment = {},
  };

  (void)env.folders->approver()->set_host(std::make_shared<ShellConfirmations>(app));
  (void)env.runtime->spawn(relay::run_relay_client(relay::clone_relay_context(relay_context)));
  // Subscribed now because relay_context is moved into the update loop at the end.
  auto device_status = relay_context.device_status.subscribe();

  // Must be set before the window exists, as the page in it may call commands as soon as it loads.
  env.managed->set(std::make_shared<const ShellState>(ShellState{
      .relay = relay::clone_relay_context(relay_context),
      .engine = engine,
      .update_required = env.core->update_required,
      .terminals = env.terminals,
      .folders = env.folders,
      .page_generation = page_generation,
      .local_browser = env.local_browser,
  }));

  QV_TRY(auto url, start_page(app, env.chat_origin));
  const PageLoadContext page_load{&app, page_generation, env.terminals, env.folders, env.local_browser, env.runtime};
  // The handlers hold the shared flag and read it at each call, so entering the update-required
  // mode later takes effect without registering them again.
  QV_TRY_VOID(app.create_window(shell::WindowOptions{
      .label = std::string(kMainWindow),
      .url = std::move(url),
      .title = package.product_name,
      .handlers =
          {
              .navigation = [&app, flag = env.core->update_required](
                                const std::string& target) { return guard_navigation(app, *flag, target); },
              .new_window = [&app, flag = env.core->update_required](
                                const std::string& target) { handle_new_window(app, *flag, target); },
              .download = [&app, flag = env.core->update_required](const std::string&, shell::DownloadEvent& event) {
                return handle_download(app, *flag, event);
              },
              .page_load = [page_load](const std::string& label,
                                       const shell::PageLoad& load) { handle_page_load(page_load, label, load); },
              .media_permission = {},
          },
  }));

  // The tray and the notification button share these callbacks, so both start an update in the
  // same way. Each holds the core itself, which keeps it alive for as long as they can be called.
  const TrayCallbacks callbacks{
      .notify_update_wake = [core = env.core] { core->wake.notify_one(); },
      .restart_and_update = [core = env.core, &app, runtime = env.runtime] { restart_and_update(core, app, *runtime); },
  };
  (void)app.register_action_types({shell::NotificationActionType{
      std::string(kUpdateActionType),
      {shell::NotificationActionButton{std::string(kUpdateAction), std::string(kUpdateActionTitle), true}},
  }});
  app.on_notification_action([restart = callbacks.restart_and_update](const shell::NotificationAction& action) {
    handle_update_action(action, restart);
  });
  app.on_window_event(std::string(kMainWindow),
                      [&app, wake = callbacks.notify_update_wake](const std::string& label, shell::WindowEvent& event) {
                        handle_main_window_event(app, label, event, wake);
                      });

  // The first menu is built from the current values of both subscriptions. The same subscriptions
  // then move into run_status_menu, so they may not be used here after that.
  auto ready = env.core->ready_version.subscribe();
  QV_TRY_VOID(app.create_tray(set_tray_id(shell::TrayOptions{
      .id = {},
      .tooltip = package.product_name,
      .with_default_icon = true,
      .menu = build_tray_menu(device_status.borrow()->state, *ready.borrow(), package.product_name),
      .menu_on_left_click = false,
      .on_menu_event = [&app, callbacks](const std::string& id) { handle_tray_menu_event(app, id, callbacks); },
      .on_icon_event = [&app, callbacks](const shell::TrayIconEvent& event) {
        handle_tray_icon_event(app, event, callbacks);
      },
  })));
  (void)env.runtime->spawn(run_status_menu(app, std::string(kTrayId), std::move(device_status), std::move(ready)));

  // Handles links that arrive while the app runs; those it was launched with have already gone
  // into the start page.
  app.on_deep_link([&app, origin = env.chat_origin, flag = env.core->update_required](const std::string& payload) {
    handle_deep_link_event(app, origin, *flag, payload);
  });

  (void)env.runtime->spawn(run_update_loop(app, std::move(relay_context), env.core));
  return {};
}

}  // namespace quorvel::app
