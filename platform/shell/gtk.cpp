/*
 * Implements the shell on GTK and WebKitGTK, with libnotify for notifications and an app indicator
 * for the tray. do_build must come first, as it initialises GTK and makes the main loop and the
 * web context; do_run then runs the loop. Work from elsewhere reaches the loop's thread through
 * Impl's queue, which closes when the loop ends. Views are kept by label, and web view and window
 * signals look theirs up on entry, so a late signal for a closed one finds nothing. Pages call in
 * through the injected bridge and on_script_message; answers go back as scripts from do_deliver.
 */
#include "platform/shell/gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/shell/single_instance.hpp"

namespace quorvel::platform::shell {
namespace {

// Every GObject we own is held by one of these.
struct GObjectDeleter {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GFreeDeleter {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

std::string quote_json(std::string_view text) {
  // dump would throw on text that is not valid UTF-8; replace puts U+FFFD there instead. The
  // result includes its quotes and can stand as a JavaScript string literal.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Returns the script that make_webview injects. The page side numbers its calls from 1, keeps each
// promise under that number and posts one JSON string with key, cmd, id and args; __answer settles
// the promise and forgets it, so a second answer for the same id does nothing. A Channel passed in
// args turns into text such as __CHANNEL__:1, and __message hands later values to it. If the
// bridge is already there the script returns at once and leaves its pending calls alone.
std::string page_bridge_script(std::string_view invoke_key) {
  // The key lives only in this closure: messages without it are dropped by the shell.
  std::string script = R"JS((function () {
  if (window.__QUORVEL__) return;
  const key = __KEY__;
  const post = window.webkit.messageHandlers.quorvel;
  const calls = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  class Channel {
    constructor() { this.id = nextChannel++; this.onmessage = () => {}; channels.set(this.id, this); }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      calls.set(id, { resolve, reject });
      post.postMessage(JSON.stringify({ key, cmd, id, args: args === undefined ? {} : args }));
    });
  }
  function answer(id, ok, value) {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }
  function message(id, value) {
    const channel = channels.get(id);
    if (channel) channel.onmessage(value);
  }
  Object.defineProperty(window, "__QUORVEL__", {
    value: Object.freeze({ invoke, Channel, __answer: answer, __message: message }),
    writable: false, configurable: false,
  });
})();)JS";
  // The first __KEY__ in the text is the one in the declaration of key, and 7 is its length. The
  // key goes in as a quoted literal, so its characters cannot end the statement.
  const std::size_t at = script.find("__KEY__");
  script.replace(at, 7, quote_json(invoke_key));
  return script;
}

struct GtkShell::Impl {
  // The pointers are borrowed: erasing a View frees the handlers and this record but leaves the
  // widgets, which do_close_webview or GTK destroys. A window's own entry has window_label equal
  // to label; a child keeps its parent's label there and has neither window nor overlay.
  struct View {
    std::string label;
    std::string window_label;
    bool is_child = false;
    WebKitWebView* webview = nullptr;  // owned by its GTK container
    GtkWidget* window = nullptr;       // the toplevel (windows only)
    GtkWidget* overlay = nullptr;      // holds the window's web view and its child web views
    WebViewHandlers handlers;
    bool maximized = false;
    bool fullscreen = false;
    TitleBarStyle title_bar = TitleBarStyle::Visible;
  };
  // The menu signals carry this object's address, so it must not move; the map holds a pointer to
  // it, which keeps the address fixed.
  struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TrayOptions options;
  };
  struct Posted {
    Impl* impl;
  };

  GtkShell* shell = nullptr;
  std::vector<std::string> launch_args;
  GMainLoop* loop = nullptr;
  std::unique_ptr<SingleInstance> single_instance;
  std::map<std::string, std::unique_ptr<View>> views;
  std::map<std::string, std::unique_ptr<Tray>> trays;
  std::vector<NotificationActionType> action_types;
  std::map<std::int32_t, NotifyNotification*> notifications;
  bool notify_ready = false;
  WebKitWebContext* web_context = nullptr;

  // The three members below are touched under this mutex only, since post may be called from other
  // threads.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool queue_closed = false;
  bool drain_scheduled = false;

  // ---- posting: one idle source drains our own queue, so order is kept and the rest can be
  // dropped (breaking its waiters' promises) when the loop ends.
  bool post(std::function<void()> task) {
    std::lock_guard lock(queue_mutex);
    // Returns false once close_queue has run, and the task is then destroyed unrun. The flag below
    // keeps a single source pending: three posts in a row add one source, and drain runs the three
    // in order.
    if (queue_closed) return false;
    queue.push_back(std::move(task));
    if (!drain_scheduled) {
      drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    return true;
  }
  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->queue_mutex);
      // The swap and the flag change share one lock, so a task posted from now on schedules a new
      // source. Tasks run without the lock and may post: what they post goes to the next batch. A
      // quit in the middle of a batch does not stop the tasks left in it.
      batch.swap(self->queue);
      self->drain_scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }
  void close_queue() {
    // Declared outside the locked block so that the closures are destroyed after the lock is
    // released; a destructor that posts would otherwise block on the same mutex.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(queue_mutex);
      queue_closed = true;
      dropped.swap(queue);
    }
  }

  View* find(const std::string& label) {
    const auto found = views.find(label);
    return found == views.end() ? nullptr : found->second.get();
  }
  View* find_by_webview(WebKitWebView* webview) {
    for (auto& [label, view] : views) {
      if (view->webview == webview) return view.get();
    }
    return nullptr;
  }

  // ---- web view signals --------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    View* view = self->find_by_webview(webview);
    if (view == nullptr) return FALSE;
    // TRUE tells WebKit the decision is taken, FALSE leaves it to WebKit. A response decision is
    // not a navigation decision, so it must leave before the cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A new window is refused whether or not there is a handler; the handler just learns the
      // URL.
      webkit_policy_decision_ignore(decision);
      if (view->handlers.new_window) {
        // The handler is copied because it may close this web view, which frees the View and the
        // function stored in it while it runs.
        const auto handler = view->handlers.new_window;
        handler(url);
      }
      return TRUE;
    }
    // The 4.1 API cannot tell frames apart here, so sub-frame loads pass the same guard.
    const auto handler = view->handlers.navigation;
    if (handler && !handler(url)) {
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    View* view = self->find_by_webview(webview);
    if (view == nullptr || !view->handlers.page_load) return;
    // A load counts as started once it is committed: only then is the web view's URI the new
    // page's (a meta refresh still shows the old one when it starts), and a load that fails
    // before it leaves the old page as it was.
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(webview);
    const auto handler = view->handlers.page_load;
    const std::string label = view->label;
    handler(label, PageLoad{uri != nullptr ? uri : "",
                            event == WEBKIT_LOAD_COMMITTED ? PageLoadPhase::Started : PageLoadPhase::Finished});
  }

  static gboolean on_permission(WebKitWebView* webview, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    View* view = self->find_by_webview(webview);
    // Starts as a refusal: a request for something other than media, or from a web view without a
    // media handler, is denied.
    bool allow = false;
    if (view != nullptr && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && view->handlers.media_permission) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const bool audio = webkit_user_media_permission_is_for_audio_device(media) != 0;
      const bool video = webkit_user_media_permission_is_for_video_device(media) != 0;
      const MediaKind kind = audio && video ? MediaKind::AudioVideo : (video ? MediaKind::Video : MediaKind::Audio);
      allow = view->handlers.media_permission(kind);
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // Null means WebKit gets no new web view, so a page's request to open one ends here.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Turns one bridge message into handle_page_call. The message comes from page code, so its shape
  // is checked step by step and a message that fails a check is dropped without an answer.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    auto* view_data = static_cast<std::pair<Impl*, std::string>*>(data);
    Impl* self = view_data->first;
    View* view = self->find(view_data->second);
    if (view == nullptr || !jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    // With exceptions off, broken text parses to a discarded value, which the object test refuses
    // too.
    const auto message = nlohmann::json::parse(text.get(), nullptr, false);
    if (!message.is_object()) return;
    const auto key = message.find("key");
    const auto cmd = message.find("cmd");
    const auto id = message.find("id");
    if (key == message.end() || !key->is_string() || key->get<std::string>() != self->shell->config().invoke_key) return;
    if (cmd == message.end() || !cmd->is_string() || id == message.end() || !id->is_number_unsigned()) return;
    const auto call_id = id->get<std::uint64_t>();
    // The cast below would fold larger ids onto smaller ones: 4294967297 would become 1 and answer
    // the wrong call.
    if (call_id > 0xffffffffu) return;
    const auto args = message.find("args");
    const std::string args_json = args == message.end() ? "{}" : args->dump();
    // The address comes from WebKit and not from the message, so a page cannot name another origin
    // for its call.
    const char* uri = webkit_web_view_get_uri(view->webview);
    self->shell->handle_page_call(cmd->get<std::string>(), args_json, view->label, view->window_label,
                                  uri != nullptr ? uri : "", static_cast<std::uint32_t>(call_id));
  }

  static void free_view_data(gpointer data, GClosure*) { delete static_cast<std::pair<Impl*, std::string>*>(data); }

  WebKitWebView* make_webview(const std::string& label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injection at document start puts the bridge in place before the page's own scripts run, and
    // the top frame setting keeps it, and the key in it, out of sub-frames.
    WebKitUserScript* script = webkit_user_script_new(page_bridge_script(shell->config().invoke_key).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The signal is connected before the handler is registered, so no message can arrive unheard.
    // The detail after the colons, the registered name and messageHandlers.quorvel in the bridge
    // must stay the same word. The pair belongs to the connection and is deleted with it.
    g_signal_connect_data(content, "script-message-received::quorvel", G_CALLBACK(&Impl::on_script_message),
                          new std::pair<Impl*, std::string>(this, label), &Impl::free_view_data, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler(content, "quorvel");
    // The new web view has a floating reference, which the container it is added to takes over; a
    // caller must add it to one.
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                 "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(webview, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(webview, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(webview, "permission-request", G_CALLBACK(&Impl::on_permission), this);
    g_signal_connect(webview, "create", G_CALLBACK(&Impl::on_create), this);
    return webview;
  }

  // ---- window signals ----------------------------------------------------------------------

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [label, view] : self->views) {
      if (view->window != window) continue;
      WindowEvent event(WindowEvent::Kind::CloseRequested);
      // The handler may erase this entry, so the label is copied and the function returns without
      // touching view again.
      const std::string window_label = label;
      self->shell->emit_window_event(window_label, event);
      if (event.close_prevented()) return TRUE;
      // The entries go before FALSE lets GTK destroy the window, so signals raised during the
      // destruction find no view. Children share the window's label and go with it.
      self->forget_window(window_label);
      return FALSE;
    }
    return FALSE;
  }

  static gboolean on_focus(GtkWidget* window, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [label, view] : self->views) {
      if (view->window != window) continue;
      WindowEvent focus(WindowEvent::Kind::Focused, event->in != 0);
      const std::string window_label = label;
      self->shell->emit_window_event(window_label, focus);
      // The event handler may have changed views, so the loop must not go on to the next entry.
      break;
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [label, view] : self->views) {
      if (view->window != window) continue;
      // do_query and do_window_geometries read these copies, which follow what the window manager
      // did and not what was asked of it.
      view->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      view->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    return FALSE;
  }

  void forget_window(const std::string& window_label) {
    // Removes the window's own entry and its child web views. window_label must not refer to a
    // string inside views, because that string would be freed while later entries are still
    // compared with it.
    std::erase_if(views, [&](const auto& entry) { return entry.second->window_label == window_label; });
  }

  // ---- custom schemes ----------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const UriSchemeHandler* handler = self->shell->scheme_handler(uri != nullptr ? uri : "");
    if (handler == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown scheme");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Held until the answer arrives, on the main thread, however late.
    g_object_ref(request);
    Impl* impl = self;
    // The answer may come from another thread; post carries it to the main thread, where
    // finish_scheme_request uses the request and drops the reference taken above. If the queue is
    // closed the reference is dropped here instead.
    UriResponder responder([impl, request](UriResponse response) {
      const bool posted = impl->post([request, response = std::move(response)]() mutable {
        finish_scheme_request(request, std::move(response));
      });
      if (!posted) g_object_unref(request);
    });
    (*handler)(UriRequest{uri != nullptr ? uri : "", method != nullptr ? method : "GET"}, std::move(responder));
  }

  static void finish_scheme_request(WebKitURISchemeRequest* request, UriResponse response) {
    const auto size = static_cast<gint64>(response.body.size());
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      // WebKit takes the content type from its own field, so the header is set in both places. The
      // name is compared without regard to case, so content-type works too.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(answer, value.c_str());
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(request);
  }

  // ---- downloads ---------------------------------------------------------------------------

  struct DownloadState {
    Impl* impl;
    // A label and not a View, because the web view may be closed while the download runs.
    std::string label;
    std::string url;
    bool failed = false;
  };

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitWebView* webview = webkit_download_get_web_view(download);
    View* view = webview != nullptr ? self->find_by_webview(webview) : nullptr;
    if (view == nullptr || !view->handlers.download) {
      webkit_download_cancel(download);
      return;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    auto* state = new DownloadState{self, view->label, uri != nullptr ? uri : ""};
    // The download owns the state and frees it when it is finalised, so the three handlers below
    // can use the plain pointer.
    g_object_set_data_full(G_OBJECT(download), "quorvel", state, [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(&Impl::on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(&Impl::on_download_finished), state);
  }

  // WebKit emits finished after failed as well, so the failure is noted here and reported once in
  // on_download_finished.
  static void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    View* view = state->impl->find(state->label);
    if (view == nullptr || !view->handlers.download) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // The event starts with WebKit's suggested name, such as report.pdf. That is no absolute path,
    // so a handler that accepts without setting a full destination gets the download cancelled
    // below.
    DownloadEvent event{DownloadEvent::Kind::Requested, state->url, suggested != nullptr ? suggested : "", false};
    const auto handler = view->handlers.download;
    if (!handler(state->label, event) || !event.destination.is_absolute()) {
      webkit_download_cancel(download);
      return TRUE;
    }
    GCharPtr file_uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
    if (!file_uri) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // The handler may have reserved the name by creating the file: writing into it is ours to do.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, file_uri.get());
    return TRUE;
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    const char* destination = webkit_download_get_destination(download);
    // A download cancelled before it had a destination has none here, and g_filename_from_uri must
    // not be given null.
    GCharPtr path(destination != nullptr ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr);
    const bool success = destination != nullptr && !state->failed;
    // A failed or cancelled download leaves nothing under its name, the reservation included.
    if (!success && path) (void)::unlink(path.get());
    // The file is removed before this lookup, so the cleanup happens even when the web view is
    // gone.
    View* view = state->impl->find(state->label);
    if (view == nullptr || !view->handlers.download) return;
    DownloadEvent event{DownloadEvent::Kind::Finished, state->url, path ? path.get() : "", success};
    const auto handler = view->handlers.download;
    (void)handler(state->label, event);
  }

  // ---- notifications and tray --------------------------------------------------------------

  struct NotificationData {
    Impl* impl;
    Notification notification;
  };

  static void on_notification_action(NotifyNotification*, char* action, gpointer data) {
    auto* note = static_cast<NotificationData*>(data);
    // Desktop notifications call a click on the body "default"; the application knows it as
    // kTapAction. Other ids pass unchanged.
    const std::string action_id = std::string_view(action) == "default" ? std::string(kTapAction) : action;
    note->impl->shell->emit_notification_action(NotificationAction{action_id, note->notification});
  }

  GtkWidget* build_menu(Tray& tray) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& entry : tray.options.menu) {
      GtkWidget* item = nullptr;
      if (entry.kind == MenuEntry::Kind::Separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        // The item owns a copy of the id, so replacing the tray's menu entries does not leave it
        // with a dangling pointer.
        g_object_set_data_full(G_OBJECT(item), "quorvel-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_menu_item), &tray);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvel-id"));
    if (id == nullptr || !tray->options.on_menu_event) return;
    const auto handler = tray->options.on_menu_event;
    handler(id);
  }
};

GtkShell::GtkShell(std::vector<std::string> launch_args) : impl_(std::make_unique<Impl>()) {
  impl_->shell = this;
  impl_->launch_args = std::move(launch_args);
}

GtkShell::~GtkShell() {
  for (auto& [id, note] : impl_->notifications) g_object_unref(note);
  impl_->views.clear();
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

// This also initialises GTK, so do_build calls it before other GTK code.
bool GtkShell::display_available() { return gtk_init_check(nullptr, nullptr) != 0; }

Result<void> GtkShell::do_build() {
  if (!display_available()) return shell_error("no display is available");
  // The instance check comes before links, notifications and the web context, so a launch that is
  // handed over has set up none of them.
  if (facility_registered(Facility::SingleInstance)) {
    auto socket = SingleInstance::default_socket_path(context().package.identifier);
    if (!socket) return std::unexpected(socket.error());
    GCharPtr cwd(g_get_current_dir());
    auto instance = SingleInstance::acquire(*socket, impl_->launch_args, cwd.get(),
                                            [this](std::vector<std::string> argv, std::string dir) {
                                              emit_second_instance(std::move(argv), std::move(dir));
                                            });
    if (!instance) return std::unexpected(instance.error());
    // Another instance took this launch over.
    if (!*instance) std::exit(0);
    impl_->single_instance = std::move(*instance);
  }
  set_launch_links(links_in_args(impl_->launch_args));
  // A failure here does not fail the build; the notification methods return an error while
  // notify_ready is false.
  if (facility_registered(Facility::Notifications)) impl_->notify_ready = notify_init(context().package.product_name.c_str()) != 0;
  impl_->web_context = webkit_web_context_get_default();
  for (const auto& [scheme, handler] : config().uri_schemes) {
    webkit_web_context_register_uri_scheme(impl_->web_context, scheme.c_str(), &Impl::on_scheme_request, impl_.get(),
                                           nullptr);
  }
  g_signal_connect(impl_->web_context, "download-started", G_CALLBACK(&Impl::on_download_started), impl_.get());
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  return {};
}

// The setup runs as a task because g_main_loop_quit has an effect only on a loop that is already
// running: a setup that failed before g_main_loop_run could not stop it. Returns 1 when the setup
// failed and 0 otherwise.
int GtkShell::do_run() {
  bool setup_ok = true;
  (void)impl_->post([this, &setup_ok] {
    if (!run_setup()) {
      setup_ok = false;
      g_main_loop_quit(impl_->loop);
    }
  });
  g_main_loop_run(impl_->loop);
  // From here on post returns false. Tasks still waiting are destroyed, which also ends the use of
  // setup_ok by reference if the setup task did not run.
  impl_->close_queue();
  impl_->single_instance.reset();
  return setup_ok ? 0 : 1;
}

void GtkShell::do_quit() { g_main_loop_quit(impl_->loop); }

bool GtkShell::post_to_loop(std::function<void()> task) { return impl_->post(std::move(task)); }

Result<void> GtkShell::do_create_window(WindowOptions options) {
  if (impl_->views.contains(options.label)) return shell_error("a web view with this label already exists");
  auto view = std::make_unique<Impl::View>();
  view->label = options.label;
  view->window_label = options.label;
  view->handlers = std::move(options.handlers);
  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(options.inner_size.width),
                              static_cast<gint>(options.inner_size.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(options.min_inner_size.width);
  hints.min_height = static_cast<gint>(options.min_inner_size.height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  const Icon& icon = context().default_icon;
  // The pixel data must match the size exactly, since GdkPixbuf reads width * 4 bytes per row
  // unchecked: 32 by 32 pixels need 4096 bytes. The product is formed in size_t so that large
  // sizes do not wrap at 32 bits.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // The pixbuf borrows the pixels and is given no function to free them, so the context's icon
    // must stay unchanged for as long as a window uses it.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  view->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(view->window), view->overlay);
  view->webview = impl_->make_webview(options.label);
  gtk_container_add(GTK_CONTAINER(view->overlay), GTK_WIDGET(view->webview));
  g_signal_connect(view->window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
  g_signal_connect(view->window, "focus-in-event", G_CALLBACK(&Impl::on_focus), impl_.get());
  g_signal_connect(view->window, "focus-out-event", G_CALLBACK(&Impl::on_focus), impl_.get());
  g_signal_connect(view->window, "window-state-event", G_CALLBACK(&Impl::on_window_state), impl_.get());
  WebKitWebView* webview = view->webview;
  GtkWidget* widget = view->window;
  // The entry must be in the map before the page loads, because the load's signals look the web
  // view up there.
  impl_->views[options.label] = std::move(view);
  if (options.visible) gtk_widget_show_all(widget);
  webkit_web_view_load_uri(webview, options.url.c_str());
  return {};
}

Result<void> GtkShell::do_add_child_webview(const std::string& window_label, ChildWebViewOptions options) {
  Impl::View* window = impl_->find(window_label);
  // A child's label is refused as well, since a child has no overlay to hold another web view.
  if (window == nullptr || window->is_child) return shell_error("no window with this label");
  if (impl_->views.contains(options.label)) return shell_error("a web view with this label already exists");
  auto view = std::make_unique<Impl::View>();
  view->label = options.label;
  view->window_label = window_label;
  view->is_child = true;
  view->handlers = std::move(options.handlers);
  view->webview = impl_->make_webview(options.label);
  GtkWidget* widget = GTK_WIDGET(view->webview);
  // With the child aligned to the top start corner, its margins act as the position and its size
  // request as the size, which is how do_set_bounds places it.
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), widget);
  WebKitWebView* webview = view->webview;
  // do_set_bounds finds the child by label, so the entry goes in first.
  impl_->views[options.label] = std::move(view);
  (void)do_set_bounds(options.label, options.position, options.size);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(webview, options.url.c_str());
  return {};
}

bool GtkShell::do_has_webview(const std::string& label) { return impl_->find(label) != nullptr; }

Result<void> GtkShell::do_navigate(const std::string& label, const std::string& url) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  // The load runs on after this returns; success here means it was asked for, not that the page
  // arrived.
  webkit_web_view_load_uri(view->webview, url.c_str());
  return {};
}

Result<std::string> GtkShell::do_url(const std::string& label) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  const char* uri = webkit_web_view_get_uri(view->webview);
  if (uri == nullptr) return shell_error("the web view has no page yet");
  return std::string(uri);
}

Result<void> GtkShell::do_eval(const std::string& label, const std::string& script) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  // Runs in the page's own script world, where the bridge is defined. No callback is given, so a
  // script's error or result is not seen here.
  webkit_web_view_evaluate_javascript(view->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<void> GtkShell::do_reload(const std::string& label) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  webkit_web_view_reload(view->webview);
  return {};
}

// Closes without a CloseRequested event: gtk_widget_destroy does not raise delete-event, so
// on_delete does not run.
Result<void> GtkShell::do_close_webview(const std::string& label) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  if (view->is_child) {
    // The widget pointer is copied first because erase frees the View. The entry goes before the
    // widget so that signals raised by the destruction find no view.
    GtkWidget* widget = GTK_WIDGET(view->webview);
    impl_->views.erase(label);
    gtk_widget_destroy(widget);
  } else {
    GtkWidget* window = view->window;
    impl_->forget_window(label);
    gtk_widget_destroy(window);
  }
  return {};
}

Result<void> GtkShell::do_window_op(const std::string& label, WindowOp op) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  // A child web view can be shown and hidden; the other operations do nothing to it and still
  // succeed.
  if (view->is_child) {
    if (op == WindowOp::Show) gtk_widget_show(GTK_WIDGET(view->webview));
    if (op == WindowOp::Hide) gtk_widget_hide(GTK_WIDGET(view->webview));
    return {};
  }
  GtkWindow* window = GTK_WINDOW(view->window);
  switch (op) {
    // show_all rather than show: a window created with visible unset has an overlay and a web view
    // that were not shown either.
    case WindowOp::Show: gtk_widget_show_all(view->window); break;
    case WindowOp::Hide: gtk_widget_hide(view->window); break;
    case WindowOp::Unminimize: gtk_window_deiconify(window); break;
    case WindowOp::Focus: gtk_window_present(window); break;
    case WindowOp::Maximize: gtk_window_maximize(window); break;
    case WindowOp::Unmaximize: gtk_window_unmaximize(window); break;
    case WindowOp::StartDragging: {
      // No button event is at hand, so the drag starts from the pointer's present position and
      // assumes the primary button, number 1.
      GdkDisplay* display = gtk_widget_get_display(view->window);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  return {};
}

Result<void> GtkShell::do_set_bounds(const std::string& label, std::optional<Position> position,
                                     std::optional<Size> size) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr) return shell_error("no web view with this label");
  if (view->is_child) {
    GtkWidget* widget = GTK_WIDGET(view->webview);
    if (position) {
      gtk_widget_set_margin_start(widget, position->x);
      gtk_widget_set_margin_top(widget, position->y);
    }
    if (size) gtk_widget_set_size_request(widget, static_cast<gint>(size->width), static_cast<gint>(size->height));
    return {};
  }
  GtkWindow* window = GTK_WINDOW(view->window);
  if (position) gtk_window_move(window, position->x, position->y);
  if (size) gtk_window_resize(window, static_cast<gint>(size->width), static_cast<gint>(size->height));
  return {};
}

Result<bool> GtkShell::do_query(const std::string& label, WindowQuery query) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr || view->is_child) return shell_error("no window with this label");
  // Reads what on_window_state last stored, so right after a maximize call it can still say false.
  return query == WindowQuery::Maximized ? view->maximized : view->fullscreen;
}

Result<void> GtkShell::do_set_title_bar_style(const std::string& label, TitleBarStyle style) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr || view->is_child) return shell_error("no window with this label");
  // GTK keeps the system title bar either way; the style is kept for what the page asks.
  view->title_bar = style;
  return {};
}

void GtkShell::do_message_dialog(MessageDialog dialog, DialogCallback callback) {
  Impl::View* parent = impl_->find(dialog.parent_label);
  const GtkMessageType type = dialog.kind == DialogKind::Info    ? GTK_MESSAGE_INFO
                              : dialog.kind == DialogKind::Error ? GTK_MESSAGE_ERROR
                                                                 : GTK_MESSAGE_WARNING;
  // The texts go through "%s" so that a percent sign in them is not read as a format. A parent
  // label that is unknown or belongs to a child web view gives a dialog without a parent.
  GtkWidget* widget = gtk_message_dialog_new(parent != nullptr && !parent->is_child ? GTK_WINDOW(parent->window) : nullptr,
                                             GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  auto* buttons = new std::vector<std::string>(dialog.buttons);
  // Button indices serve as response ids: with Yes and No, a click on No answers 1 and comes back
  // as the text No. GTK's own responses are negative, so closing the dialog gives kDialogClosed.
  for (std::size_t i = 0; i < buttons->size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), (*buttons)[i].c_str(), static_cast<gint>(i));
  }
  struct Pending {
    std::vector<std::string>* buttons;
    DialogCallback callback;
  };
  auto* pending = new Pending{buttons, std::move(callback)};
  g_signal_connect(widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     const std::string answer = response >= 0 && static_cast<std::size_t>(response) < p->buttons->size()
                                                    ? (*p->buttons)[static_cast<std::size_t>(response)]
                                                    : std::string(kDialogClosed);
                     // The callback runs last, after the pending data and the dialog are gone, so
                     // it may open another dialog or close the parent window.
                     auto call = std::move(p->callback);
                     delete p->buttons;
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(self));
                     if (call) call(answer);
                   }),
                   pending);
  gtk_widget_show_all(widget);
}

void GtkShell::do_pick_folder(FolderPicker picker, FolderCallback callback) {
  Impl::View* parent = impl_->find(picker.parent_label);
  // A native chooser is no widget that a container owns, so the reference made here is kept until
  // the response handler drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      picker.title.c_str(), parent != nullptr && !parent->is_child ? GTK_WINDOW(parent->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  auto* pending = new FolderCallback(std::move(callback));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                     auto* call = static_cast<FolderCallback*>(data);
                     std::optional<std::filesystem::path> folder;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)));
                       // A choice without a local absolute path counts as no choice, the same as
                       // cancelling.
                       if (path && path.get()[0] == '/') folder = std::filesystem::path(path.get());
                     }
                     auto callback_now = std::move(*call);
                     delete call;
                     g_object_unref(self);
                     if (callback_now) callback_now(folder);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<void> GtkShell::do_reveal_item(const std::filesystem::path& path) {
  // Fails for a relative path, which has no file URI.
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return shell_error("the item could not be shown");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    const char* uris[] = {uri.get(), nullptr};
    // ShowItems takes a list of URIs and a startup id, left empty here. The call waits for the
    // reply for at most two seconds, and the main loop stands still meanwhile. When it fails, or
    // there is no session bus, the code below runs instead.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager on the bus: open the containing folder instead.
  GCharPtr folder_uri(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
  GError* error = nullptr;
  if (!folder_uri || g_app_info_launch_default_for_uri(folder_uri.get(), nullptr, &error) == 0) {
    if (error != nullptr) g_error_free(error);
    return shell_error("the item could not be shown");
  }
  return {};
}

Result<void> GtkShell::do_register_action_types(std::vector<NotificationActionType> types) {
  if (!impl_->notify_ready) return shell_error("notifications are unavailable");
  // Types add up over calls. Two with the same id both stay, and do_show_notification then adds
  // the actions of both.
  for (auto& type : types) impl_->action_types.push_back(std::move(type));
  return {};
}

Result<void> GtkShell::do_show_notification(Notification notification) {
  if (!impl_->notify_ready) return shell_error("notifications are unavailable");
  NotifyNotification* note = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
  // The notification owns this data and frees it when its last reference goes. The actions are
  // therefore given no free function of their own, as that would delete it again.
  auto* data = new Impl::NotificationData{impl_.get(), notification};
  g_object_set_data_full(G_OBJECT(note), "quorvel", data, [](gpointer p) { delete static_cast<Impl::NotificationData*>(p); });
  notify_notification_add_action(note, "default", "Open", &Impl::on_notification_action, data, nullptr);
  if (notification.action_type) {
    for (const auto& type : impl_->action_types) {
      if (type.id != *notification.action_type) continue;
      for (const auto& action : type.actions) {
        notify_notification_add_action(note, action.id.c_str(), action.title.c_str(), &Impl::on_notification_action,
                                       data, nullptr);
      }
    }
  }
  GError* error = nullptr;
  // The actions must be added before this, as show sends them to the server. On failure the unref
  // frees data too, and an earlier notification with the same id stays.
  if (notify_notification_show(note, &error) == 0) {
    if (error != nullptr) g_error_free(error);
    g_object_unref(note);
    return shell_error("the notification could not be shown");
  }
  // The server numbers notifications itself; ours are kept by the application's id.
  if (const auto old = impl_->notifications.find(notification.id); old != impl_->notifications.end()) {
    (void)notify_notification_close(old->second, nullptr);
    g_object_unref(old->second);
  }
  // The reference is kept so that on_notification_action can still be called after this returns.
  impl_->notifications[notification.id] = note;
  return {};
}

Result<void> GtkShell::do_open_url(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) == 0) {
    if (error != nullptr) g_error_free(error);
    return shell_error("the URL could not be opened");
  }
  return {};
}

Result<void> GtkShell::do_create_tray(TrayOptions options) {
  if (impl_->trays.contains(options.id)) return shell_error("a tray with this id already exists");
  auto tray = std::make_unique<Impl::Tray>();
  // Moved in first, because build_menu reads the entries from the tray and gives its address to
  // the menu signals. The address is the heap object's and survives the move into the map.
  tray->options = std::move(options);
  // The indicator shows a menu only: it cannot report clicks on its icon.
  tray->indicator = app_indicator_new(tray->options.id.c_str(), "application-x-executable",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator == nullptr) return shell_error("the tray could not be made");
  app_indicator_set_title(tray->indicator, tray->options.tooltip.c_str());
  tray->menu = impl_->build_menu(*tray);
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  // An indicator starts passive, which hides it.
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->trays[tray->options.id] = std::move(tray);
  return {};
}

Result<void> GtkShell::do_set_tray_menu(const std::string& tray_id, Menu menu) {
  const auto found = impl_->trays.find(tray_id);
  if (found == impl_->trays.end()) return shell_error("no tray with this id");
  Impl::Tray& tray = *found->second;
  tray.options.menu = std::move(menu);
  // The new menu is built from the stored entries, so those are replaced first. The indicator
  // takes a reference to the new menu and drops its old one.
  tray.menu = impl_->build_menu(tray);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  return {};
}

// Writes the message as a call on the bridge. A Resolve with id 7 and payload {"a":1} becomes
// window.__QUORVEL__.__answer(7,true,{"a":1}); both rejections pass false, and a channel message
// calls __message with the channel's id. A message for a closed web view is dropped.
void GtkShell::do_deliver(const std::string& webview_label, PageMessage message) {
  Impl::View* view = impl_->find(webview_label);
  if (view == nullptr) return;
  std::string payload;
  if (message.kind == PageMessage::Kind::RejectText) {
    // Plain text need not be JSON, so it is turned into a JSON string; the quoting also keeps it
    // from ending the script early.
    payload = quote_json(message.payload);
  } else {
    // Only well-formed JSON is placed into the page's script.
    const auto parsed = nlohmann::json::parse(message.payload, nullptr, false);
    if (parsed.is_discarded()) return;
    payload = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::string id = std::to_string(message.id);
  std::string script;
  switch (message.kind) {
    case PageMessage::Kind::Resolve: script = "window.__QUORVEL__.__answer(" + id + ",true," + payload + ")"; break;
    case PageMessage::Kind::RejectJson:
    case PageMessage::Kind::RejectText: script = "window.__QUORVEL__.__answer(" + id + ",false," + payload + ")"; break;
    case PageMessage::Kind::Channel: script = "window.__QUORVEL__.__message(" + id + "," + payload + ")"; break;
  }
  (void)do_eval(webview_label, script);
}

std::map<std::string, Shell::Geometry> GtkShell::do_window_geometries() {
  std::map<std::string, Geometry> out;
  for (const auto& [label, view] : impl_->views) {
    if (view->is_child) continue;
    gint width = 0;
    gint height = 0;
    gint x = 0;
    gint y = 0;
    gtk_window_get_size(GTK_WINDOW(view->window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(view->window), &x, &y);
    // A negative size would turn into a huge unsigned one, so it is raised to 0 first. The
    // maximized state comes from on_window_state.
    out[label] = Geometry{Size{static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))},
                          Position{x, y}, view->maximized};
  }
  return out;
}

void GtkShell::do_apply_geometry(const std::string& label, const Geometry& geometry, std::uint32_t flags) {
  Impl::View* view = impl_->find(label);
  if (view == nullptr || view->is_child) return;
  GtkWindow* window = GTK_WINDOW(view->window);
  // Each flag bit applies its own part. Size and position go before maximizing, so that the window
  // has them to return to when it is unmaximized. A saved state that is not maximized does not
  // unmaximize the window.
  if ((flags & kStateSize) != 0) {
    gtk_window_resize(window, static_cast<gint>(geometry.size.width), static_cast<gint>(geometry.size.height));
  }
  if ((flags & kStatePosition) != 0) gtk_window_move(window, geometry.position.x, geometry.position.y);
  if ((flags & kStateMaximized) != 0 && geometry.maximized) gtk_window_maximize(window);
}

}  // namespace quorvel::platform::shell
