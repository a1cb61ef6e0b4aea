/*
 * Puts the application together and runs it. run_app picks the window shell and calls run_app_on,
 * which builds the core, the facilities and the shared objects, leaves the windows to setup_app
 * and then stays in the event loop. Callbacks and tasks hold the shared objects through
 * shared_ptr, so none of them depends on a local variable's life. The order is fixed: the context
 * comes before the build, the setup is registered before it too, and the run time is shut down
 * only after the loop. When the loop has ended, run_app restarts the program or exits and does not
 * return.
 */
#include "app/shell.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "app/commands/bodies.hpp"
#include "app/commands/dispatch.hpp"
#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/engine_setup.hpp"
#include "app/main_window.hpp"
#include "app/offline.hpp"
#include "app/setup.hpp"
#include "app/update_download.hpp"
#include "base/build_settings.hpp"
#include "base/expected.hpp"
#include "base/fs.hpp"
#include "cdp.hpp"
#include "workspace/agent.hpp"
#ifdef QV_HAVE_GTK
#include "platform/shell/gtk.hpp"
#endif

namespace quorvel::app {

namespace shell = platform::shell;

// A second launch hands over to this process: show the window and let the update loop look again.
void on_second_instance(shell::Shell& app, const AppCore& core) {
  show_main_window(app);
  core.wake.notify_one();
}

// Any event but Reopen is handled as the exit.
void handle_run_event(shell::Shell& app, shell::RunEvent event, const AppCore& core, TerminalRegistry& terminals,
                      OpenFolderRegistry& folders, cdp::LocalBrowser& browser) {
  if (event == shell::RunEvent::Reopen) {
    show_main_window(app);
    core.wake.notify_one();
    return;
  }
  // take_all empties the registry under its lock, and the killing, which waits for each child,
  // happens after the lock is released.
  kill_page_terminals_blocking(terminals.take_all());
  folders.close_all_folders();
  cdp::stop_local_browser_at_exit(browser);
  // An update still waiting is installed now, without a restart; a failure changes nothing.
  std::optional<PendingUpdate> pending;
  {
    // Moved out under the lock and installed after it. The reset is needed because a moved-from
    // optional still counts as filled, and the slot must not offer the same update twice.
    std::lock_guard lock(core.pending_update->mutex);
    pending = std::move(core.pending_update->update);
    core.pending_update->update.reset();
  }
  if (!pending) return;
  if (auto updater = make_updater(app, core)) (void)updater->install(pending->update, pending->bytes);
}

namespace {

// SIGINT and SIGTERM end the loop as the tray's quit does, so the Exit handling runs.
int g_signal_pipe[2] = {-1, -1};

// Inside a signal handler only async-signal-safe calls are allowed. write is one of them, so the
// handler sends a byte and leaves the exit to the waiting thread.
extern "C" void on_termination_signal(int) {
  const char byte = 1;
  // The interrupted code may be about to read errno, so write must not change it.
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// The pipe comes before the handlers, which write to it. Without a pipe the signals keep their
// usual effect. `app` is held by reference and must outlive the waiting thread.
void quit_on_termination_signals(shell::Shell& app) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // System calls that a signal interrupts in other threads are resumed where the system allows it.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([&app] {
    char byte = 0;
    // The first byte ends the wait; an interrupted read is tried again.
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    app.exit(0);
  }).detach();
}

// Reads the arguments from the system, as run_app receives none. Each argument ends with a zero
// byte: for "a\0b\0" the searches stop at 1 and 3, giving "a" and "b", and start = 4 ends the loop
// without an empty third one. An unreadable file gives an empty list.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    // Without a closing zero byte `end` is npos, and substr cuts the oversized length down to the
    // rest of the text.
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The window shell the application runs on. Without a display it cannot open its window and
// fails to build, as a desktop program does; the headless backend serves the tests only.
base::Result<std::unique_ptr<shell::Shell>> make_shell(std::vector<std::string> args) {
#ifdef QV_HAVE_GTK
  return std::make_unique<shell::GtkShell>(std::move(args));
#else
  (void)args;
  return base::fail(base::ErrorKind::Unavailable, "this build has no window shell");
#endif
}

}  // namespace

std::shared_ptr<AppCore> make_app_core(ShellNetwork network) {
  auto pending = std::make_shared<PendingUpdateSlot>();
  auto required = std::make_shared<std::atomic<bool>>(false);
  // Their first receivers are dropped at once: the tray and the update code subscribe later.
  auto [ready, ready_rx] = base::async::watch_channel<std::optional<std::string>>(std::nullopt);
  auto [finished, finished_rx] = base::async::watch_channel<bool>(false);
  return std::make_shared<AppCore>(std::string(kAppVersion), std::move(required), std::move(pending), ready,
                                   finished, std::move(network));
}

bool run_on_context_thread(const std::function<void()>& task) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attributes, kContextThreadStack) == 0;
  pthread_t thread{};
  // pthread_create passes a plain pointer, so the task is copied to the heap. The new thread owns
  // the copy if it starts; otherwise it is deleted below.
  auto* job = new std::function<void()>(task);
  const bool started = sized && pthread_create(
                                    &thread, &attributes,
                                    [](void* data) -> void* {
                                      pthread_setname_np(pthread_self(), "app-context");
                                      std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
                                      (*run)();
                                      return nullptr;
                                    },
                                    job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete job;
    return false;
  }
  // Waiting here lets the task use the caller's local variables by reference, as run_app_on does
  // with its context.
  return pthread_join(thread, nullptr) == 0;
}

// Blocks until the loop ends. `app` is captured by reference in several callbacks, so it must
// outlive the run.
base::Result<int> run_app_on(shell::Shell& app, std::shared_ptr<providers::KeyStore> keys,
                             const StartOptions& options) {
  // Read and ignored: development builds change nothing here.
  (void)std::getenv("QUORVEL_DESKTOP_DEV");

  std::shared_ptr<AppCore> core = make_app_core(options.network);
  QV_TRY(shell::Builder builder, shell::Builder::create());
  const std::string origin = chat_origin();
  auto runtime = std::make_shared<base::async::Runtime>();
  auto managed = std::make_shared<ManagedShellState>();
  // `managed` is still empty at this point. The handler only needs the holder, which the setup
  // fills later.
  auto commands = std::make_shared<commands::PageCommands>(
      commands::page_command_bodies(), std::vector<std::string>{std::string(base::build::kChatHost)}, runtime, managed);
  // The facilities are registered in the order of these calls.
  builder.single_instance([&app, core](std::vector<std::string>, std::string) { on_second_instance(app, *core); })
      .deep_links()
      .dialogs()
      .notifications()
      .opener()
      .window_state(".window-state.json", shell::kStateSize | shell::kStatePosition | shell::kStateMaximized)
      .uri_scheme_async(std::string(kOfflineScheme), handle_offline_request_closure(core, origin, runtime))
      .invoke_handler([commands](shell::InvokeRequest request) {
        return commands::dispatch_page_command(*commands, std::move(request));
      })
      .updater(options.updater_pubkey);

  // Filled by the other thread, so it starts out empty. It holds nothing when that thread could
  // not be made, and an error when the building failed.
  std::optional<base::Result<shell::AppContext>> context;
  const bool ran = run_on_context_thread([&] {
    context = options.build_context ? options.build_context() : build_app_context();
  });
  // The optional is tested before it is opened; the reason is added only when there is an error to
  // show.
  if (!ran || !context || !*context) {
    const std::string reason = context && !*context ? ": " + base::display(context->error()) : "";
    std::fprintf(stderr, "the generated application context failed during creation%s\n", reason.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush the streams, hence the flush
    // before it.
    std::_Exit(kContextFailureStatus);
  }

  auto terminals = std::make_shared<TerminalRegistry>();
  auto approver = std::make_shared<workspace::Approver>();
  std::filesystem::path agent_root = base::fs::temp_base_path() / "quorvel-desktop-agent";
  base::async::WatchSender<workspace::GrantsView> grants_view(workspace::GrantsView{});
  auto agent = std::make_shared<workspace::WorkspaceAgent>(std::move(agent_root), grants_view, approver);
  // The agent and the folder registry share one approver.
  auto folders = std::make_shared<OpenFolderRegistry>(approver, agent);
  auto resolver = cdp::system_host_resolver();
  base::async::WatchSender<cdp::LocalBrowserState> browser_state(cdp::LocalBrowserState{});
  base::async::CounterWatch stop_signal(0);
  cdp::ChromeLaunchSettings chrome;
  chrome.temp_folder = base::fs::temp_base_path();
  chrome.environment = capture_environment();
  auto browser = std::make_shared<cdp::LocalBrowser>(resolver, browser_state, stop_signal, std::move(chrome));

  // The values match the fields by position, so a new field in SetupEnvironment must be added here
  // in the same place.
  SetupEnvironment env{origin, core, terminals, folders, browser, runtime, keys, managed};
  // The callback has its own copy of the environment and with it a share in each object.
  builder.setup([env, &app] { return setup_app(env, app); });

  // The first star opens the optional, the second the result; both were checked above.
  QV_TRY_VOID(app.build(std::move(builder).take(), std::move(**context)));
  const int status = app.run([&app, core, terminals, folders, browser](shell::RunEvent event) {
    handle_run_event(app, event, *core, *terminals, *folders, *browser);
  });
  // The loop has ended: no task may reach the window shell after this (the shell's own
  // configuration still holds the run time).
  runtime->shutdown();
  return status;
}

base::Result<void> run_app() {
  std::vector<std::string> args = process_arguments();
  QV_TRY(std::unique_ptr<shell::Shell> app, make_shell(args));
  quit_on_termination_signals(*app);
  auto keys = std::make_shared<providers::KeyStore>(platform::keychain::make_secret_service_backend(),
                                                    providers::byok_service_name());
  QV_TRY(const int status, run_app_on(*app, std::move(keys)));
  // A successful execv replaces the process without flushing the streams.
  std::fflush(nullptr);
  if (app->restart_requested()) {
    // If the program's path is unknown or execv fails, control falls through to the normal exit.
    if (auto self = shell::current_executable()) {
      std::vector<char*> argv;
      // The pointers lead into the strings of `args`, which must stay unchanged until execv. The
      // list ends with a null pointer.
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(self->c_str(), argv.data());
    }
  }
  // std::exit does not destroy local variables, so the window shell's destructor is not run here.
  std::exit(status);
}

}  // namespace quorvel::app
