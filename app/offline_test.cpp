/*
 * Tests the offline pages from the inside out: first the splitting and planning of paths as plain
 * functions, then the rendered HTML as exact text, then the update page's model against a run of
 * update events. Last come whole requests, served on a runtime while a loopback server plays the
 * chat origin. The requests that server records show whether a probe was sent. Two things in the
 * AppCore steer those answers, the finished first check and the update state, so each request test
 * sets or withholds them on purpose.
 */
#include "app/offline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/shell.hpp"
#include "app/test_support.hpp"
#include "app/update.hpp"
#include "base/async/time.hpp"
#include "base/build_settings.hpp"
#include "base/http/test_server.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;
using base::http::testing::TestServer;
using namespace std::chrono_literals;
namespace ev = update_event;

const std::string kHost(base::build::kChatHost);
// Carries no trailing slash, so each expected address below adds a path that begins with "/".
const std::string kOrigin = "https://" + kHost;

// An absent query and an empty one differ: "/retry" gives no query, "/retry?" gives "". Only the
// first "?" splits, so "/retry/a?b?c" has the query "b?c".
TEST(OfflinePaths, SplitReadsOnlyRetryPaths) {
  struct Case {
    std::string text;
    std::optional<OfflineTarget> target;
  };
  // The two long cases sit on either side of kOfflinePathLimit: "/retry/" has 7 characters, so
  // 2041 more make 2048 and pass, while 2042 make 2049 and are refused. Matching is
  // case-sensitive, and only "/" or "?" may follow "retry", which is why "/retryx" and "/retry\x"
  // give nothing.
  const std::vector<Case> cases = {
      {"/retry", OfflineTarget{"/", std::nullopt}},
      {"retry", OfflineTarget{"/", std::nullopt}},
      {"/retry/", OfflineTarget{"/", std::nullopt}},
      {"/retry?", OfflineTarget{"/", ""}},
      {"/retry?q=1", OfflineTarget{"/", "q=1"}},
      {"retry/chat/abc?x=1", OfflineTarget{"/chat/abc", "x=1"}},
      {"/retry/a?b?c", OfflineTarget{"/a", "b?c"}},
      {"/retry//evil.example/x", OfflineTarget{"//evil.example/x", std::nullopt}},
      {"/retry/" + std::string(2041, 'a'), OfflineTarget{"/" + std::string(2041, 'a'), std::nullopt}},
      {"/retry/" + std::string(2042, 'a'), std::nullopt},
      {"/retryx", std::nullopt},
      {"/retry\\x", std::nullopt},
      {"//retry", std::nullopt},
      {"/Retry", std::nullopt},
      {"/x/retry", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"?/retry", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_offline_path(c.text), c.target) << c.text;
  EXPECT_EQ(strip_offline_path("/update-required?s=3"), "/update-required");
  // The query is cut off before the comparison and one leading "/" is optional.
  for (const auto* text : {"/update-required/retry", "update-required/retry", "/update-required/retry?x"}) {
    EXPECT_TRUE(is_update_retry_path(text)) << text;
  }
  // A trailing "/" or a second leading one already makes it a different path.
  for (const auto* text : {"/update-required", "/update-required/retry/", "//update-required/retry"}) {
    EXPECT_FALSE(is_update_retry_path(text)) << text;
  }
}

// Whatever the text holds, the redirect must begin with the chat origin. The target becomes the
// path of that origin, so "//evil.example/x" and "@evil.example" stay path text and never name a
// host.
TEST(OfflinePaths, PlansStayOnTheChatOrigin) {
  struct Case {
    std::string text;
    std::string redirect;  // when reachable; empty: the plain offline page even then
    std::string link;      // when unreachable
  };
  // Dot segments, also written as "%2e", are resolved and cannot climb above the root:
  // "/../../etc/passwd" becomes "/etc/passwd". Backslashes turn into "/", and "#" is encoded as
  // "%23" so that it starts no fragment, while "%2f" and "%00" stay as written. The case with a
  // NUL passes its length, 10, because the string would otherwise end at the NUL. A bare root
  // collapses to the link "/retry".
  const std::vector<Case> cases = {
      {"/retry/chat/abc?x=1", kOrigin + "/chat/abc?x=1", "/retry/chat/abc?x=1"},
      {"/retry/", kOrigin + "/", "/retry"},
      {"/retry?q=1", kOrigin + "/?q=1", "/retry?q=1"},
      {"/retry//evil.example/x", kOrigin + "//evil.example/x", "/retry//evil.example/x"},
      {"/retry/../../etc/passwd", kOrigin + "/etc/passwd", "/retry/etc/passwd"},
      {"/retry/%2e%2e/%2E./x", kOrigin + "/x", "/retry/x"},
      {"/retry/a%2fb%00c", kOrigin + "/a%2fb%00c", "/retry/a%2fb%00c"},
      {"/retry/\\evil.example\\x", kOrigin + "//evil.example/x", "/retry//evil.example/x"},
      {std::string("/retry/a\0b", 10), kOrigin + "/a%00b", "/retry/a%00b"},
      {"/retry/x#y", kOrigin + "/x%23y", "/retry/x%23y"},
      {"/retry/s p?a=<1>&b=\"2\"", kOrigin + "/s%20p?a=%3C1%3E&b=%222%22", "/retry/s%20p?a=%3C1%3E&b=%222%22"},
      {"/retry/@evil.example", kOrigin + "/@evil.example", "/retry/@evil.example"},
      {"/elsewhere", "", "/retry"},
      {"/retry/" + std::string(2042, 'a'), "", "/retry"},
  };
  // Each text is planned twice, since the retry link must carry the same normalized target that
  // the redirect would have used.
  for (const auto& c : cases) {
    const auto reachable = plan_offline_response(c.text, true, kOrigin);
    if (c.redirect.empty()) {
      EXPECT_EQ(reachable, OfflinePlan(OfflinePagePlan{"/retry"})) << c.text;
    } else {
      EXPECT_EQ(reachable, OfflinePlan(RedirectPlan{c.redirect})) << c.text;
    }
    EXPECT_EQ(plan_offline_response(c.text, false, kOrigin), OfflinePlan(OfflinePagePlan{c.link})) << c.text;
  }
  // An origin that does not parse gives the plain retry link, even though the origin is said to be
  // reachable.
  EXPECT_EQ(plan_offline_response("/retry/x", true, "not an origin"), OfflinePlan(OfflinePagePlan{"/retry"}));
}

// The page without its style sheet, which is ours to choose.
std::string without_style(std::string html) {
  const auto start = html.find("<style>");
  const auto end = html.find("</style>\n");
  // A page without a style sheet comes back whole, so a comparison then covers all of it.
  if (start == std::string::npos || end == std::string::npos) return html;
  // The 9 is the length of "</style>" plus its line break, so the line goes without leaving a
  // blank one.
  return html.erase(start, end + 9 - start);
}

TEST(OfflinePages, RedirectAndOfflinePagesAsWritten) {
  // The address stands inside an attribute, so its "&" and quotes must arrive as entities. The
  // delay of 0 makes the page lead on at once, without a script.
  EXPECT_EQ(render_offline_or_redirect(RedirectPlan{kOrigin + "/chat?a=1&b='2'"}),
            "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"refresh\" content=\"0; url=" +
                kOrigin + "/chat?a=1&amp;b=&#39;2&#39;\">\n<title>" + kHost + "</title>\n</head>\n<body></body>\n</html>\n");
  EXPECT_EQ(without_style(render_offline_or_redirect(OfflinePagePlan{"/retry/x?a=1&b=2"})),
            "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Нет соединения</title>\n"
            "</head>\n<body>\n<main>\n<h1>Нет соединения</h1>\n<p>Не удалось открыть " +
                kHost +
                ". Проверьте подключение к интернету и повторите попытку.</p>\n"
                "<div class=\"actions\"><a class=\"btn primary\" href=\"/retry/x?a=1&amp;b=2\">Повторить</a></div>\n"
                "</main>\n</body>\n</html>\n");
  // The style sheet was cut out of the comparison above, so only its presence and its dark scheme
  // are checked here.
  const auto style = render_offline_or_redirect(OfflinePagePlan{"/retry"});
  for (const auto* required : {"prefers-color-scheme: dark", "<style>"}) {
    EXPECT_NE(style.find(required), std::string::npos) << required;
  }
  EXPECT_EQ(style.find("<script"), std::string::npos);

  const auto response = build_html_response("<p>x</p>");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<p>x</p>");
  // The headers are compared as a list, so their order counts as well as their values.
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/html; charset=utf-8"},
                {"Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                {"Cache-Control", "no-store"}}));
}

// Text outside the five escaped characters passes through unchanged, including multi-byte UTF-8
// such as the dash and the Cyrillic letter.
TEST(OfflinePages, EscapesAndSizes) {
  EXPECT_EQ(escape_html("a&b<c>d\"e'f — ж"), "a&amp;b&lt;c&gt;d&quot;e&#39;f — ж");
  // Kilobytes round up, so 1048575 bytes show as 1024 КБ, one byte short of the switch to МБ.
  // Megabytes are cut: 1.1 MiB is 1153433.6 bytes, so 1153433 still shows 1.0 and 1153434 shows
  // 1.1. The last case is the largest 64-bit value, where no step of the calculation may wrap
  // around.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 КБ"},           {1, "1 КБ"},           {1024, "1 КБ"},          {1025, "2 КБ"},
      {1048575, "1024 КБ"},  {1048576, "1.0 МБ"},   {1153433, "1.0 МБ"},     {1258291, "1.1 МБ"},
      {1153434, "1.1 МБ"},   {10485759, "9.9 МБ"},  {18446744073709551615u, "17592186044415.9 МБ"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_download_size(bytes), text) << bytes;
}

// The page between its heading and its end, where every inserted value stands.
std::string update_body(const UpdatePage& page) {
  const std::string html = render_update_page(page);
  // Starts at the heading, so the head and the style sheet stay out of the exact comparisons.
  return html.substr(html.find("<h1>"));
}

std::string body_with(std::string_view subtitle, std::string_view status, std::string_view progress,
                      std::string_view actions) {
  // The line break after the progress part is there even when that part is empty, so kinds without
  // a bar have a blank line in their markup.
  return "<h1>Нужно обновить приложение</h1>\n<p>" + std::string(subtitle) + "</p>\n<p class=\"status\">" +
         std::string(status) + "</p>\n" + std::string(progress) + "\n<div class=\"actions\">" + std::string(actions) +
         "</div>\n</main>\n</body>\n</html>\n";
}

// One page object is changed step by step, and fields set for one kind carry over to the next.
// Moving a block therefore changes what the later ones must expect: the minimum, for example,
// stays set until it is replaced by blanks before kind 5.
TEST(UpdateRequiredPage, EachKindWithItsTextsAndMarkup) {
  const std::string site = "https://" + std::string(base::build::kDownloadsHost) + "/desktop/";
  // The escaped form of the download address set below, as it must appear in the link.
  const std::string address = site + "mac/Q.dmg?a=1&amp;b=2";
  const std::string plain_subtitle =
      "Ваша версия приложения больше не поддерживается. Обновите Quorvel, чтобы продолжить работу.";
  const std::string download = "<a class=\"btn secondary\" href=\"" + address + "\">Скачать вручную</a>";
  // The bar for progress that cannot be measured; it has no width of its own in the markup.
  const std::string pulse = "<div class=\"track\"><div class=\"bar bar-pulse\"></div></div>";
  UpdatePage page;
  page.running_version = " 0.2.2 ";
  page.download_url = site + "mac/Q.dmg?a=1&b=2";

  // No minimum is known yet, so the subtitle names no versions although the running version is
  // set.
  page.kind = 2;
  EXPECT_EQ(update_body(page), body_with(plain_subtitle, "Проверяем наличие обновления...", pulse, download));

  // The blanks around this and the running version must be gone in the subtitle.
  page.minimum = " 0.3.0 ";
  const std::string versions_subtitle =
      "Ваша версия 0.2.2 больше не поддерживается. Для продолжения работы нужна версия 0.3.0 или новее.";
  page.kind = 1;
  // Shown as "0.3.1": the blank and the leading "v" are dropped.
  page.version = " v0.3.1";
  page.total = 2097152;
  page.downloaded = 1258292;  // 60.00002 %
  // 1258292 bytes is just over 1.2 MiB; one byte fewer would be cut to 1.1 МБ. The percentage is
  // cut to a whole number in both the text and the bar's width.
  EXPECT_EQ(update_body(page),
            body_with(versions_subtitle, "Загружаем версию 0.3.1: 60% (1.2 МБ из 2.0 МБ)",
                      "<div class=\"track\"><div class=\"bar\" style=\"width: 60%\"></div></div>", download));
  page.downloaded = 18446744073709551615u;  // the percentage saturates and stops at 100
  EXPECT_NE(update_body(page).find("style=\"width: 100%\""), std::string::npos);

  // Without a usable total there is no percentage, only the amount loaded and the pulsing bar. A
  // total of 0 counts as unknown, since nothing can be divided by it. 1025 bytes round up to 2 КБ.
  for (const auto& [kind, total] : std::vector<std::pair<std::uint8_t, std::optional<std::uint64_t>>>{
           {0, std::nullopt}, {1, 0}, {3, std::nullopt}}) {
    page.kind = kind;
    page.total = total;
    page.downloaded = 1025;
    // The plus sign makes the kind print as a number; a std::uint8_t would be written as a
    // character.
    EXPECT_EQ(update_body(page), body_with(versions_subtitle, "Загружаем версию 0.3.1: 2 КБ", pulse, download)) << +kind;
  }

  page.kind = 4;
  // The bar is full though the total is unset at this point, so its width comes from the kind and
  // not from the byte counts. No links are offered while the installation runs.
  EXPECT_EQ(update_body(page),
            body_with(versions_subtitle, "Устанавливаем версию 0.3.1. Приложение перезапустится автоматически.",
                      "<div class=\"track\"><div class=\"bar\" style=\"width: 100%\"></div></div>", ""));

  page.minimum = "   ";  // blanks only: the subtitle without versions
  page.kind = 5;
  // After a failure the page offers both ways on, the manual download and a retry, and draws no
  // bar.
  EXPECT_EQ(update_body(page),
            body_with(plain_subtitle,
                      "Не удалось установить обновление автоматически. Повторите попытку или скачайте новую версию вручную.",
                      "", download + "<a class=\"btn primary\" href=\"/update-required/retry\">Повторить</a>"));

  page.kind = 6;
  page.download_url = "https://elsewhere.example/desktop/x";  // not the download site: the default address
  // Here the download becomes the primary button and comes last, as this build cannot update
  // itself and a retry only checks again.
  EXPECT_EQ(update_body(page),
            body_with(plain_subtitle, "Автоматическое обновление недоступно в этой сборке. Скачайте новую версию вручную.",
                      "", "<a class=\"btn secondary\" href=\"/update-required/retry\">Проверить снова</a>"
                          "<a class=\"btn primary\" href=\"" + site + "\">Скачать обновление</a>"));

  // Inserted texts are escaped.
  page.kind = 2;
  page.running_version = "<b>";
  page.minimum = "\"9\"";
  EXPECT_NE(update_body(page).find("Ваша версия &lt;b&gt; больше не поддерживается. Для продолжения работы нужна версия "
                                   "&quot;9&quot; или новее."),
            std::string::npos);
  const std::string html = render_update_page(page);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
                               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                               "<title>Нужно обновить приложение</title>\n<style>"));
  // These are the classes the markup uses. ".bar " is searched with its trailing blank, because
  // ".bar" alone would also be found in ".bar-pulse".
  for (const auto* style : {".status", ".track", ".bar ", ".bar-pulse", "prefers-reduced-motion", ".actions", ".btn",
                            ".primary", ".secondary", "prefers-color-scheme: dark"}) {
    EXPECT_NE(html.find(style), std::string::npos) << style;
  }
}

TEST(UpdateRequiredPage, TheModelFollowsTheState) {
  auto core = make_app_core();
  // Before any event the state already has number 2, and the download address falls back to the
  // default one.
  auto model = make_update_page_model(*core);
  EXPECT_EQ(model.kind, 2);
  EXPECT_EQ(model.running_version, "0.2.2");
  EXPECT_EQ(model.download_url, "https://" + std::string(base::build::kDownloadsHost) + "/desktop/");
  EXPECT_EQ(model.minimum, std::nullopt);

  (void)apply_update_event(*core, ev::Required{"https://d/x", "0.3.0", true});
  (void)apply_update_event(*core, ev::Found{"0.3.1"});
  (void)apply_update_event(*core, ev::Progress{4096, 1024});
  model = make_update_page_model(*core);
  // The address comes through as the event gave it; replacing a foreign one with the default is
  // left to the rendering. Of the progress event's numbers, the first is the total and the second
  // the amount downloaded.
  EXPECT_EQ(model, (UpdatePage{1, "0.3.1", 4096, 1024, "0.2.2", "https://d/x", "0.3.0"}));
  (void)apply_update_event(*core, ev::Installing{"0.3.1"});
  // Installing drops the byte counts, while the address and minimum from the required event
  // remain.
  EXPECT_EQ(make_update_page_model(*core), (UpdatePage{4, "0.3.1", std::nullopt, 0, "0.2.2", "https://d/x", "0.3.0"}));
  (void)apply_update_event(*core, ev::Failure{"broken"});
  EXPECT_EQ(make_update_page_model(*core).kind, 5);
}

// serve_offline_request on a run time of its own, the chat origin played by a loopback server.
class OfflineRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps proxy settings of the machine from coming between the probe and the loopback server.
    testing::clear_proxy_environment();
  }
  static base::http::testing::TestServer::Options for_chat_host() {
    base::http::testing::TestServer::Options options;
    options.names = {kHost};
    return options;
  }
  std::shared_ptr<AppCore> core_for(const TestServer& server) {
    ShellNetwork network;
    // Sends connections for the chat host to the loopback server, so the code under test keeps
    // using the real origin's address.
    network.overrides = server.overrides_for(kHost);
    return make_app_core(std::move(network));
  }
  shell::UriResponse serve(const std::string& uri, const std::shared_ptr<AppCore>& core) {
    // The responder shares ownership of the promise, so it stays valid wherever the request's task
    // runs. A second answer to the same request would throw from set_value.
    auto answer = std::make_shared<std::promise<shell::UriResponse>>();
    auto future = answer->get_future();
    shell::UriResponder responder([answer](shell::UriResponse response) { answer->set_value(std::move(response)); });
    (void)runtime_.spawn(serve_offline_request(shell::UriRequest{uri, "GET"}, std::move(responder), kOrigin, core));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << uri;
    return future.get();
  }

  base::async::Runtime runtime_;
  // Answers 404 to everything on purpose: the probe asks only whether the origin answers, not with
  // what status.
  TestServer server_{[](const TestServer::Request&) { return TestServer::reply(404, "nothing here"); }, for_chat_host()};
};

// The first check is marked as finished beforehand, so the request goes straight to its probe.
TEST_F(OfflineRequests, TheStartPageLeadsOnWhenTheOriginAnswersAnyStatus) {
  auto core = core_for(server_);
  (void)core->check_finished.send_if_changed(true);
  const auto response = serve("quorvel-offline://localhost/retry/chat/abc?x=1", core);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, build_html_response("").headers);
  EXPECT_EQ(response.body, render_offline_or_redirect(RedirectPlan{kOrigin + "/chat/abc?x=1"}));
  // One HEAD for the root, whatever page the user wanted; the target appears only in the redirect.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "HEAD");
  EXPECT_EQ(server_.requests()[0].target, "/");

  // /update-required outside the mode: a probe, then the origin's root.
  EXPECT_EQ(serve("quorvel-offline://localhost/update-required?s=4", core).body,
            render_offline_or_redirect(RedirectPlan{kOrigin + "/"}));
  EXPECT_EQ(serve("quorvel-offline://localhost/update-required/retry", core).body,
            render_offline_or_redirect(RedirectPlan{kOrigin + "/"}));
  // The two requests above each added one probe to the first.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(OfflineRequests, AnUnreachableOriginGivesTheOfflinePageAndOtherPathsNeedNoProbe) {
  ShellNetwork network;
  // Leads the chat host to a loopback port where no server is expected, so the connection fails at
  // once and no real network is touched.
  network.overrides.connect_to.push_back({kHost, 443, "127.0.0.1", 1});
  auto core = make_app_core(std::move(network));
  (void)core->check_finished.send_if_changed(true);
  EXPECT_EQ(serve("quorvel-offline://localhost/retry/chat/abc?x=1", core).body,
            render_offline_or_redirect(OfflinePagePlan{"/retry/chat/abc?x=1"}));

  // Neither of these waits for the first check nor probes.
  auto fresh = core_for(server_);
  // The check of this core never finishes, so a request that waited for it would take the full 5
  // seconds of kFirstCheckWait. Staying under 4 seconds for both shows that neither did.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(serve("quorvel-offline://localhost/elsewhere", fresh).body,
            render_offline_or_redirect(OfflinePagePlan{"/retry"}));
  EXPECT_EQ(serve("quorvel-offline://localhost/retry/" + std::string(2042, 'a'), fresh).body,
            render_offline_or_redirect(OfflinePagePlan{"/retry"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OfflineRequests, ARetryWaitsForTheFirstCheckAndShowsTheModeItEntered) {
  auto core = core_for(server_);
  // serve blocks until the answer comes, so it runs on another thread while this one plays the
  // update check.
  auto answer = std::async(std::launch::async, [&] { return serve("quorvel-offline://localhost/retry", core); });
  // Still no answer after 300 ms: the request is held back by the unfinished check. The required
  // event is applied before the check is marked finished, because that mark releases the request,
  // which then has to find the mode already entered.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  (void)apply_update_event(*core, ev::Required{"", std::nullopt, true});
  (void)core->check_finished.send_if_changed(true);
  const auto response = answer.get();
  EXPECT_EQ(response.body, render_update_page(make_update_page_model(*core)));
  EXPECT_TRUE(server_.requests().empty());
}

boost::asio::awaitable<bool> raised_soon(const AppCore& core) {
  // The sleep bounds the wait; index 0 means that the notification came first.
  auto won = co_await base::async::race(core.check_now.notified(), base::async::sleep_for(2s));
  co_return won.index() == 0;
}

TEST_F(OfflineRequests, TheUpdatePagesRetryStartsACheckInTheMode) {
  auto core = core_for(server_);
  (void)apply_update_event(*core, ev::Required{"", std::nullopt, true});
  (void)apply_update_event(*core, ev::Failure{"broken"});
  // Number 5 is the failed state, the one whose page offers the retry.
  ASSERT_EQ(read_update_state(*core).number(), 5);
  const auto response = serve("quorvel-offline://localhost/update-required/retry", core);
  EXPECT_EQ(read_update_state(*core).number(), 2);
  EXPECT_EQ(response.body, render_update_page(make_update_page_model(*core)));
  // The wait starts only after the request has been answered, so this holds only if the signal is
  // kept for a waiter that comes later.
  EXPECT_TRUE(runtime_.block_on(raised_soon(*core)).value());
  // The page itself in the mode, without a probe.
  EXPECT_EQ(serve("quorvel-offline://localhost/update-required?s=2", core).body, response.body);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quorvel::app
