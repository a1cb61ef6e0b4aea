// The in-process window shell: no display, fully scriptable. Tests inject what a person or a page
// would do and read what the application did. Its main loop is a task queue on the thread that
// calls `run`; every injection is posted there and waits until it has been handled, so a test
// reads a settled state right after each call.
//
// Its web views load like a browser: each load asks the navigation handler, raises Started, asks
// the custom scheme's handler for pages of a registered scheme (other URLs load empty), raises
// Finished, and follows an HTML meta refresh to its target.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace quorvel::platform::shell {

struct WebViewRecord {
  std::string label;
  std::string window_label;  // equal to label for a window's own web view
  bool is_child = false;
  std::string url;
  std::string title;
  std::string body;  // of the last page loaded through a custom scheme
  std::vector<std::string> history;  // every load that started, in order
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool maximized = false;
  bool fullscreen = false;
  int drag_count = 0;
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  Size size;
  Size min_size;
  Position position;
  std::vector<std::string> scripts;  // evaluated, in order
};

struct PageCallOutcome {
  PageMessage::Kind kind = PageMessage::Kind::RejectText;
  std::string payload;
};

struct DialogRecord {
  MessageDialog dialog;
  std::optional<std::string> answer;
};

struct TrayRecord {
  std::string id;
  std::string tooltip;
  bool menu_on_left_click = false;
  Menu menu;
  int menu_sets = 0;
};

class HeadlessShell final : public Shell {
 public:
  struct Options {
    AppPaths paths;                       // where window state and downloads live
    std::vector<std::string> launch_args;  // argv of this process, for the launch links
    bool fail_build = false;              // build reports an error
    bool fail_opener = false;             // open_url reports an error
    bool fail_notifications = false;      // show_notification reports an error
    bool fail_tray = false;               // create_tray and set_tray_menu report an error
  };
  explicit HeadlessShell(Options options);
  ~HeadlessShell() override;

  // Blocks until `run` has started its loop, or the timeout passes.
  bool wait_until_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until every task queued so far has run (scheme answers posted later need another call).
  void sync();
  // Runs `fn` on the main loop and waits for it.
  void run_on_main(const std::function<void()>& fn);

  // What a person or a page does.
  bool inject_navigation(const std::string& label, const std::string& url);  // a link: true if loaded
  void inject_page_load(const std::string& label, const std::string& url, PageLoadPhase phase);
  bool inject_close_request(const std::string& window_label);  // true when the close was prevented
  void inject_focus(const std::string& window_label, bool focused);
  void inject_fullscreen(const std::string& window_label, bool fullscreen);  // the person's own toggle
  void inject_run_event(RunEvent event);
  void inject_second_launch(std::vector<std::string> argv, std::string cwd);  // on its own thread
  void inject_deep_link(const std::vector<std::string>& links);
  void inject_tray_menu_click(const std::string& tray_id, const std::string& item_id);
  void inject_tray_icon_event(const std::string& tray_id, const TrayIconEvent& event);
  void inject_notification_action(const NotificationAction& action);
  void inject_new_window(const std::string& label, const std::string& url);
  // Answers the oldest open dialog with a button text or "closed"; false when none is open.
  bool answer_dialog(const std::string& answer);
  bool answer_folder_picker(std::optional<std::filesystem::path> folder);
  // Runs a download through the handler: the destination chosen, or none when it was refused or
  // (`succeeds` false) failed, when its file is removed as the real shell removes it.
  std::optional<std::filesystem::path> inject_download(const std::string& label, const std::string& url,
                                                       const std::string& suggested_name, bool succeeds = true);
  std::optional<bool> inject_media_request(const std::string& label, MediaKind kind);
  // A page call from the page `label` shows now. The future is fulfilled by the answer.
  std::future<PageCallOutcome> invoke(const std::string& label, const std::string& command,
                                      const std::string& args_json);
  // Asks a registered scheme for `url` as the web view would.
  std::future<UriResponse> fetch(const std::string& url);

  // What the application did.
  [[nodiscard]] std::vector<WebViewRecord> webviews();
  [[nodiscard]] std::optional<WebViewRecord> webview(const std::string& label);
  [[nodiscard]] std::vector<std::string> opened_urls();
  [[nodiscard]] std::vector<Notification> notifications();
  [[nodiscard]] std::vector<NotificationActionType> action_types();
  [[nodiscard]] std::vector<DialogRecord> dialogs();
  [[nodiscard]] std::vector<FolderPicker> folder_pickers();
  [[nodiscard]] std::vector<std::filesystem::path> revealed();
  [[nodiscard]] std::optional<TrayRecord> tray(const std::string& id);
  [[nodiscard]] std::vector<std::string> channel_messages(const std::string& label, std::uint32_t channel);
  [[nodiscard]] bool running() const;

 protected:
  Result<void> do_build() override;
  int do_run() override;
  void do_quit() override;
  bool post_to_loop(std::function<void()> task) override;
  Result<void> do_create_window(WindowOptions options) override;
  Result<void> do_add_child_webview(const std::string& window_label, ChildWebViewOptions options) override;
  bool do_has_webview(const std::string& label) override;
  Result<void> do_navigate(const std::string& label, const std::string& url) override;
  Result<std::string> do_url(const std::string& label) override;
  Result<void> do_eval(const std::string& label, const std::string& script) override;
  Result<void> do_reload(const std::string& label) override;
  Result<void> do_close_webview(const std::string& label) override;
  Result<void> do_window_op(const std::string& label, WindowOp op) override;
  Result<void> do_set_bounds(const std::string& label, std::optional<Position> position,
                             std::optional<Size> size) override;
  Result<bool> do_query(const std::string& label, WindowQuery query) override;
  Result<void> do_set_title_bar_style(const std::string& label, TitleBarStyle style) override;
  void do_message_dialog(MessageDialog dialog, DialogCallback callback) override;
  void do_pick_folder(FolderPicker picker, FolderCallback callback) override;
  Result<void> do_reveal_item(const std::filesystem::path& path) override;
  Result<void> do_register_action_types(std::vector<NotificationActionType> types) override;
  Result<void> do_show_notification(Notification notification) override;
  Result<void> do_open_url(const std::string& url) override;
  Result<void> do_create_tray(TrayOptions options) override;
  Result<void> do_set_tray_menu(const std::string& tray_id, Menu menu) override;
  void do_deliver(const std::string& webview_label, PageMessage message) override;
  std::map<std::string, Geometry> do_window_geometries() override;
  void do_apply_geometry(const std::string& label, const Geometry& geometry, std::uint32_t flags) override;
  [[nodiscard]] Result<AppPaths> do_paths() const override;

 private:
  struct WebView {
    WebViewRecord record;
    WebViewHandlers handlers;
    std::uint64_t load_id = 0;
  };
  struct Tray {
    TrayRecord record;
    TrayOptions options;
  };

  // Main thread only.
  bool load(const std::string& label, const std::string& url, bool ask_handler, int redirects_left);
  void finish_scheme_load(const std::string& label, std::uint64_t load_id, const std::string& url,
                          UriResponse response, int redirects_left);
  WebView* find(const std::string& label);

  Options options_;
  // Loop state, guarded by queue_mutex_.
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool loop_running_ = false;

  // Main-thread state; the observers read it through run_on_main.
  std::map<std::string, WebView> webviews_;
  std::vector<std::string> opened_;
  std::vector<Notification> notifications_;
  std::vector<NotificationActionType> action_types_;
  std::vector<std::pair<DialogRecord, DialogCallback>> dialogs_;
  std::vector<std::pair<FolderPicker, FolderCallback>> pickers_;
  std::vector<std::filesystem::path> revealed_;
  std::map<std::string, Tray> trays_;
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::string>> channels_;
  std::uint32_t next_call_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<std::promise<PageCallOutcome>>> calls_;
};

// The target of an HTML meta refresh ("0; url=..."), with entities decoded; none without one.
[[nodiscard]] std::optional<std::string> meta_refresh_target(std::string_view html);

}  // namespace quorvel::platform::shell
