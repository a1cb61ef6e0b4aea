/*
 * Backend-independent half of the window shell. A Builder gathers facilities and handlers into a
 * configuration; build stores it before do_build starts the backend, and run then claims its
 * thread as the main one and stays in do_run until exit calls do_quit. Window, tray and dialog
 * operations wrap a do_ hook in on_main or on_main_void, where running_, ended_ and the thread id
 * decide whether it runs inline, is queued or is refused. Page calls enter through
 * handle_page_call, and answers and channel messages leave through deliver_to_page. Handler tables
 * share one mutex and are copied out before their handlers are called.
 */
#include "platform/shell/shell.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "platform/shell/window_state.hpp"

namespace quorvel::platform::shell {

std::unexpected<base::EngineError> shell_error(std::string_view message) {
  return base::fail(base::ErrorKind::Unavailable, message);
}

// ---- small values -------------------------------------------------------------------------

std::optional<std::uint32_t> parse_channel_arg(std::string_view text) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kPrefix.size());
  // Ten digits are enough for the largest value, 4294967295, so longer text is refused even when
  // it is only padded with zeros.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Both checks are needed: "4294967296" has ten digits but fails with an out-of-range error,
  // while "12x" converts to 12 without an error and is caught because parsing stopped before the
  // end. "__CHANNEL__:42" yields 42.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// Key "id", command "open" and reason "bad" give: invalid args `id` for command `open`: bad.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return std::string("invalid args `").append(key).append("` for command `").append(command).append(
      "`: ").append(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return std::string("command ").append(command).append(" missing required key ").append(key);
}

MenuEntry menu_item(std::string id, std::string text, bool enabled) {
  return MenuEntry{MenuEntry::Kind::Item, std::move(id), std::move(text), enabled};
}

// Carries the same enabled value as a default entry, because the defaulted equality of MenuEntry
// compares that field for separators too.
MenuEntry menu_separator() { return MenuEntry{MenuEntry::Kind::Separator, {}, {}, true}; }

std::string_view facility_name(Facility facility) {
  switch (facility) {
    case Facility::SingleInstance: return "single-instance";
    case Facility::DeepLink: return "deep-link";
    case Facility::Dialog: return "dialog";
    case Facility::Notifications: return "notification";
    case Facility::Opener: return "opener";
    case Facility::WindowState: return "window-state";
    case Facility::UriScheme: return "uri-scheme";
    case Facility::Invoke: return "invoke-handler";
    case Facility::Updater: return "updater";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new facility has no name here.
  return "unknown";
}

// Z85 turns each 4 bytes into 5 characters, so 16 bytes become the 20 characters that Shell::build
// insists on. Changing the array size means changing that check as well.
Result<std::string> make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::crypto::random_bytes(bytes)) return shell_error("the system's random source failed");
  auto key = base::z85_encode(bytes);
  // Wiped before the encoding result is looked at, so the raw bytes are cleared on the failure
  // path too.
  base::crypto::secure_zero(bytes.data(), bytes.size());
  if (!key) return shell_error("the invoke key could not be encoded");
  return std::move(*key);
}

namespace {

// Copies the text at once, since a later change to the environment may invalidate the pointer from
// getenv. A variable that is set but empty comes back as an empty string, not as none.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Unset, empty and relative values all count as not usable, which is what makes default_app_paths
// fall through to its next source.
bool absolute(const std::optional<std::string>& value) { return value && value->starts_with('/'); }

std::optional<std::string> home_of_account() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 for an unknown user as well and then leaves found null, so the return
  // code alone does not prove there is an entry.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so the text must be copied before returning.
  return std::string(found->pw_dir);
}

}  // namespace

// Takes a snapshot of the inputs, so the path rules in default_app_paths work on plain values and
// can be run with made-up ones.
PathEnvironment PathEnvironment::from_process() {
  return {.home = env_value("HOME"),
          .data_home = env_value("XDG_DATA_HOME"),
          .download_dir = env_value("XDG_DOWNLOAD_DIR"),
          .account_home = home_of_account()};
}

Result<AppPaths> default_app_paths(std::string_view identifier, const PathEnvironment& env) {
  // Both branches are members of env, so the reference binds to one of them without a copy and
  // stays valid as long as env does.
  const std::optional<std::string>& home = absolute(env.home) ? env.home : env.account_home;
  std::filesystem::path base;
  if (absolute(env.data_home)) {
    base = *env.data_home;
  } else if (absolute(home)) {
    // With HOME "/h/a", no XDG_DATA_HOME and identifier "app", the data folder becomes
    // /h/a/.local/share/app.
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return shell_error("the data folder is unknown");
  }
  AppPaths paths;
  // The identifier must be relative: joining an absolute path would discard base.
  paths.data_dir = base / std::string(identifier);
  paths.config_dir = paths.data_dir;
  // Unlike the data folder, a missing downloads folder is no error; downloads_dir just stays
  // empty. This happens when the data folder came from XDG_DATA_HOME and no absolute home is
  // known.
  if (absolute(env.download_dir)) {
    paths.downloads_dir = *env.download_dir;
  } else if (absolute(home)) {
    paths.downloads_dir = std::filesystem::path(*home) / "Downloads";
  }
  return paths;
}

Result<AppPaths> default_app_paths(std::string_view identifier) {
  // The environment is read again on each call, nothing is cached.
  return default_app_paths(identifier, PathEnvironment::from_process());
}

// ---- uri responder ------------------------------------------------------------------------

struct UriResponder::State {
  std::function<void(UriResponse)> sink;
  std::once_flag once;
  ~State() {
    // Runs when the last copy of the responder is gone. The flag shared with respond makes this a
    // no-op if an answer was already given; otherwise the sink gets an empty 500.
    if (sink) std::call_once(once, [this] { sink(UriResponse{500, {}, {}}); });
  }
};

// Copies of a responder share one State, so the single answer is counted across all of them.
UriResponder::UriResponder(std::function<void(UriResponse)> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void UriResponder::respond(UriResponse response) const {
  // The response is moved inside the lambda, which runs for the first caller alone. A second
  // caller arriving at the same time waits for the first sink call to finish, and its response is
  // then discarded.
  std::call_once(state_->once, [&] { state_->sink(std::move(response)); });
}

bool Channel::send(std::string json) const {
  // True means the message was handed over or queued, not that the page has handled it.
  if (shell_ == nullptr) return false;
  return shell_->deliver_to_page(webview_label_, PageMessage{PageMessage::Kind::Channel, id_, std::move(json)});
}

Reply::~Reply() {
  // Covers handlers that drop their last shared pointer without answering. Going through
  // reject_text keeps the usual path, including the hop to the main thread.
  if (!answered_.load()) reject_text("the command ended without an answer");
}

void Reply::answer(PageMessage::Kind kind, std::string payload) {
  // The exchange picks one winner among racing threads. The flag is set before delivery and is not
  // reset if delivery is refused, so there is no second attempt.
  if (answered_.exchange(true)) return;
  shell_->deliver_to_page(webview_label_, PageMessage{kind, call_id_, std::move(payload)});
}

// ---- builder ------------------------------------------------------------------------------

Result<Builder> Builder::create() {
  Builder builder;
  // The constructor is private, so each Builder starts out here and already holds a key when its
  // configuration is taken.
  auto key = make_invoke_key();
  if (!key) return std::unexpected(key.error());
  builder.config_.invoke_key = std::move(*key);
  return builder;
}

// Calling a facility method twice lists the facility twice, while the later handler replaces the
// earlier one. facility_registered only asks whether an entry exists.
Builder& Builder::single_instance(SecondInstanceHandler handler) {
  config_.facilities.push_back(Facility::SingleInstance);
  config_.second_instance = std::move(handler);
  return *this;
}

Builder& Builder::deep_links() {
  config_.facilities.push_back(Facility::DeepLink);
  return *this;
}

Builder& Builder::dialogs() {
  config_.facilities.push_back(Facility::Dialog);
  return *this;
}

Builder& Builder::notifications() {
  config_.facilities.push_back(Facility::Notifications);
  return *this;
}

Builder& Builder::opener() {
  config_.facilities.push_back(Facility::Opener);
  return *this;
}

// The flags given here are an upper bound: saving and restoring both mask with them.
Builder& Builder::window_state(std::string file_name, std::uint32_t flags) {
  config_.facilities.push_back(Facility::WindowState);
  config_.window_state_file = std::move(file_name);
  config_.window_state_flags = flags;
  return *this;
}

Builder& Builder::uri_scheme_async(std::string scheme, UriSchemeHandler handler) {
  config_.facilities.push_back(Facility::UriScheme);
  // One handler is kept per scheme name, the last one given. Each call still appends a UriScheme
  // entry, so two schemes leave two entries in facilities.
  config_.uri_schemes[std::move(scheme)] = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  config_.facilities.push_back(Facility::Invoke);
  config_.invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::updater(std::string pubkey) {
  config_.facilities.push_back(Facility::Updater);
  config_.updater_pubkey = std::move(pubkey);
  return *this;
}

// Adds no facility entry, so its place among the other calls does not matter.
Builder& Builder::setup(SetupHandler handler) {
  config_.setup = std::move(handler);
  return *this;
}

// ---- shell --------------------------------------------------------------------------------

Shell::Shell() : main_thread_(std::this_thread::get_id()) {}
Shell::~Shell() = default;

Result<void> Shell::build(ShellConfig config, AppContext context) {
  // Checks the length alone; a Z85 key of 16 bytes has 20 characters.
  if (config.invoke_key.size() != 20) return shell_error("the invoke key is missing");
  // Configuration, context and main thread must be in place before do_build, since hooks reach
  // them through config(), context() and is_main_thread().
  config_ = std::move(config);
  context_ = std::move(context);
  main_thread_.store(std::this_thread::get_id());
  return do_build();
}

int Shell::run(RunEventHandler handler) {
  // The handler and the thread id are stored before running_ is released. Other threads that see
  // running_ as true start queuing work, and is_main_thread must already name this thread by then.
  run_handler_ = std::move(handler);
  main_thread_.store(std::this_thread::get_id());
  running_.store(true, std::memory_order_release);
  // Asked to end before the loop ran (a signal during start-up): end without running it.
  if (exiting_.load()) {
    running_.store(false, std::memory_order_release);
    ended_.store(true, std::memory_order_release);
    return exit_code_.load();
  }
  const int code = do_run();
  running_.store(false, std::memory_order_release);
  ended_.store(true, std::memory_order_release);
  // A requested exit code takes precedence; the value from do_run counts only when the loop ended
  // without a call to exit.
  return exiting_.load() ? exit_code_.load() : code;
}

void Shell::exit(int code) {
  on_main_void([this, code] {
    // The first exit wins. With exit(3) followed by exit(0), run returns 3, and the Exit event and
    // the state save happen once.
    if (exiting_.exchange(true)) return;
    exit_code_.store(code);
    emit_run_event(RunEvent::Exit);
    // Done before do_quit, while the backend can still report window geometries. A failed save is
    // ignored so that it cannot hold up the exit. The nested on_main call runs inline here, so it
    // does not wait on its own loop.
    if (facility_registered(Facility::WindowState)) (void)save_window_state(config_.window_state_flags);
    do_quit();
  });
}

void Shell::restart() {
  // Set before exit so that the flag is already visible when run returns. If an exit is under way,
  // its code stands and this flag is set all the same.
  restart_.store(true);
  exit(0);
}

bool Shell::restart_requested() const { return restart_.load(); }

bool Shell::post(std::function<void()> task) {
  // An early refusal; post_to_loop can still return false itself.
  if (ended_.load(std::memory_order_acquire)) return false;
  return post_to_loop(std::move(task));
}

bool Shell::is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

void Shell::on_main_void(std::function<void()> op) {
  // Inline on the main thread, and inline on the calling thread before the loop runs, when nothing
  // would drain a queue. Otherwise the operation is queued without waiting. After the loop has
  // ended, a call from another thread is dropped silently, so a dialog callback inside it is not
  // invoked.
  if (is_main_thread() || (!running_.load(std::memory_order_acquire) && !ended_.load())) {
    op();
    return;
  }
  (void)post(std::move(op));
}

// Goes through the virtual do_paths so that a backend can supply other folders; saving and
// restoring window state follow it too.
Result<AppPaths> Shell::paths() const { return do_paths(); }
Result<AppPaths> Shell::do_paths() const { return default_app_paths(context_.package.identifier); }

Result<void> Shell::create_window(WindowOptions options) {
  return on_main<void>([this, options = std::move(options)]() mutable -> Result<void> {
    // Copied first because options is moved into the hook on the next line, and the label is still
    // needed to find the saved geometry.
    const std::string label = options.label;
    auto created = do_create_window(std::move(options));
    // Needs an existing window, so it is skipped when creation failed. A missing saved entry does
    // not turn creation into an error.
    if (created) restore_window_state(label);
    return created;
  });
}

Result<void> Shell::add_child_webview(std::string window_label, ChildWebViewOptions options) {
  // Mutable so that the captured options can be moved out. That relies on on_main running its
  // operation at most once.
  return on_main<void>([this, window_label = std::move(window_label), options = std::move(options)]() mutable {
    return do_add_child_webview(window_label, std::move(options));
  });
}

bool Shell::has_webview(std::string label) {
  auto found = on_main<bool>([this, label = std::move(label)]() -> Result<bool> { return do_has_webview(label); });
  // An error, such as the loop having ended, reads as "no such web view".
  return found.value_or(false);
}

Result<void> Shell::navigate(std::string label, std::string url) {
  return on_main<void>([this, label = std::move(label), url = std::move(url)] { return do_navigate(label, url); });
}

Result<std::string> Shell::url(std::string label) {
  return on_main<std::string>([this, label = std::move(label)] { return do_url(label); });
}

Result<void> Shell::eval(std::string label, std::string script) {
  return on_main<void>([this, label = std::move(label), script = std::move(script)] { return do_eval(label, script); });
}

Result<void> Shell::reload(std::string label) {
  return on_main<void>([this, label = std::move(label)] { return do_reload(label); });
}

Result<void> Shell::close_webview(std::string label) {
  return on_main<void>([this, label = std::move(label)] { return do_close_webview(label); });
}

// Generates one public method per label-only window operation. Each name must also be declared in
// the class; show, for instance, forwards to do_window_op with WindowOp::Show.
#define QV_WINDOW_OP(name, op)                                                             \
  Result<void> Shell::name(std::string label) {                                            \
    return on_main<void>([this, label = std::move(label)] { return do_window_op(label, op); }); \
  }
QV_WINDOW_OP(show, WindowOp::Show)
QV_WINDOW_OP(hide, WindowOp::Hide)
QV_WINDOW_OP(unminimize, WindowOp::Unminimize)
QV_WINDOW_OP(set_focus, WindowOp::Focus)
QV_WINDOW_OP(maximize, WindowOp::Maximize)
QV_WINDOW_OP(unmaximize, WindowOp::Unmaximize)
QV_WINDOW_OP(start_dragging, WindowOp::StartDragging)
#undef QV_WINDOW_OP

Result<void> Shell::set_position(std::string label, Position position) {
  return on_main<void>([this, label = std::move(label), position] {
    // The empty optional marks the part the caller did not give; set_size leaves out the position
    // in the same way.
    return do_set_bounds(label, position, std::nullopt);
  });
}

Result<void> Shell::set_size(std::string label, Size size) {
  return on_main<void>([this, label = std::move(label), size] { return do_set_bounds(label, std::nullopt, size); });
}

Result<bool> Shell::is_maximized(std::string label) {
  return on_main<bool>([this, label = std::move(label)] { return do_query(label, WindowQuery::Maximized); });
}

Result<bool> Shell::is_fullscreen(std::string label) {
  return on_main<bool>([this, label = std::move(label)] { return do_query(label, WindowQuery::Fullscreen); });
}

Result<void> Shell::set_title_bar_style(std::string label, TitleBarStyle style) {
  return on_main<void>([this, label = std::move(label), style] { return do_set_title_bar_style(label, style); });
}

void Shell::on_window_event(std::string window_label, WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  // One handler per window: a later call replaces the earlier one, and an empty handler switches
  // the events off, because emit_window_event tests it before calling.
  window_handlers_[std::move(window_label)] = std::move(handler);
}

Result<std::vector<std::string>> Shell::deep_link_current() {
  if (!facility_registered(Facility::DeepLink)) return shell_error("the deep-link facility is not registered");
  // launch_links_ has no mutex of its own, so it is read on the main thread and returned as a
  // copy.
  return on_main<std::vector<std::string>>([this]() -> Result<std::vector<std::string>> { return launch_links_; });
}

void Shell::on_deep_link(DeepLinkHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  // Handlers accumulate and see later links only; links emitted earlier are not replayed.
  deep_link_handlers_.push_back(std::move(handler));
}

void Shell::message_dialog(MessageDialog dialog, DialogCallback callback) {
  // Extra buttons are cut from the end: of five, the first three stay.
  if (dialog.buttons.size() > 3) dialog.buttons.resize(3);
  on_main_void([this, dialog = std::move(dialog), callback = std::move(callback)]() mutable {
    do_message_dialog(std::move(dialog), std::move(callback));
  });
}

void Shell::pick_folder(FolderPicker picker, FolderCallback callback) {
  on_main_void([this, picker = std::move(picker), callback = std::move(callback)]() mutable {
    do_pick_folder(std::move(picker), std::move(callback));
  });
}

Result<void> Shell::reveal_item(std::filesystem::path path) {
  return on_main<void>([this, path = std::move(path)] { return do_reveal_item(path); });
}

Result<void> Shell::register_action_types(std::vector<NotificationActionType> types) {
  return on_main<void>([this, types = std::move(types)]() mutable { return do_register_action_types(std::move(types)); });
}

Result<void> Shell::show_notification(Notification notification) {
  return on_main<void>([this, notification = std::move(notification)]() mutable {
    return do_show_notification(std::move(notification));
  });
}

void Shell::on_notification_action(NotificationActionHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  action_handlers_.push_back(std::move(handler));
}

Result<void> Shell::open_url(std::string url) {
  const bool allowed = url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
                       url.starts_with("tel:");
  if (!allowed) return shell_error("the URL opener refuses this scheme");
  return on_main<void>([this, url = std::move(url)] { return do_open_url(url); });
}

Result<void> Shell::save_window_state(std::uint32_t flags) {
  return on_main<void>([this, flags]() -> Result<void> {
    if (!facility_registered(Facility::WindowState)) return shell_error("window state is not registered");
    auto dirs = paths();
    if (!dirs) return std::unexpected(dirs.error());
    const std::filesystem::path file = dirs->config_dir / config_.window_state_file;
    // Starts from the file's present content, so entries for windows that are not open now, and
    // fields whose flag is off, are written back as they were.
    WindowStates states = read_window_states(file);
    for (const auto& [label, geometry] : do_window_geometries()) {
      SavedWindow& saved = states[label];
      // A caller can narrow the registered set but not widen it. With flags 7 and registered flags
      // 5, kept is 5: size and maximized are updated, position keeps its saved value.
      const std::uint32_t kept = flags & config_.window_state_flags;
      if ((kept & kStateSize) != 0) saved.size = geometry.size;
      if ((kept & kStatePosition) != 0) saved.position = geometry.position;
      if ((kept & kStateMaximized) != 0) saved.maximized = geometry.maximized;
    }
    return write_window_states(file, states);
  });
}

void Shell::restore_window_state(const std::string& label) {
  // Restoring is best effort: without the facility, the paths or an entry for this label, the
  // window keeps the geometry it was created with.
  if (!facility_registered(Facility::WindowState)) return;
  auto dirs = paths();
  if (!dirs) return;
  const WindowStates states = read_window_states(dirs->config_dir / config_.window_state_file);
  const auto found = states.find(label);
  if (found == states.end()) return;
  Geometry geometry;
  // Records which members of geometry hold saved values. The others are mere defaults, and
  // do_apply_geometry can tell them apart by these bits.
  std::uint32_t flags = 0;
  const std::uint32_t kept = config_.window_state_flags;
  if (found->second.size && (kept & kStateSize) != 0) {
    geometry.size = *found->second.size;
    flags |= kStateSize;
  }
  if (found->second.position && (kept & kStatePosition) != 0) {
    geometry.position = *found->second.position;
    flags |= kStatePosition;
  }
  // Tests whether a value was saved, not whether it is true: a saved false still sets the flag and
  // is passed on as "not maximized".
  if (found->second.maximized && (kept & kStateMaximized) != 0) {
    geometry.maximized = *found->second.maximized;
    flags |= kStateMaximized;
  }
  if (flags != 0) do_apply_geometry(label, geometry, flags);
}

Result<void> Shell::create_tray(TrayOptions options) {
  return on_main<void>([this, options = std::move(options)]() mutable { return do_create_tray(std::move(options)); });
}

Result<void> Shell::set_tray_menu(std::string tray_id, Menu menu) {
  return on_main<void>([this, tray_id = std::move(tray_id), menu = std::move(menu)]() mutable {
    return do_set_tray_menu(tray_id, std::move(menu));
  });
}

bool Shell::deliver_to_page(std::string webview_label, PageMessage message) {
  // Same choice as in on_main_void, but the result of post is returned. A worker does not wait for
  // the page, so sending many channel messages does not block it on each one.
  if (is_main_thread() || (!running_.load(std::memory_order_acquire) && !ended_.load())) {
    do_deliver(webview_label, std::move(message));
    return true;
  }
  return post([this, webview_label = std::move(webview_label), message = std::move(message)]() mutable {
    do_deliver(webview_label, std::move(message));
  });
}

// ---- shared behaviour for the backends ----------------------------------------------------

void Shell::handle_page_call(const std::string& command, std::string args_json, const std::string& webview_label,
                             const std::string& window_label, const std::string& webview_url,
                             std::uint32_t call_id) {
  // Created before any check so that each path below has something to answer, with the destructor
  // as the last resort.
  auto reply = std::make_shared<Reply>(this, webview_label, call_id);
  // Comes before the handler test, so a forbidden command gets the permission text even when no
  // handler is set.
  if (!acl_allows(context_.acl, command, window_label, webview_url)) {
    reply->reject_text("Command " + command + " not allowed by ACL");
    return;
  }
  if (!config_.invoke_handler) {
    reply->reject_text("Command " + command + " not found");
    return;
  }
  InvokeRequest request{command, std::move(args_json), webview_label, window_label, webview_url, reply, this};
  // The request carries a shared copy of reply, and the local one remains usable after the move. A
  // handler may return true and answer later from another thread; if it answered and then returns
  // false, this rejection is dropped.
  if (!config_.invoke_handler(std::move(request))) reply->reject_text("Command " + command + " not found");
}

bool Shell::run_setup() {
  // No setup callback counts as success.
  if (!config_.setup) return true;
  auto result = config_.setup();
  if (result) return true;
  std::fprintf(stderr, "Failed to setup app: %s\n", base::display(result.error()).c_str());
  std::fflush(stderr);
  return false;
}

void Shell::emit_deep_links(const std::vector<std::string>& links) {
  if (links.empty() || !facility_registered(Facility::DeepLink)) return;
  std::string payload = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) payload += ',';
    payload += '"';
    for (const char c : links[i]) {
      // Plain char may be signed. Without the cast, the UTF-8 byte 0xC3 would be negative, pass
      // the test below 0x20 and be escaped wrongly; as it is, bytes from 0x80 up are copied
      // unchanged.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        payload += '\\';
        payload += c;
      } else if (byte < 0x20) {
        std::array<char, 8> escaped{};
        std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(byte));
        payload += escaped.data();
      } else {
        payload += c;
      }
    }
    payload += '"';
  }
  payload += ']';
  std::vector<DeepLinkHandler> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    // Copied so that handlers run without the lock: one that calls on_deep_link would otherwise
    // deadlock on this non-recursive mutex. A handler added meanwhile gets the next event.
    handlers = deep_link_handlers_;
  }
  for (const auto& handler : handlers) handler(payload);
}

void Shell::emit_second_instance(std::vector<std::string> argv, std::string cwd) {
  // Must come first, because argv is moved into the handler on the next line.
  const std::vector<std::string> links = links_in_args(argv);
  if (config_.second_instance) config_.second_instance(std::move(argv), std::move(cwd));
  // The second-instance handler has already run on the calling thread, while links go to the main
  // one. They are captured by value because the queued task can outlive this call.
  if (!links.empty()) on_main_void([this, links] { emit_deep_links(links); });
}

void Shell::emit_notification_action(const NotificationAction& action) {
  std::vector<NotificationActionHandler> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = action_handlers_;
  }
  for (const auto& handler : handlers) handler(action);
}

void Shell::emit_run_event(RunEvent event) {
  // run_handler_ is set by run, so an exit requested before that raises no event.
  if (run_handler_) run_handler_(event);
}

void Shell::emit_window_event(const std::string& window_label, WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    const auto found = window_handlers_.find(window_label);
    if (found != window_handlers_.end()) handler = found->second;
  }
  // Called on a copy and outside the lock, so the handler may replace itself. The event goes by
  // reference, which is how prevent_close gets back to the backend.
  if (handler) handler(window_label, event);
}

const UriSchemeHandler* Shell::scheme_handler(std::string_view url) const {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const auto found = config_.uri_schemes.find(std::string(url.substr(0, colon)));
  return found == config_.uri_schemes.end() ? nullptr : &found->second;
}

bool Shell::facility_registered(Facility facility) const {
  return std::ranges::find(config_.facilities, facility) != config_.facilities.end();
}

std::vector<std::string> Shell::links_in_args(const std::vector<std::string>& args) const {
  std::vector<std::string> links;
  if (!facility_registered(Facility::DeepLink)) return links;
  // Starts at 1 because the first argument is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const std::string& scheme : context_.deep_link_schemes) {
      // The length test guards the index and demands text after the colon. For scheme "demo",
      // "demo:x" passes, "demo:" is too short, and "demos:x" fails because its fifth character is
      // not a colon.
      if (args[i].size() > scheme.size() + 1 && args[i].starts_with(scheme) && args[i][scheme.size()] == ':') {
        links.push_back(args[i]);
        // One match is enough; going on could add the same argument twice if a scheme were listed
        // twice.
        break;
      }
    }
  }
  return links;
}

}  // namespace quorvel::platform::shell
