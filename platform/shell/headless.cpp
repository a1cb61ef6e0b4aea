/*
 * Runs the application's shell without a display: web views are records in a map, pages come from
 * the scheme handlers, and dialogs, notifications and trays are only written down. A loop on the
 * main thread takes tasks from a mutex-guarded queue; page loads and scheme answers are posted to
 * it, while the inject, answer and observer methods wait for their turn there through run_on_main.
 * The mutex covers the queue and the loop flags but not the records, so these must be touched on
 * the main thread. A page call gets an id in invoke, and do_deliver uses that id to settle the
 * caller's future.
 */
#include "platform/shell/headless.hpp"

#include <algorithm>
#include <thread>

#include "base/text.hpp"

namespace quorvel::platform::shell {
namespace {

// Refreshes followed after one first load: a page that refreshes to itself is loaded 21 times, the
// last with 0 left.
constexpr int kMaxRedirects = 20;

// Changes ASCII letters only and keeps the length, so an offset found in the result also fits the
// original text.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decodes in one pass and never rescans its output, so `&amp;lt;` becomes `&lt;` and not `<`.
// Unknown entities are copied as they stand.
std::string decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The value of attribute `name` inside one tag's text (already lower-cased for the search).
std::optional<std::string> attribute(std::string_view tag, std::string_view lowered, std::string_view name) {
  std::size_t at = 0;
  while ((at = lowered.find(name, at)) != std::string_view::npos) {
    std::size_t i = at + name.size();
    // Keeps `content` from matching inside `data-content`, where a hyphen comes before it. The
    // test for `=` further down skips `content-type` in the same way.
    const bool starts_word = at == 0 || lowered[at - 1] == ' ' || lowered[at - 1] == '\t' || lowered[at - 1] == '\n';
    while (i < lowered.size() && lowered[i] == ' ') ++i;
    if (!starts_word || i >= lowered.size() || lowered[i] != '=') {
      at += name.size();
      continue;
    }
    ++i;
    while (i < lowered.size() && lowered[i] == ' ') ++i;
    if (i >= lowered.size()) return std::nullopt;
    // The value is cut from the original tag, not the lowered copy, because a URL's path can
    // depend on case. Both views must have the same length for `i` to fit.
    const char quote = tag[i];
    if (quote == '"' || quote == '\'') {
      const std::size_t end = tag.find(quote, i + 1);
      // An unclosed quote yields no value rather than a partial one.
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(tag.substr(i + 1, end - i - 1));
    }
    // An unquoted value ends at a space, at `>` or with the tag: `content=0;url=x` gives
    // `0;url=x`.
    std::size_t end = i;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '>') ++end;
    return std::string(tag.substr(i, end - i));
  }
  return std::nullopt;
}

bool is_absolute_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<std::string> meta_refresh_target(std::string_view html) {
  const std::string lowered = lower_ascii(html);
  std::size_t at = 0;
  while ((at = lowered.find("<meta", at)) != std::string::npos) {
    const std::size_t end = lowered.find('>', at);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view tag = html.substr(at, end - at);
    const std::string_view lowered_tag = std::string_view(lowered).substr(at, end - at);
    // Moved on before the checks below, because each `continue` would otherwise find the same tag
    // again and loop forever.
    at = end;
    const auto equiv = attribute(tag, lowered_tag, "http-equiv");
    if (!equiv || lower_ascii(decode_entities(*equiv)) != "refresh") continue;
    const auto content = attribute(tag, lowered_tag, "content");
    if (!content) continue;
    const std::string decoded = decode_entities(*content);
    const std::string decoded_lower = lower_ascii(decoded);
    // Searched in the lowered copy so that `URL=` matches too; the target itself is cut from the
    // decoded text and keeps its case.
    const std::size_t url_at = decoded_lower.find("url=");
    if (url_at == std::string::npos) continue;
    std::string target = decoded.substr(url_at + 4);
    // The size check stops a lone quote from counting as its own closing partner, which would make
    // `size() - 2` wrap around.
    if (target.size() >= 2 && (target.front() == '\'' || target.front() == '"') && target.back() == target.front()) {
      target = target.substr(1, target.size() - 2);
    }
    return target;
  }
  return std::nullopt;
}

HeadlessShell::HeadlessShell(Options options) : options_(std::move(options)) {}
HeadlessShell::~HeadlessShell() = default;

// ---- loop ---------------------------------------------------------------------------------

Result<void> HeadlessShell::do_build() {
  if (options_.fail_build) return shell_error("the headless shell was told to fail");
  set_launch_links(links_in_args(options_.launch_args));
  return {};
}

// Returns 1 when setup fails and 0 after a quit. The running flag is raised before setup, so
// wait_until_running may return while setup is still at work; tasks posted meanwhile stay queued
// until setup has finished.
int HeadlessShell::do_run() {
  {
    std::lock_guard lock(queue_mutex_);
    loop_running_ = true;
  }
  queue_cv_.notify_all();
  if (!run_setup()) {
    std::lock_guard lock(queue_mutex_);
    // From here on post_to_loop refuses tasks, so none is queued for a loop that will not start.
    quit_ = true;
    loop_running_ = false;
    queue_.clear();
    return 1;
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quit is tested before the queue, so tasks still waiting are dropped and not run.
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the lock released, because a task may post, quit or ask for the loop's state, and
    // each of these takes the same mutex.
    task();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    loop_running_ = false;
    dropped.swap(queue_);
  }
  // Destroying the rest outside the lock: their captured promises break and waiters wake.
  dropped.clear();
  webviews_.clear();
  // Calls without an answer lose their promise here, so the futures handed out by invoke report a
  // broken promise instead of staying pending.
  calls_.clear();
  return 0;
}

// Only raises the flag, so a task that is already running finishes first. The notify wakes the
// loop as well as threads in wait_until_running.
void HeadlessShell::do_quit() {
  std::lock_guard lock(queue_mutex_);
  quit_ = true;
  queue_cv_.notify_all();
}

// Returns false once quit is set, which tells the caller that the task will not run. Tasks posted
// before the loop starts are kept for it.
bool HeadlessShell::post_to_loop(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (quit_) return false;
  queue_.push_back(std::move(task));
  queue_cv_.notify_all();
  return true;
}

bool HeadlessShell::running() const {
  std::lock_guard lock(queue_mutex_);
  return loop_running_;
}

bool HeadlessShell::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  // Quit also ends the wait, so the flag is read once more, still under the lock, to return true
  // only for a running loop.
  return queue_cv_.wait_for(lock, timeout, [this] { return loop_running_ || quit_; }) && loop_running_;
}

// Runs `fn` on the main thread and returns when it is done. On the main thread itself it calls
// `fn` directly, since waiting there for its own queue would block forever. When the post is
// refused `fn` does not run, so callers set up their result beforehand with the value to return in
// that case.
void HeadlessShell::run_on_main(const std::function<void()>& fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  // Shared with the task, so the promise outlives a set_value that is still returning when the
  // waiter has already left this frame.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!post([&fn, done] {
        fn();
        done->set_value();
      })) {
    return;
  }
  future.wait();
}

void HeadlessShell::sync() {
  // Tasks may queue more tasks; wait until a pass finds the queue empty.
  for (int pass = 0; pass < 1000; ++pass) {
    // Each check queues behind the tasks already waiting. If one of them posts another, say a
    // scheme answer, this pass sees it and the next pass runs after it. The limit of 1000 ends the
    // wait when tasks keep reposting themselves. An answer still being prepared on another thread
    // is not waited for.
    bool empty = false;
    run_on_main([&] {
      std::lock_guard lock(queue_mutex_);
      empty = queue_.empty();
    });
    if (empty || !running()) return;
  }
}

// ---- web views ----------------------------------------------------------------------------

HeadlessShell::WebView* HeadlessShell::find(const std::string& label) {
  const auto found = webviews_.find(label);
  return found == webviews_.end() ? nullptr : &found->second;
}

// Asks the navigation handler, records the URL, reports Started, then hands over to the scheme
// handler or reports Finished. False means that the label is unknown or the handler refused; a
// load overtaken by another one still returns true.
bool HeadlessShell::load(const std::string& label, const std::string& url, bool ask_handler, int redirects_left) {
  WebView* view = find(label);
  if (view == nullptr) return false;
  if (ask_handler && view->handlers.navigation) {
    // Called through a copy because the handler may close this web view, which would destroy the
    // stored function during its own call. The lookup is repeated for the same reason.
    const auto navigation = view->handlers.navigation;
    if (!navigation(url)) return false;
    view = find(label);
    if (view == nullptr) return false;
  }
  // Makes earlier loads of this web view stale: with load 1 pending, a new navigation takes number
  // 2 and the late answer to 1 is ignored.
  const std::uint64_t load_id = ++view->load_id;
  view->record.url = url;
  view->record.body.clear();
  view->record.history.push_back(url);
  if (view->handlers.page_load) {
    const auto page_load = view->handlers.page_load;
    page_load(label, PageLoad{url, PageLoadPhase::Started});
    view = find(label);
    // The Started handler may have closed the web view or begun another load; going on would mix
    // two loads in one record.
    if (view == nullptr || view->load_id != load_id) return true;
  }
  if (const UriSchemeHandler* handler = scheme_handler(url)) {
    // Holds the label and load number instead of a pointer, because the web view may be gone when
    // the answer comes. The answer is posted, so it may come from any thread, and even an
    // immediate one is handled only after this task. The shell must still exist when it arrives.
    UriResponder responder([this, label, load_id, url, redirects_left](UriResponse response) {
      (void)post([this, label, load_id, url, redirects_left, response = std::move(response)]() mutable {
        finish_scheme_load(label, load_id, url, std::move(response), redirects_left);
      });
    });
    (*handler)(UriRequest{url, "GET"}, std::move(responder));
    return true;
  }
  // Without a scheme handler nothing is fetched: the body stays empty and Finished follows at
  // once.
  if (view->handlers.page_load) {
    const auto page_load = view->handlers.page_load;
    page_load(label, PageLoad{url, PageLoadPhase::Finished});
  }
  return true;
}

void HeadlessShell::finish_scheme_load(const std::string& label, std::uint64_t load_id, const std::string& url,
                                       UriResponse response, int redirects_left) {
  WebView* view = find(label);
  // Drops an answer whose web view was closed or has started a newer load since the request.
  if (view == nullptr || view->load_id != load_id) return;
  view->record.body = std::move(response.body);
  if (view->handlers.page_load) {
    const auto page_load = view->handlers.page_load;
    page_load(label, PageLoad{url, PageLoadPhase::Finished});
    view = find(label);
    if (view == nullptr || view->load_id != load_id) return;
  }
  const auto target = meta_refresh_target(view->record.body);
  // Follows the refresh at once, whatever delay the page asks for, and puts it to the navigation
  // handler like any other load. Relative targets are not followed.
  if (target && is_absolute_url(*target) && redirects_left > 0) (void)load(label, *target, true, redirects_left - 1);
}

Result<void> HeadlessShell::do_create_window(WindowOptions options) {
  // Windows and child web views share one set of labels, so a child's label also blocks a new
  // window.
  if (webviews_.contains(options.label)) return shell_error("a web view with this label already exists");
  WebView view;
  view.record.label = options.label;
  // A window names itself as its owner, while a child names its window; do_close_webview relies on
  // this.
  view.record.window_label = options.label;
  view.record.title = options.title;
  view.record.size = options.inner_size;
  view.record.min_size = options.min_inner_size;
  view.record.visible = options.visible;
  view.handlers = std::move(options.handlers);
  webviews_.emplace(options.label, std::move(view));
  // Loading starts after the call returns, as in a real web view.
  (void)post([this, label = options.label, url = options.url] { (void)load(label, url, true, kMaxRedirects); });
  return {};
}

Result<void> HeadlessShell::do_add_child_webview(const std::string& window_label, ChildWebViewOptions options) {
  const WebView* window = find(window_label);
  // Children hang only from windows, never from other children, so closing a window needs just one
  // pass over the map.
  if (window == nullptr || window->record.is_child) return shell_error("no window with this label");
  if (webviews_.contains(options.label)) return shell_error("a web view with this label already exists");
  WebView view;
  view.record.label = options.label;
  view.record.window_label = window_label;
  view.record.is_child = true;
  view.record.size = options.size;
  view.record.position = options.position;
  view.handlers = std::move(options.handlers);
  webviews_.emplace(options.label, std::move(view));
  (void)post([this, label = options.label, url = options.url] { (void)load(label, url, true, kMaxRedirects); });
  return {};
}

bool HeadlessShell::do_has_webview(const std::string& label) { return webviews_.contains(label); }

Result<void> HeadlessShell::do_navigate(const std::string& label, const std::string& url) {
  // Catches an unknown label at once. Success means only that the load was queued: a refusal by
  // the navigation handler is not reported here.
  if (find(label) == nullptr) return shell_error("no web view with this label");
  (void)post([this, label, url] { (void)load(label, url, true, kMaxRedirects); });
  return {};
}

Result<std::string> HeadlessShell::do_url(const std::string& label) {
  const WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  return view->record.url;
}

Result<void> HeadlessShell::do_eval(const std::string& label, const std::string& script) {
  WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  // Scripts are kept in order for inspection and not run.
  view->record.scripts.push_back(script);
  return {};
}

Result<void> HeadlessShell::do_reload(const std::string& label) {
  // A reload takes the full path through load, so it asks the navigation handler again and adds
  // another history entry.
  const WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  (void)post([this, label, url = view->record.url] { (void)load(label, url, true, kMaxRedirects); });
  return {};
}

Result<void> HeadlessShell::do_close_webview(const std::string& label) {
  if (find(label) == nullptr) return shell_error("no web view with this label");
  // Closing a window removes its children too, as they carry its label; closing a child matches
  // that child alone.
  std::erase_if(webviews_, [&](const auto& entry) {
    return entry.first == label || entry.second.record.window_label == label;
  });
  return {};
}

Result<void> HeadlessShell::do_window_op(const std::string& label, WindowOp op) {
  WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  WebViewRecord& record = view->record;
  switch (op) {
    case WindowOp::Show: record.visible = true; break;
    case WindowOp::Hide: record.visible = false; break;
    case WindowOp::Unminimize: record.minimized = false; break;
    // Other windows keep their flag, so several records can be focused until inject_focus clears
    // them.
    case WindowOp::Focus: record.focused = true; break;
    case WindowOp::Maximize: record.maximized = true; break;
    case WindowOp::Unmaximize: record.maximized = false; break;
    case WindowOp::StartDragging: ++record.drag_count; break;
  }
  return {};
}

Result<void> HeadlessShell::do_set_bounds(const std::string& label, std::optional<Position> position,
                                          std::optional<Size> size) {
  WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  // A missing position or size leaves the recorded one unchanged.
  if (position) view->record.position = *position;
  if (size) view->record.size = *size;
  return {};
}

Result<bool> HeadlessShell::do_query(const std::string& label, WindowQuery query) {
  const WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  // Any query other than Maximized is answered with the fullscreen flag.
  return query == WindowQuery::Maximized ? view->record.maximized : view->record.fullscreen;
}

Result<void> HeadlessShell::do_set_title_bar_style(const std::string& label, TitleBarStyle style) {
  WebView* view = find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  view->record.title_bar = style;
  return {};
}

std::map<std::string, Shell::Geometry> HeadlessShell::do_window_geometries() {
  std::map<std::string, Geometry> out;
  for (const auto& [label, view] : webviews_) {
    if (!view.record.is_child) out[label] = Geometry{view.record.size, view.record.position, view.record.maximized};
  }
  return out;
}

// Applies only the parts whose bit is set: with kStateSize alone, position and maximized stay as
// they were. An unknown label is ignored.
void HeadlessShell::do_apply_geometry(const std::string& label, const Geometry& geometry, std::uint32_t flags) {
  WebView* view = find(label);
  if (view == nullptr) return;
  if ((flags & kStateSize) != 0) view->record.size = geometry.size;
  if ((flags & kStatePosition) != 0) view->record.position = geometry.position;
  if ((flags & kStateMaximized) != 0) view->record.maximized = geometry.maximized;
}

Result<AppPaths> HeadlessShell::do_paths() const {
  // config_dir decides for the whole set: when it is empty, the other paths in the options are
  // ignored as well.
  if (!options_.paths.config_dir.empty()) return options_.paths;
  return Shell::do_paths();
}

// ---- dialogs, notifications, opener, tray -------------------------------------------------

void HeadlessShell::do_message_dialog(MessageDialog dialog, DialogCallback callback) {
  // The callback is held back until answer_dialog, so a dialog stays open for as long as a test
  // needs it.
  dialogs_.emplace_back(DialogRecord{std::move(dialog), std::nullopt}, std::move(callback));
}

void HeadlessShell::do_pick_folder(FolderPicker picker, FolderCallback callback) {
  pickers_.emplace_back(std::move(picker), std::move(callback));
}

Result<void> HeadlessShell::do_reveal_item(const std::filesystem::path& path) {
  revealed_.push_back(path);
  return {};
}

Result<void> HeadlessShell::do_register_action_types(std::vector<NotificationActionType> types) {
  for (auto& type : types) action_types_.push_back(std::move(type));
  return {};
}

Result<void> HeadlessShell::do_show_notification(Notification notification) {
  // Checked before recording, so a failed request leaves no trace in the observers; the opener and
  // the tray work the same way.
  if (options_.fail_notifications) return shell_error("notifications are unavailable");
  notifications_.push_back(std::move(notification));
  return {};
}

Result<void> HeadlessShell::do_open_url(const std::string& url) {
  if (options_.fail_opener) return shell_error("the URL could not be opened");
  opened_.push_back(url);
  return {};
}

Result<void> HeadlessShell::do_create_tray(TrayOptions options) {
  if (options_.fail_tray) return shell_error("the tray is unavailable");
  if (trays_.contains(options.id)) return shell_error("a tray with this id already exists");
  Tray tray;
  tray.record = TrayRecord{options.id, options.tooltip, options.menu_on_left_click, options.menu, 0};
  // Moved only after the record has copied its fields, which is why the id is read back from the
  // record.
  tray.options = std::move(options);
  const std::string id = tray.record.id;
  trays_.emplace(id, std::move(tray));
  return {};
}

Result<void> HeadlessShell::do_set_tray_menu(const std::string& tray_id, Menu menu) {
  if (options_.fail_tray) return shell_error("the tray is unavailable");
  const auto found = trays_.find(tray_id);
  if (found == trays_.end()) return shell_error("no tray with this id");
  found->second.record.menu = std::move(menu);
  // Counts replacements only: a new tray starts at 0, so its first menu is not included.
  ++found->second.record.menu_sets;
  return {};
}

void HeadlessShell::do_deliver(const std::string& webview_label, PageMessage message) {
  if (message.kind == PageMessage::Kind::Channel) {
    // Channel messages pile up in arrival order per web view and channel, and leave the page call
    // itself open.
    channels_[{webview_label, message.id}].push_back(std::move(message.payload));
    return;
  }
  const auto found = calls_.find(message.id);
  // A call is erased once answered, so a second answer with the same id ends here instead of
  // setting the promise twice, which would throw.
  if (found == calls_.end()) return;
  found->second->set_value(PageCallOutcome{message.kind, std::move(message.payload)});
  calls_.erase(found);
}

// ---- injections ---------------------------------------------------------------------------

bool HeadlessShell::inject_navigation(const std::string& label, const std::string& url) {
  bool loaded = false;
  // Loads directly instead of posting, so the navigation handler's verdict is known on return. A
  // scheme page's body still arrives through the queue; sync waits for answers already posted.
  run_on_main([&] { loaded = load(label, url, true, kMaxRedirects); });
  return loaded;
}

void HeadlessShell::inject_page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  run_on_main([&] {
    WebView* view = find(label);
    if (view == nullptr || !view->handlers.page_load) return;
    const auto page_load = view->handlers.page_load;
    page_load(label, PageLoad{url, phase});
  });
}

bool HeadlessShell::inject_close_request(const std::string& window_label) {
  bool prevented = false;
  run_on_main([&] {
    if (find(window_label) == nullptr) return;
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    emit_window_event(window_label, event);
    // Read back from the same event object the handlers were given.
    prevented = event.close_prevented();
    // Without an objection the window is closed along with its children. An unknown window returns
    // above and reports false.
    if (!prevented) (void)do_close_webview(window_label);
  });
  return prevented;
}

void HeadlessShell::inject_focus(const std::string& window_label, bool focused) {
  run_on_main([&] {
    if (WebView* view = find(window_label)) view->record.focused = focused;
    WindowEvent event(WindowEvent::Kind::Focused, focused);
    // Sent even when no web view has this label; only the record update depends on it.
    emit_window_event(window_label, event);
  });
}

void HeadlessShell::inject_fullscreen(const std::string& window_label, bool fullscreen) {
  run_on_main([&] {
    // Changes what do_query reports but emits no window event.
    if (WebView* view = find(window_label)) view->record.fullscreen = fullscreen;
  });
}

void HeadlessShell::inject_run_event(RunEvent event) {
  run_on_main([&] { emit_run_event(event); });
}

void HeadlessShell::inject_second_launch(std::vector<std::string> argv, std::string cwd) {
  if (!facility_registered(Facility::SingleInstance)) return;
  // Reports the launch from a thread other than the caller's and joins it, so the references to
  // the arguments stay valid. The sync below then runs what the report queued.
  std::thread facility([&] { emit_second_instance(std::move(argv), std::move(cwd)); });
  facility.join();
  sync();
}

void HeadlessShell::inject_deep_link(const std::vector<std::string>& links) {
  run_on_main([&] { emit_deep_links(links); });
}

void HeadlessShell::inject_tray_menu_click(const std::string& tray_id, const std::string& item_id) {
  run_on_main([&] {
    const auto found = trays_.find(tray_id);
    if (found == trays_.end() || !found->second.options.on_menu_event) return;
    const auto handler = found->second.options.on_menu_event;
    // The id is not checked against the tray's menu, so the handler also hears of items the menu
    // lacks.
    handler(item_id);
  });
}

void HeadlessShell::inject_tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
  run_on_main([&] {
    const auto found = trays_.find(tray_id);
    if (found == trays_.end() || !found->second.options.on_icon_event) return;
    const auto handler = found->second.options.on_icon_event;
    handler(event);
  });
}

void HeadlessShell::inject_notification_action(const NotificationAction& action) {
  run_on_main([&] { emit_notification_action(action); });
}

void HeadlessShell::inject_new_window(const std::string& label, const std::string& url) {
  run_on_main([&] {
    const WebView* view = find(label);
    if (view == nullptr || !view->handlers.new_window) return;
    const auto handler = view->handlers.new_window;
    handler(url);
  });
}

// Answers the oldest open dialog, one per call, and returns false when none is open. With the
// first of three already answered, the next call takes the second.
bool HeadlessShell::answer_dialog(const std::string& answer) {
  bool answered = false;
  run_on_main([&] {
    for (auto& [record, callback] : dialogs_) {
      if (record.answer) continue;
      // Marked before the callback runs, so a callback that answers another dialog moves on to the
      // next one.
      record.answer = answer;
      answered = true;
      auto call = std::move(callback);
      if (call) call(answer);
      // Leaves the loop at once: the callback may have opened a dialog, and growing the list can
      // invalidate the iteration.
      return;
    }
  });
  return answered;
}

bool HeadlessShell::answer_folder_picker(std::optional<std::filesystem::path> folder) {
  bool answered = false;
  run_on_main([&] {
    for (auto& [picker, callback] : pickers_) {
      // Pickers have no answer field, so an empty callback marks the answered ones.
      if (!callback) continue;
      answered = true;
      auto call = std::move(callback);
      // A moved-from std::function may still hold something, so it is emptied explicitly before
      // the call.
      callback = nullptr;
      call(folder);
      return;
    }
  });
  return answered;
}

// Returns the destination only for an accepted download that succeeds; an unknown web view, a
// refusal and a failure all give nothing.
std::optional<std::filesystem::path> HeadlessShell::inject_download(const std::string& label, const std::string& url,
                                                                    const std::string& suggested_name, bool succeeds) {
  std::optional<std::filesystem::path> destination;
  run_on_main([&] {
    const WebView* view = find(label);
    if (view == nullptr || !view->handlers.download) return;
    const auto handler = view->handlers.download;
    // The suggested name is the first destination; the field is read back after the handler has
    // accepted.
    DownloadEvent event{DownloadEvent::Kind::Requested, url, suggested_name, false};
    if (!handler(label, event)) return;
    DownloadEvent finished{DownloadEvent::Kind::Finished, url, event.destination, succeeds};
    if (succeeds) {
      destination = event.destination;
    } else {
      // No bytes are written here, so the file may not exist; the error_code overload keeps that
      // from throwing.
      std::error_code ignored;
      std::filesystem::remove(event.destination, ignored);
    }
    (void)handler(label, finished);
  });
  return destination;
}

std::optional<bool> HeadlessShell::inject_media_request(const std::string& label, MediaKind kind) {
  std::optional<bool> granted;
  run_on_main([&] {
    const WebView* view = find(label);
    if (view == nullptr) return;
    // Without a handler the request is denied with false; an empty result means that no web view
    // has this label.
    granted = view->handlers.media_permission ? view->handlers.media_permission(kind) : false;
  });
  return granted;
}

std::future<PageCallOutcome> HeadlessShell::invoke(const std::string& label, const std::string& command,
                                                   const std::string& args_json) {
  auto promise = std::make_shared<std::promise<PageCallOutcome>>();
  auto future = promise->get_future();
  run_on_main([&] {
    const WebView* view = find(label);
    if (view == nullptr) {
      promise->set_value(PageCallOutcome{PageMessage::Kind::RejectText, "no web view with this label"});
      return;
    }
    const std::uint32_t id = next_call_id_++;
    // Registered before the call is handled, because do_deliver may answer straight away and looks
    // the id up here.
    calls_[id] = promise;
    // A copy, since handling the call may close the web view while its labels and URL are still in
    // use.
    const WebViewRecord record = view->record;
    handle_page_call(command, args_json, label, record.window_label, record.url, id);
  });
  return future;
}

// Asks the scheme handler directly, with no web view, navigation handler or load record involved.
// A URL without a handler gives 404.
std::future<UriResponse> HeadlessShell::fetch(const std::string& url) {
  auto promise = std::make_shared<std::promise<UriResponse>>();
  auto future = promise->get_future();
  run_on_main([&] {
    const UriSchemeHandler* handler = scheme_handler(url);
    if (handler == nullptr) {
      promise->set_value(UriResponse{404, {}, {}});
      return;
    }
    (*handler)(UriRequest{url, "GET"}, UriResponder([promise](UriResponse response) {
                 // Settles the future on whichever thread answers, without going through the loop.
                 promise->set_value(std::move(response));
               }));
  });
  return future;
}

// ---- observers ----------------------------------------------------------------------------

std::vector<WebViewRecord> HeadlessShell::webviews() {
  std::vector<WebViewRecord> out;
  run_on_main([&] {
    for (const auto& [label, view] : webviews_) out.push_back(view.record);
  });
  return out;
}

std::optional<WebViewRecord> HeadlessShell::webview(const std::string& label) {
  std::optional<WebViewRecord> out;
  run_on_main([&] {
    if (const WebView* view = find(label)) out = view->record;
  });
  return out;
}

std::vector<std::string> HeadlessShell::opened_urls() {
  std::vector<std::string> out;
  // This list survives the end of the loop, unlike the web views, so the main thread can still
  // read it; other threads then get an empty one, as their post is refused.
  run_on_main([&] { out = opened_; });
  return out;
}

std::vector<Notification> HeadlessShell::notifications() {
  std::vector<Notification> out;
  run_on_main([&] { out = notifications_; });
  return out;
}

std::vector<NotificationActionType> HeadlessShell::action_types() {
  std::vector<NotificationActionType> out;
  run_on_main([&] { out = action_types_; });
  return out;
}

std::vector<DialogRecord> HeadlessShell::dialogs() {
  std::vector<DialogRecord> out;
  run_on_main([&] {
    // Answered dialogs stay in the list with their answer filled in.
    for (const auto& [record, callback] : dialogs_) out.push_back(record);
  });
  return out;
}

std::vector<FolderPicker> HeadlessShell::folder_pickers() {
  std::vector<FolderPicker> out;
  run_on_main([&] {
    // Includes pickers that were already answered.
    for (const auto& [picker, callback] : pickers_) out.push_back(picker);
  });
  return out;
}

std::vector<std::filesystem::path> HeadlessShell::revealed() {
  std::vector<std::filesystem::path> out;
  run_on_main([&] { out = revealed_; });
  return out;
}

std::optional<TrayRecord> HeadlessShell::tray(const std::string& id) {
  std::optional<TrayRecord> out;
  run_on_main([&] {
    const auto found = trays_.find(id);
    if (found != trays_.end()) out = found->second.record;
  });
  return out;
}

std::vector<std::string> HeadlessShell::channel_messages(const std::string& label, std::uint32_t channel) {
  std::vector<std::string> out;
  run_on_main([&] {
    // find is used because operator[] would add an empty entry for a channel that has had no
    // message. Messages stay readable after their web view is closed.
    const auto found = channels_.find({label, channel});
    if (found != channels_.end()) out = found->second;
  });
  return out;
}

}  // namespace quorvel::platform::shell
