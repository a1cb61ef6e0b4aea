// The window shell: one interface for everything the application asks of its windowing layer.
// `Shell` is the base of the two backends (HeadlessShell, GtkShell). Its public operations may be
// called from any thread: on the main thread they run inline, elsewhere they are posted to the
// main loop and the caller waits for their result. Handlers given to the shell run on the main
// thread unless their comment says otherwise. Arguments and results of page calls are JSON texts,
// so this header stays free of any JSON library.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/geometry.hpp"

namespace quorvel::platform::shell {

template <class T>
using Result = base::Result<T>;

// Every failure of the shell itself is Unavailable with a short text.
[[nodiscard]] std::unexpected<base::EngineError> shell_error(std::string_view message);

// ---- run loop ----------------------------------------------------------------------------

enum class RunEvent : std::uint8_t {
  Exit,    // the loop is about to end; the handler runs on the main thread first
  Reopen,  // the desktop asked to show the application again
};
using RunEventHandler = std::function<void(RunEvent)>;

// Runs once on the main thread when the loop is ready, before any window exists. An error ends
// the process with "Failed to setup app: " and the error's display form.
using SetupHandler = std::function<base::Result<void>()>;

// ---- windows and web views ----------------------------------------------------------------

enum class TitleBarStyle : std::uint8_t { Visible, Overlay };

enum class PageLoadPhase : std::uint8_t { Started, Finished };
struct PageLoad {
  std::string url;
  PageLoadPhase phase = PageLoadPhase::Started;
};

// A download the page starts. For Requested the handler may replace `destination` (the name the
// page suggested, or empty) and returns false to cancel; for Finished the result is ignored.
struct DownloadEvent {
  enum class Kind : std::uint8_t { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  std::filesystem::path destination;
  bool success = false;  // Finished only
};

enum class MediaKind : std::uint8_t { Audio, Video, AudioVideo };

struct WebViewHandlers {
  // A main-frame navigation (links, redirects, loads the application starts): true allows it.
  std::function<bool(const std::string& url)> navigation;
  // The page asked for a new window. The shell never opens one; the handler may act on the URL.
  std::function<void(const std::string& url)> new_window;
  std::function<bool(const std::string& webview_label, DownloadEvent& event)> download;
  // Started is a real main-frame load start: same-document navigations raise nothing.
  std::function<void(const std::string& webview_label, const PageLoad& load)> page_load;
  // Camera or microphone access: true grants it. Absent means refused.
  std::function<bool(MediaKind kind)> media_permission;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size{1200, 700};
  Size min_inner_size{400, 520};
  bool visible = true;
  WebViewHandlers handlers;
};

struct ChildWebViewOptions {
  std::string label;
  std::string url;
  Position position;  // physical pixels, relative to the window's content
  Size size;
  WebViewHandlers handlers;
};

class WindowEvent {
 public:
  enum class Kind : std::uint8_t { CloseRequested, Focused, Other };
  explicit WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool focused() const { return focused_; }
  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  [[nodiscard]] bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool focused_;
  bool close_prevented_ = false;
};
using WindowEventHandler = std::function<void(const std::string& window_label, WindowEvent& event)>;

// ---- page calls ---------------------------------------------------------------------------

class Shell;

// What the shell hands to a page: the answer to call `id`, or a message on channel `id`.
struct PageMessage {
  enum class Kind : std::uint8_t { Resolve, RejectJson, RejectText, Channel };
  Kind kind = Kind::Resolve;
  std::uint32_t id = 0;
  std::string payload;  // JSON text, or the plain text of RejectText
};

// The answer to one page call. Thread-safe; the first answer counts, later ones are dropped.
// A reply released without an answer rejects the call, so no page promise hangs.
class Reply {
 public:
  Reply(Shell* shell, std::string webview_label, std::uint32_t call_id)
      : shell_(shell), webview_label_(std::move(webview_label)), call_id_(call_id) {}
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void resolve(std::string json) { answer(PageMessage::Kind::Resolve, std::move(json)); }
  void reject_json(std::string json) { answer(PageMessage::Kind::RejectJson, std::move(json)); }
  void reject_text(std::string text) { answer(PageMessage::Kind::RejectText, std::move(text)); }

 private:
  void answer(PageMessage::Kind kind, std::string payload);
  Shell* shell_;
  std::string webview_label_;
  std::uint32_t call_id_;
  std::atomic<bool> answered_ = false;
};

// A per-call channel the page passed as "__CHANNEL__:n". Messages arrive in the order sent.
class Channel {
 public:
  Channel(Shell* shell, std::string webview_label, std::uint32_t id)
      : shell_(shell), webview_label_(std::move(webview_label)), id_(id) {}
  // JSON text. False once the shell's loop has ended.
  bool send(std::string json) const;
  [[nodiscard]] std::uint32_t id() const { return id_; }
  [[nodiscard]] const std::string& webview_label() const { return webview_label_; }

 private:
  Shell* shell_;
  std::string webview_label_;
  std::uint32_t id_;
};

// The channel number of "__CHANNEL__:n" (n a decimal u32), or none.
[[nodiscard]] std::optional<std::uint32_t> parse_channel_arg(std::string_view text);
// The shell's rejection texts for argument decoding.
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view key);
inline constexpr std::string_view kChannelFormReason = "expected a string of the form \"__CHANNEL__:<id>\"";

struct InvokeRequest {
  std::string command;
  std::string args_json;  // the argument object as the page sent it
  std::string webview_label;
  std::string window_label;
  std::string webview_url;
  std::shared_ptr<Reply> reply;
  Shell* shell = nullptr;

  [[nodiscard]] Channel channel(std::uint32_t id) const { return Channel(shell, webview_label, id); }
};
// Runs on the main thread after the permission table allowed the call; false means the command
// is unknown, and the shell rejects the call with "Command {} not found".
using InvokeHandler = std::function<bool(InvokeRequest request)>;

// ---- custom URL scheme --------------------------------------------------------------------

struct UriRequest {
  std::string uri;
  std::string method = "GET";
};
struct UriResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Answers one request exactly once, from any thread. Released unanswered, it answers 500.
class UriResponder {
 public:
  explicit UriResponder(std::function<void(UriResponse)> sink);
  void respond(UriResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
using UriSchemeHandler = std::function<void(UriRequest request, UriResponder responder)>;

// ---- second launch, dialogs, notifications, tray ------------------------------------------

// Runs on the facility's own thread: only the shell's thread-safe operations may be used there.
using SecondInstanceHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// A JSON array of the new links' texts, as the deep-link event carries it.
using DeepLinkHandler = std::function<void(const std::string& payload_json)>;

enum class DialogKind : std::uint8_t { Info, Warning, Error };
struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Warning;
  std::vector<std::string> buttons;  // at most 3, in order
  std::string parent_label;          // a window label, or empty
};
inline constexpr std::string_view kDialogClosed = "closed";
// Called once with the clicked button's text, or "closed".
using DialogCallback = std::function<void(std::string answer)>;

struct FolderPicker {
  std::string title;
  std::string parent_label;
};
using FolderCallback = std::function<void(std::optional<std::filesystem::path> folder)>;

struct NotificationActionButton {
  std::string id;
  std::string title;
  bool foreground = true;
};
struct NotificationActionType {
  std::string id;
  std::vector<NotificationActionButton> actions;
};
struct Notification {
  std::int32_t id = 0;
  std::optional<std::string> action_type;
  std::string title;
  std::string body;
};
// A click on the notification's body is the action "tap".
inline constexpr std::string_view kTapAction = "tap";
struct NotificationAction {
  std::string action_id;
  std::optional<Notification> notification;
};
using NotificationActionHandler = std::function<void(const NotificationAction& action)>;

struct MenuEntry {
  enum class Kind : std::uint8_t { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
using Menu = std::vector<MenuEntry>;
[[nodiscard]] MenuEntry menu_item(std::string id, std::string text, bool enabled = true);
[[nodiscard]] MenuEntry menu_separator();

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};
struct TrayOptions {
  std::string id;
  std::string tooltip;
  bool with_default_icon = true;
  Menu menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

// Window-state flags: what the window-state file keeps and restores.
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
};

// ---- configuration ------------------------------------------------------------------------

// The facilities in the order they were registered; the shell starts them in this order.
enum class Facility : std::uint8_t {
  SingleInstance,
  DeepLink,
  Dialog,
  Notifications,
  Opener,
  WindowState,
  UriScheme,
  Invoke,
  Updater,
};
[[nodiscard]] std::string_view facility_name(Facility facility);

struct ShellConfig {
  std::string invoke_key;  // per process: 16 random bytes as 20 Z85 characters
  std::vector<Facility> facilities;
  SecondInstanceHandler second_instance;
  std::string window_state_file;
  std::uint32_t window_state_flags = 0;
  std::map<std::string, UriSchemeHandler> uri_schemes;  // scheme name -> asynchronous handler
  InvokeHandler invoke_handler;
  std::string updater_pubkey;
  SetupHandler setup;
};

// Collects the configuration in registration order.
class Builder {
 public:
  // Makes the invoke key from the system's random source.
  [[nodiscard]] static Result<Builder> create();

  Builder& single_instance(SecondInstanceHandler handler);
  Builder& deep_links();  // the schemes come from the application context
  Builder& dialogs();
  Builder& notifications();
  Builder& opener();
  Builder& window_state(std::string file_name, std::uint32_t flags);
  Builder& uri_scheme_async(std::string scheme, UriSchemeHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& updater(std::string pubkey);
  Builder& setup(SetupHandler handler);

  [[nodiscard]] const ShellConfig& config() const { return config_; }
  [[nodiscard]] ShellConfig take() && { return std::move(config_); }

 private:
  Builder() = default;
  ShellConfig config_;
};

// The random invoke key: 16 bytes, Z85-encoded.
[[nodiscard]] Result<std::string> make_invoke_key();

struct AppPaths {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> downloads_dir;
};
// What the application's folders are resolved from, so tests need not change the process's own.
struct PathEnvironment {
  std::optional<std::string> home;           // HOME
  std::optional<std::string> data_home;      // XDG_DATA_HOME
  std::optional<std::string> download_dir;   // XDG_DOWNLOAD_DIR
  std::optional<std::string> account_home;   // the user's home in the account database

  [[nodiscard]] static PathEnvironment from_process();
};

// config = data = $XDG_DATA_HOME/<identifier>, else <home>/.local/share/<identifier>; Downloads
// from $XDG_DOWNLOAD_DIR, else <home>/Downloads. <home> is HOME when it is absolute, else the
// account's home: the folders are the user's whatever HOME says (setup checks HOME itself).
[[nodiscard]] Result<AppPaths> default_app_paths(std::string_view identifier, const PathEnvironment& env);
[[nodiscard]] Result<AppPaths> default_app_paths(std::string_view identifier);

// ---- the shell ----------------------------------------------------------------------------

class Shell {
 public:
  Shell();
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Prepares the facilities. Fails when the backend cannot start (no display, a facility error).
  // With single instance registered and another instance running, the launch is handed over
  // and the process ends with status 0.
  [[nodiscard]] Result<void> build(ShellConfig config, AppContext context);
  // Runs the loop on the calling thread, which becomes the main thread, until `exit`. Returns the
  // exit status; the caller ends the process with it (after a restart request, re-executes).
  [[nodiscard]] int run(RunEventHandler handler);
  // Ends the loop: Exit handling runs on the main thread, then `run` returns `code`.
  void exit(int code);
  // Like exit(0), then the process replaces itself with a fresh start of the application.
  void restart();
  [[nodiscard]] bool restart_requested() const;

  // Runs `task` on the main loop, after what is already queued. False once the loop has ended.
  bool post(std::function<void()> task);
  [[nodiscard]] bool is_main_thread() const;

  [[nodiscard]] const ShellConfig& config() const { return config_; }
  [[nodiscard]] const AppContext& context() const { return context_; }
  [[nodiscard]] Result<AppPaths> paths() const;

  // Windows and web views, addressed by label. A window's own web view has the window's label.
  Result<void> create_window(WindowOptions options);
  Result<void> add_child_webview(std::string window_label, ChildWebViewOptions options);
  [[nodiscard]] bool has_webview(std::string label);
  Result<void> navigate(std::string label, std::string url);
  [[nodiscard]] Result<std::string> url(std::string label);
  Result<void> eval(std::string label, std::string script);
  Result<void> reload(std::string label);
  Result<void> close_webview(std::string label);
  Result<void> show(std::string label);
  Result<void> hide(std::string label);
  Result<void> unminimize(std::string label);
  Result<void> set_focus(std::string label);
  Result<void> set_position(std::string label, Position position);
  Result<void> set_size(std::string label, Size size);
  [[nodiscard]] Result<bool> is_maximized(std::string label);
  Result<void> maximize(std::string label);
  Result<void> unmaximize(std::string label);
  [[nodiscard]] Result<bool> is_fullscreen(std::string label);
  Result<void> start_dragging(std::string label);
  Result<void> set_title_bar_style(std::string label, TitleBarStyle style);
  void on_window_event(std::string window_label, WindowEventHandler handler);

  // Deep links: the links the process was started with, and later ones.
  [[nodiscard]] Result<std::vector<std::string>> deep_link_current();
  void on_deep_link(DeepLinkHandler handler);

  void message_dialog(MessageDialog dialog, DialogCallback callback);
  void pick_folder(FolderPicker picker, FolderCallback callback);
  Result<void> reveal_item(std::filesystem::path path);

  Result<void> register_action_types(std::vector<NotificationActionType> types);
  Result<void> show_notification(Notification notification);
  void on_notification_action(NotificationActionHandler handler);

  // http, https, mailto and tel only.
  Result<void> open_url(std::string url);

  // Writes the window-state file for every window, keeping `flags` of the registered ones.
  Result<void> save_window_state(std::uint32_t flags);

  Result<void> create_tray(TrayOptions options);
  Result<void> set_tray_menu(std::string tray_id, Menu menu);

  // Hands an answer or a channel message to the page of `webview_label` (any thread).
  // False once the loop has ended.
  bool deliver_to_page(std::string webview_label, PageMessage message);

 protected:
  // Backend hooks, always called on the main thread (except post_to_loop).
  virtual Result<void> do_build() = 0;
  virtual int do_run() = 0;            // runs the loop until do_quit
  virtual void do_quit() = 0;          // makes do_run return
  virtual bool post_to_loop(std::function<void()> task) = 0;  // any thread

  virtual Result<void> do_create_window(WindowOptions options) = 0;
  virtual Result<void> do_add_child_webview(const std::string& window_label,
                                            ChildWebViewOptions options) = 0;
  virtual bool do_has_webview(const std::string& label) = 0;
  virtual Result<void> do_navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<std::string> do_url(const std::string& label) = 0;
  virtual Result<void> do_eval(const std::string& label, const std::string& script) = 0;
  virtual Result<void> do_reload(const std::string& label) = 0;
  virtual Result<void> do_close_webview(const std::string& label) = 0;
  enum class WindowOp : std::uint8_t { Show, Hide, Unminimize, Focus, Maximize, Unmaximize, StartDragging };
  virtual Result<void> do_window_op(const std::string& label, WindowOp op) = 0;
  virtual Result<void> do_set_bounds(const std::string& label, std::optional<Position> position,
                                     std::optional<Size> size) = 0;
  enum class WindowQuery : std::uint8_t { Maximized, Fullscreen };
  virtual Result<bool> do_query(const std::string& label, WindowQuery query) = 0;
  virtual Result<void> do_set_title_bar_style(const std::string& label, TitleBarStyle style) = 0;

  virtual void do_message_dialog(MessageDialog dialog, DialogCallback callback) = 0;
  virtual void do_pick_folder(FolderPicker picker, FolderCallback callback) = 0;
  virtual Result<void> do_reveal_item(const std::filesystem::path& path) = 0;
  virtual Result<void> do_register_action_types(std::vector<NotificationActionType> types) = 0;
  virtual Result<void> do_show_notification(Notification notification) = 0;
  virtual Result<void> do_open_url(const std::string& url) = 0;
  virtual Result<void> do_create_tray(TrayOptions options) = 0;
  virtual Result<void> do_set_tray_menu(const std::string& tray_id, Menu menu) = 0;
  virtual void do_deliver(const std::string& webview_label, PageMessage message) = 0;
  // Current geometry of a window, for the window-state file; none for unknown or child labels.
  struct Geometry {
    Size size;
    Position position;
    bool maximized = false;
  };
  virtual std::map<std::string, Geometry> do_window_geometries() = 0;
  virtual void do_apply_geometry(const std::string& label, const Geometry& geometry,
                                 std::uint32_t flags) = 0;
  [[nodiscard]] virtual Result<AppPaths> do_paths() const;

  // For backends: the shared behaviour around the hooks.
  // A page called `command`: permission table, then the invoke handler, then the shell's texts.
  // The page's call number `call_id` is answered through do_deliver.
  void handle_page_call(const std::string& command, std::string args_json, const std::string& webview_label,
                        const std::string& window_label, const std::string& webview_url, std::uint32_t call_id);
  // The loop is ready: the setup callback. Returns false when setup failed (already reported).
  bool run_setup();
  // Deep links and second launches as the facilities report them.
  void emit_deep_links(const std::vector<std::string>& links);
  void emit_second_instance(std::vector<std::string> argv, std::string cwd);
  void emit_notification_action(const NotificationAction& action);
  void emit_run_event(RunEvent event);
  void emit_window_event(const std::string& window_label, WindowEvent& event);
  // Restores the saved geometry of a window that is being created.
  void restore_window_state(const std::string& label);
  // The registered schemes' handlers.
  [[nodiscard]] const UriSchemeHandler* scheme_handler(std::string_view url) const;
  [[nodiscard]] bool facility_registered(Facility facility) const;
  // Launch links: the process arguments that parse as links of the registered schemes.
  void set_launch_links(std::vector<std::string> links) { launch_links_ = std::move(links); }
  [[nodiscard]] std::vector<std::string> links_in_args(const std::vector<std::string>& args) const;

  // Runs `op` on the main thread and hands back its result; refuses once the loop has ended.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> op);
  void on_main_void(std::function<void()> op);

 private:
  ShellConfig config_;
  AppContext context_;
  std::atomic<std::thread::id> main_thread_;
  std::atomic<bool> running_ = false;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> restart_ = false;
  std::atomic<bool> exiting_ = false;
  std::atomic<int> exit_code_ = 0;
  RunEventHandler run_handler_;
  std::vector<std::string> launch_links_;
  std::mutex handlers_mutex_;  // the handlers below may be set from any thread
  std::map<std::string, WindowEventHandler> window_handlers_;
  std::vector<DeepLinkHandler> deep_link_handlers_;
  std::vector<NotificationActionHandler> action_handlers_;
};

template <class T>
Result<T> Shell::on_main(std::function<Result<T>()> op) {
  if (is_main_thread()) return op();
  if (ended_.load(std::memory_order_acquire)) return shell_error("the event loop has ended");
  // Before the loop runs, the building thread is the only caller.
  if (!running_.load(std::memory_order_acquire)) return op();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  auto task = [promise, op = std::move(op)] { promise->set_value(op()); };
  if (!post(std::move(task))) return shell_error("the event loop has ended");
  // A task dropped unrun (the loop ended meanwhile) breaks the promise.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return shell_error("the event loop has ended");
  }
}

}  // namespace quorvel::platform::shell
