/*
 * Builds and serves the local pages shown when the chat site cannot be reached or an update is
 * required. serve_offline_request chooses the path: a retry probes the chat origin and yields a
 * redirect or the offline page, while update-required mode yields a page drawn from the current
 * update state. Planning is kept apart from rendering: plan_offline_response and
 * make_update_page_model produce plain values, the render functions turn them into HTML, and
 * build_html_response adds the headers. The mode flag, the update state and the check signals live
 * in the AppCore shared by the requests.
 */
#include "app/offline.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/update.hpp"
#include "app/update_rules.hpp"
#include "base/async/time.hpp"
#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace http = base::http;
namespace shell = platform::shell;

// The pulsing bar is 35% of the track wide and translateX counts in the bar's own width. It
// therefore starts just outside the left edge at -100% and ends past the right one: 290% of 35% is
// 101.5% of the track. Changing the width means changing the end point too.
constexpr std::string_view kStyle = R"(<style>
:root { color-scheme: light dark; --bg: #f6f6f4; --fg: #1d1d1b; --muted: #5f5f5a; --accent: #2f5bd3; --track: #dcdcd6; }
@media (prefers-color-scheme: dark) { :root { --bg: #1b1b1a; --fg: #ececea; --muted: #a3a39d; --accent: #7d9cf0; --track: #3a3a37; } }
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; background: var(--bg); color: var(--fg); font: 15px/1.5 system-ui, sans-serif; }
main { max-width: 440px; padding: 32px; text-align: center; }
h1 { font-size: 22px; font-weight: 600; margin: 0 0 12px; }
p { margin: 0 0 16px; color: var(--muted); }
.status { color: var(--fg); }
.track { position: relative; height: 6px; margin: 0 0 20px; overflow: hidden; border-radius: 3px; background: var(--track); }
.bar { height: 100%; border-radius: 3px; background: var(--accent); }
.bar-pulse { width: 35%; animation: slide 1.4s ease-in-out infinite; }
@keyframes slide { from { transform: translateX(-100%); } to { transform: translateX(290%); } }
@media (prefers-reduced-motion: reduce) { .bar-pulse { animation: none; } }
.actions { display: flex; gap: 12px; justify-content: center; flex-wrap: wrap; }
.btn { display: inline-block; padding: 8px 18px; border-radius: 8px; text-decoration: none; font-weight: 500; }
.primary { background: var(--accent); color: #fff; }
.secondary { border: 1px solid var(--track); color: var(--fg); }
</style>)";

std::string page_head(std::string_view title) {
  return "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         std::string(title) + "</title>\n" + std::string(kStyle) + "\n</head>\n";
}

std::string update_template() {
  return page_head("Нужно обновить приложение") +
         "<body>\n<main>\n<h1>Нужно обновить приложение</h1>\n<p>__SUBTITLE__</p>\n<p class=\"status\">__STATUS__</p>\n"
         "__PROGRESS__\n<div class=\"actions\">__ACTIONS__</div>\n</main>\n</body>\n</html>\n";
}

std::string offline_template() {
  return page_head("Нет соединения") + "<body>\n<main>\n<h1>Нет соединения</h1>\n<p>Не удалось открыть " +
         std::string(base::build::kChatHost) +
         ". Проверьте подключение к интернету и повторите попытку.</p>\n"
         "<div class=\"actions\"><a class=\"btn primary\" href=\"__RETRY_HREF__\">Повторить</a></div>\n"
         "</main>\n</body>\n</html>\n";
}

// The search resumes behind the inserted value, so a value that contains its own placeholder
// cannot make the loop run forever.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string bar(std::uint64_t percent) {
  return "<div class=\"track\"><div class=\"bar\" style=\"width: " + std::to_string(percent) + "%\"></div></div>";
}
constexpr std::string_view kPulseBar = "<div class=\"track\"><div class=\"bar bar-pulse\"></div></div>";
std::string link(std::string_view classes, std::string_view href, std::string_view text) {
  return "<a class=\"btn " + std::string(classes) + "\" href=\"" + std::string(href) + "\">" + std::string(text) + "</a>";
}
constexpr std::string_view kRetryHref = "/update-required/retry";

// The total must not be zero; render_update_page checks that before calling. The product is capped
// at the largest value instead of wrapping, and the result is rounded down and held to 100: 1 of 3
// gives 33, and 150 of 100 gives 100.
std::uint64_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
  return std::min<std::uint64_t>(scaled / total, 100);
}

// The request's path and query, "/" when it has none.
std::string path_and_query(std::string_view uri) {
  auto url = base::Url::parse(uri);
  // "/" is not a retry path, so outside update-required mode an unparsable URI ends at the offline
  // page without a probe.
  if (!url) return "/";
  std::string text(url->pathname());
  if (url->query()) text += "?" + *url->query();
  return text.empty() ? "/" : text;
}

bool in_update_required_mode(const AppCore& core) { return core.update_required->load(std::memory_order_acquire); }

shell::UriResponse update_page_response(AppCore& core) {
  return build_html_response(render_update_page(make_update_page_model(core)));
}

// The text and origin are only borrowed while the probe is suspended. The caller must await this
// at once and keep both alive, as serve_offline_request does by holding them in its own frame.
asio::awaitable<shell::UriResponse> probed_plan(std::string_view text, const std::string& origin, const AppCore& core) {
  const bool reachable = co_await probe_chat_origin(origin, core.network.overrides);
  co_return build_html_response(render_offline_or_redirect(plan_offline_response(text, reachable, origin)));
}

// The result is dropped on purpose: whether the check finished or the time ran out, the caller
// goes on and reads the mode flag.
asio::awaitable<void> wait_for_first_check(const AppCore& core) {
  auto finished = core.check_finished.subscribe();
  (void)co_await base::async::with_timeout(kFirstCheckWait, finished.wait_for([](bool done) { return done; }));
}

}  // namespace

// Without a '?' find gives npos, and substr then returns the whole text.
std::string_view strip_offline_path(std::string_view text) { return text.substr(0, text.find('?')); }

bool is_update_retry_path(std::string_view text) {
  const std::string_view path = strip_offline_path(text);
  return path == "update-required/retry" || path == "/update-required/retry";
}

// Splits "/retry/c/1?x=2" into the path "/c/1" and the query "x=2"; a bare "retry" gives the path
// "/". A trailing '?' gives a query that is present but empty, which is different from none. Text
// over the limit gives no target.
std::optional<OfflineTarget> split_offline_path(std::string_view text) {
  if (text.size() > kOfflinePathLimit) return std::nullopt;
  const std::size_t mark = text.find('?');
  std::string_view path = text.substr(0, mark);
  std::optional<std::string> query;
  if (mark != std::string_view::npos) query.emplace(text.substr(mark + 1));
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with("retry")) return std::nullopt;
  path.remove_prefix(5);
  // Only the end or a slash may follow "retry"; otherwise "/retrying" would be taken for a retry
  // of "ing".
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;
  return OfflineTarget{path.empty() ? "/" : std::string(path), std::move(query)};
}

OfflinePlan plan_offline_response(std::string_view text, bool reachable, std::string_view chat_origin) {
  const auto split = split_offline_path(text);
  auto origin = base::Url::parse(chat_origin);
  // A path that is no retry, or an origin that does not parse, gives the offline page with a plain
  // retry link even if the site is reachable.
  if (!split || !origin) return OfflinePagePlan{"/retry"};
  base::Url target = std::move(*origin);
  // Set as the path, not resolved against the origin: "//evil.example/x" stays a path here.
  target.set_pathname(split->path);
  target.set_query(split->query ? std::optional<std::string_view>(*split->query) : std::nullopt);
  if (reachable) return RedirectPlan{target.href()};
  // The link puts "/retry" back in front of the target, so a click returns through
  // split_offline_path to the same place: "/c/1?x=2" becomes "/retry/c/1?x=2". The root path is
  // left out, giving just "/retry".
  std::string link = "/retry";
  if (target.pathname() != "/") link += target.pathname();
  if (target.query()) link += "?" + *target.query();
  return OfflinePagePlan{std::move(link)};
}

// The redirect is a page with a zero-second refresh and not an HTTP redirect, because
// build_html_response answers every request with status 200.
std::string render_offline_or_redirect(const OfflinePlan& plan) {
  if (const auto* redirect = std::get_if<RedirectPlan>(&plan)) {
    return "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" +
           escape_html(redirect->url) + "\">\n<title>" + std::string(base::build::kChatHost) +
           "</title>\n</head>\n<body></body>\n</html>\n";
  }
  std::string page = offline_template();
  replace_all(page, "__RETRY_HREF__", escape_html(std::get<OfflinePagePlan>(plan).retry_link));
  return page;
}

UpdatePage make_update_page_model(AppCore& core) {
  const UpdateState state = read_update_state(core);
  UpdatePage page;
  page.running_version = core.version;
  // A state that is not required still gets a page: kind 2, a check in progress, when automatic
  // updates are on, otherwise kind 6, which offers the manual download.
  if (!state.is_required()) {
    page.kind = core.auto_update ? 2 : 6;
    page.download_url = default_manual_download_url();
    return page;
  }
  page.kind = state.number();
  page.download_url = state.mode.download_url;
  page.minimum = state.mode.minimum_version;
  // In the other phases the version and sizes keep their initial values. The pages of kinds 2, 5
  // and 6 do not show them.
  if (const auto* downloading = std::get_if<update::RequiredDownloading>(&state.phase)) {
    page.version = downloading->version;
    page.total = downloading->total;
    page.downloaded = downloading->downloaded;
  } else if (const auto* installing = std::get_if<update::RequiredInstalling>(&state.phase)) {
    page.version = installing->version;
  }
  return page;
}

// Text from the model is escaped before it is joined into markup, because replace_all inserts its
// values as raw HTML. Keep that for any field added here.
std::string render_update_page(const UpdatePage& page) {
  const std::string address = escape_html(manual_download_url(page.download_url));
  const std::string version = escape_html(strip_version_prefix(page.version));
  const std::string_view minimum =
      page.minimum ? base::trim_unicode_whitespace(*page.minimum) : std::string_view();
  // A minimum made only of whitespace is empty after trimming and gets the general sentence, as a
  // missing one does.
  const std::string subtitle =
      !minimum.empty()
          ? "Ваша версия " + escape_html(base::trim_unicode_whitespace(page.running_version)) +
                " больше не поддерживается. Для продолжения работы нужна версия " + escape_html(minimum) + " или новее."
          : "Ваша версия приложения больше не поддерживается. Обновите " + std::string(kProductName) +
                ", чтобы продолжить работу.";
  const std::string download = link("secondary", address, "Скачать вручную");
  std::string status;
  std::string progress;
  std::string actions;
  switch (page.kind) {
    case 2:
      status = "Проверяем наличие обновления...";
      progress = kPulseBar;
      actions = download;
      break;
    // Installing offers no buttons: actions stays empty and its placeholder is replaced by
    // nothing.
    case 4:
      status = "Устанавливаем версию " + version + ". Приложение перезапустится автоматически.";
      progress = bar(100);
      break;
    case 5:
      status = "Не удалось установить обновление автоматически. Повторите попытку или скачайте новую версию вручную.";
      actions = download + link("primary", kRetryHref, "Повторить");
      break;
    case 6:
      status = "Автоматическое обновление недоступно в этой сборке. Скачайте новую версию вручную.";
      actions = link("secondary", kRetryHref, "Проверить снова") + link("primary", address, "Скачать обновление");
      break;
    default:  // 0, 1 and the unused 3: downloading
      // A percentage needs a known total above zero, which also guards the division in percent_of.
      // With 5 MiB of 20 MiB the line reads "25% (5.0 МБ из 20.0 МБ)"; without a total only the
      // received size and the pulsing bar are shown.
      if (page.kind == 1 && page.total && *page.total > 0) {
        const std::uint64_t percent = percent_of(page.downloaded, *page.total);
        status = "Загружаем версию " + version + ": " + std::to_string(percent) + "% (" +
                 format_download_size(page.downloaded) + " из " + format_download_size(*page.total) + ")";
        progress = bar(percent);
      } else {
        status = "Загружаем версию " + version + ": " + format_download_size(page.downloaded);
        progress = kPulseBar;
      }
      actions = download;
      break;
  }
  std::string html = update_template();
  replace_all(html, "__SUBTITLE__", subtitle);
  replace_all(html, "__STATUS__", status);
  replace_all(html, "__PROGRESS__", progress);
  replace_all(html, "__ACTIONS__", actions);
  return html;
}

// Quotes are escaped too, since results land in quoted attributes as well as in text. Working byte
// by byte leaves Cyrillic intact, because no byte of a multi-byte UTF-8 character equals one of
// these ASCII characters. Text must pass through only once, or "&amp;" turns into "&amp;amp;".
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Sizes below 1 MiB are rounded up to whole units, so 1 byte shows as 1 and one byte short of a
// MiB as 1024. Larger sizes are cut to one decimal: 1572864 bytes give "1.5 МБ".
std::string format_download_size(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes < kMiB) return std::to_string((bytes + 1023) / 1024) + " КБ";
  return std::to_string(bytes / kMiB) + "." + std::to_string((bytes % kMiB) * 10 / kMiB) + " МБ";
}

// The pages depend on the state at the moment of the request, so no-store keeps an older copy from
// being shown for the same address.
shell::UriResponse build_html_response(std::string html) {
  return shell::UriResponse{200,
                            {{"Content-Type", "text/html; charset=utf-8"},
                             {"Content-Security-Policy", std::string(kOfflineContentSecurityPolicy)},
                             {"Cache-Control", "no-store"}},
                            std::move(html)};
}

asio::awaitable<bool> probe_chat_origin(std::string chat_origin, http::NetworkOverrides network) {
  http::ClientOptions options;
  options.timeout = kFirstCheckWait;
  options.network = std::move(network);
  auto client = http::HttpClient::create(std::move(options));
  if (!client) co_return false;
  auto response = co_await http::http_request_to_url(*client, http::Method::Head, chat_origin + "/").send();
  // The status is not looked at: having a response is enough to count as reachable. A client that
  // cannot be created counts as unreachable.
  co_return response.has_value();
}

// The parameters are taken by value because the coroutine runs on after the scheme handler has
// returned. Each path through it responds exactly once.
asio::awaitable<void> serve_offline_request(shell::UriRequest request, shell::UriResponder responder,
                                            std::string chat_origin, std::shared_ptr<AppCore> core) {
  const std::string text = path_and_query(request.uri);
  if (is_update_retry_path(text)) {
    if (in_update_required_mode(*core)) {
      // The event is applied before the page is built, so the reply is drawn from the state that
      // follows it. The check is signalled even when automatic updates are off.
      if (core->auto_update) (void)apply_update_event(*core, update_event::CheckStarted{});
      core->check_now.notify_one();
      responder.respond(update_page_response(*core));
    } else {
      // The mode is off by now, so the button leads back to the chat: "/retry" stands for the root
      // of the origin.
      responder.respond(co_await probed_plan("/retry", chat_origin, *core));
    }
    co_return;
  }
  const bool retry = split_offline_path(text).has_value();
  // The flag is read after this wait, so a mode switched on in the meantime shows the update page
  // instead of a redirect. Other paths do not wait.
  if (retry) co_await wait_for_first_check(*core);
  if (in_update_required_mode(*core)) {
    responder.respond(update_page_response(*core));
    co_return;
  }
  const std::string_view path = strip_offline_path(text);
  if (path == "update-required" || path == "/update-required") {
    responder.respond(co_await probed_plan("/retry", chat_origin, *core));
  } else if (!retry) {
    // No probe is needed: the text has no retry target, so the plan is the offline page with the
    // plain link whatever the reachability.
    responder.respond(build_html_response(render_offline_or_redirect(plan_offline_response(text, false, chat_origin))));
  } else {
    responder.respond(co_await probed_plan(text, chat_origin, *core));
  }
}

// The handler only starts a coroutine and returns, so a slow probe does not hold up its caller. It
// may run many times, so the origin and core are copied into each coroutine while the request and
// responder are moved.
shell::UriSchemeHandler handle_offline_request_closure(std::shared_ptr<AppCore> core, std::string chat_origin,
                                                       std::shared_ptr<base::async::Runtime> runtime) {
  return [core = std::move(core), origin = std::move(chat_origin), runtime = std::move(runtime)](
             shell::UriRequest request, shell::UriResponder responder) {
    (void)runtime->spawn(serve_offline_request(std::move(request), std::move(responder), origin, core));
  };
}

void show_update_required_page(AppCore& core, shell::Shell& app) {
  // Each showing gets its own number and so an address different from the last one. Relaxed order
  // is enough, as only the uniqueness of the number matters; decide_navigation compares the path
  // alone, so the query does not affect whether the page may load.
  const std::uint64_t showing = core.update_page_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string url = std::string(kOfflineScheme) + "://localhost/update-required?s=" + std::to_string(showing);
  // Posted: the caller never waits for the main loop; a missing window is ignored.
  (void)app.post([&app, url = std::move(url)] { (void)app.navigate(std::string(kMainWindow), url); });
}

}  // namespace quorvel::app
