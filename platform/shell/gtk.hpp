// The window shell on GTK 3 and WebKitGTK 4.1: what the application runs on when a display
// exists. GTK and WebKit are touched only on the main thread; other threads reach it through
// the shell's posting. The toolkit's headers stay inside gtk.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace quorvel::platform::shell {

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::vector<std::string> launch_args);
  ~GtkShell() override;

  // True when GTK can open the display (it is initialised on the way).
  [[nodiscard]] static bool display_available();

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

 public:
  struct Impl;  // the toolkit's side; public so the C callbacks in gtk.cpp can reach it

 private:
  std::unique_ptr<Impl> impl_;
};

// The script each page of a window gets at document start (top frame only): the page-call bridge
// holding the invoke key.
[[nodiscard]] std::string page_bridge_script(std::string_view invoke_key);

}  // namespace quorvel::platform::shell
