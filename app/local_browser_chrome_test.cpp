// The local browser with Debian's chromium, in a network namespace with only loopback
// (tests/chrome/in-private-net runs this program): started after consent through the page
// command, asked over DevTools, stopped, and stopped while it starts.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "app/local_browser_testing.hpp"
#include "base/http/test_server.hpp"
#include "cdp/tools.hpp"
#include "relay/answer_test_support.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Kind;

// The process groups of the live (not zombie) processes whose command line names `folder`:
// Chrome and everything it started with its profile.
std::set<int> chrome_groups_under(const fs::path& folder) {
  // An unreadable /proc leaves the loop with nothing to visit, so the result is then an empty set.
  std::set<int> groups;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only folders with all-digit names are processes; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit between the listing and this read. The stream then yields an empty
    // string, which cannot contain the folder, so the process is skipped.
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(folder.string()) == std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The second field of stat is the program's name in parentheses, and the name may hold spaces
    // or a ")" itself. In "12 (a) b) S 1 12" only the last ")" leads to the state letter two
    // characters on.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    int group = 0;
    fields >> state >> parent >> group;
    groups.insert(group);
  }
  return groups;
}

// Runs the harness against the real browser, with a fake host lookup for the address checks. Every
// test ends with expect_nothing_left(), so a leftover process or profile fails the test that
// caused it.
class LocalChromeTest : public testing::LocalBrowserHarness {
 protected:
  // Both skips come before the harness builds anything. TearDown still runs after a skip, so it
  // has to cope with a null browser_ and an empty folder_.
  void SetUp() override {
    if (std::getenv("QV_PRIVATE_NET") == nullptr) GTEST_SKIP() << "no private network namespace for Chrome";
    if (!fs::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed";
    testing::LocalBrowserHarness::SetUp();
  }
  cdp::ChromeLaunchSettings launch_settings(const fs::path& folder) override {
    // A home of its own: Chrome keeps a few files there besides its profile.
    fs::create_directories(folder / "home");
    cdp::ChromeLaunchSettings settings;
    // The wrapper is the only candidate; kChromium is merely checked for existence in SetUp.
    settings.candidates = {fs::path(QV_CHROME_WRAPPER)};
    // All the paths below HOME lie in the test's folder, so the harness removes them with it in
    // TearDown.
    settings.environment = {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (folder / "home").string()},
                            {"XDG_CONFIG_HOME", (folder / "home/.config").string()},
                            {"XDG_CACHE_HOME", (folder / "home/.cache").string()}};
    return settings;
  }

  // Nothing of Chrome is left: no process naming the test's folder, no profile folder.
  void expect_nothing_left() {
    // Polled, because processes may need a moment to exit after the stop is answered. On failure
    // the groups are listed again for the message.
    EXPECT_TRUE(eventually([&] { return chrome_groups_under(folder_).empty(); }))
        << ::testing::PrintToString(chrome_groups_under(folder_)) << " still run";
    EXPECT_THAT(cdp::testing::chrome_profiles_in(folder_), ::testing::IsEmpty());
  }

  // SetUp hands this same object to the browser, so names that a test maps later still reach the
  // address checks.
  std::shared_ptr<cdp::HostResolver> host_resolver() override { return resolver_; }

  // Starts Chrome through the page command after the person's consent.
  void start_after_consent() {
    // The answer can't be awaited yet: the command stays pending until the dialog is answered,
    // which happens below on this same thread.
    auto asked = start();
    ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
    ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
    auto started = answer(std::move(asked));
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_EQ(started.kind, Kind::Resolve) << started.payload;
  }

  // One relayed browser call, run to its answer; the answer's JSON.
  std::string tool(cdp::BrowserCall call) {
    relay::test::RecordingQueue queue;
    auto request = std::make_shared<relay::RelayRequest>(std::string(relay::test::kId), queue.sender(),
                                                         std::make_shared<relay::InFlightTable>(),
                                                         relay::test::golden_sealer());
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. If the call sent
    // nothing, "no answer" makes the caller's comparison fail with a readable text.
    EXPECT_TRUE(runtime_->block_on(cdp::run_browser_call(request, std::move(call), browser_)));
    const auto texts = queue.texts();
    return texts.empty() ? "no answer" : texts.back();
  }

  static constexpr const char* kChromium = "/usr/lib/chromium/chromium";
  std::shared_ptr<cdp::testing::FakeHostResolver> resolver_ = std::make_shared<cdp::testing::FakeHostResolver>();
};

TEST_F(LocalChromeTest, StartsAfterConsentAnswersDevToolsAndStopsWithoutATrace) {
  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
  auto started = answer(std::move(asked));
  ASSERT_EQ(started.kind, Kind::Resolve) << started.payload;
  EXPECT_EQ(started.payload, R"({"state":"ready","acting":null,"log":[]})");

  std::shared_ptr<cdp::ChromeSession> session;
  {
    // The pointer is copied under the lock and the lock released at once, so the DevTools calls
    // below run without holding session_mutex.
    std::lock_guard lock(browser_->session_mutex);
    session = browser_->session;
  }
  ASSERT_TRUE(session);
  const int chrome = session->guard.pid;
  EXPECT_EQ(::getpgid(chrome), chrome);  // Chrome leads a group of its own
  // Chrome may list its first page a moment after it said where it listens.
  bool page = false;
  // At most 50 rounds with 100 ms between them, so about five seconds of waiting in all.
  for (int attempt = 0; attempt < 50 && !page; ++attempt) {
    auto targets = runtime_->block_on(
        cdp::send_devtools_command(*session->wire, "Target.getTargets", base::JsonValue::object()));
    // The result has two layers. The error text is read only when the outer one holds a value and
    // the inner one holds an error.
    ASSERT_TRUE(targets && *targets) << (targets && !*targets ? base::display(targets->error()) : "");
    ASSERT_TRUE((**targets)["targetInfos"].is_array());
    for (const auto& target : (**targets)["targetInfos"]) page = page || target.value("type", "") == "page";
    if (!page) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(page);
  // Gives up the test's own share of the session, so that it can't keep the session alive past the
  // stop.
  session.reset();

  EXPECT_EQ(control("stop").payload, "null");
  EXPECT_EQ(state(), R"({"state":"off","acting":null,"log":[]})");
  expect_nothing_left();
}

// The seven tools on loopback pages reached under made-up public names: Chrome maps them to
// 127.0.0.1 (the test wrapper's resolver rules), the address checks see public addresses.
TEST_F(LocalChromeTest, TheAssistantsToolsOnLoopbackPages) {
  // Each part serves a check below: the height gives room to scroll, the upper-case PASSWORD tests
  // that the type is matched without regard to case, the button copies the typed text into the
  // title, and #late appears 250 ms after the script runs.
  constexpr std::string_view kForm =
      "<!doctype html><meta charset=\"utf-8\"><title>Form</title><body style=\"height:5000px\">"
      "<input id=\"q\"><input id=\"pw\" type=\"PASSWORD\">"
      "<button id=\"go\" onclick=\"document.title = document.getElementById('q').value\">Go</button>"
      "<p id=\"out\">Привет, мир</p><script>setTimeout(() => { const e = document.createElement('div'); "
      "e.id = 'late'; document.body.append(e); }, 250);</script>";
  // The handler needs the port for its redirect, but the port is known only once the server
  // exists. It is filled in below, before Chrome starts and can ask for a page.
  std::atomic<std::uint16_t> port = 0;
  base::http::testing::TestServer::Options plain;
  plain.tls = false;
  base::http::testing::TestServer pages(
      [&](const base::http::testing::TestServer::Request& request) {
        if (request.target == "/redirect") {
          const std::string to = "http://private.quorvel-test.net:" + std::to_string(port.load()) + "/inside";
          return base::http::testing::TestServer::reply(302, "", {{"Location", to}});
        }
        return base::http::testing::TestServer::reply(200, std::string(kForm),
                                                      {{"Content-Type", "text/html; charset=utf-8"}});
      },
      plain);
  port = pages.port();
  resolver_->map("site.quorvel-test.net", {cdp::Ipv4Address{0x5db8d822}});      // 93.184.216.34
  resolver_->map("private.quorvel-test.net", {cdp::Ipv4Address{0x0a000001}});   // 10.0.0.1
  const std::string site = "http://site.quorvel-test.net:" + std::to_string(pages.port());
  start_after_consent();

  using cdp::BrowserTool;
  // Ends inside the title's opening quote, so each expectation adds the title and the rest: adding
  // Form"}} completes the answer for a freshly loaded page.
  const std::string at_form = R"({"kind":"browser","result":{"url":")" + site + R"(/form","title":")";
  EXPECT_EQ(tool({BrowserTool::Navigate, cdp::NavigateInput{site + "/form"}}), at_form + R"(Form"}})");
  EXPECT_EQ(tool({BrowserTool::Type, cdp::TypeInput{"#q", "привет", false}}), at_form + R"(Form"}})");
  EXPECT_EQ(tool({BrowserTool::Type, cdp::TypeInput{"#pw", "secret", false}}),
            R"({"kind":"error","code":"tool_denied","message":"the assistant does not type into password or card fields"})");
  // The new title proves that the typing reached #q, as the button's script copies the field's
  // value there.
  EXPECT_EQ(tool({BrowserTool::Click, cdp::SelectorInput{"#go"}}), at_form + R"(привет"}})");
  // The limit counts bytes: the six Cyrillic letters of "Привет" take two bytes each, which makes
  // 12. The whole text has 11 characters and would have fitted a limit counted in characters.
  EXPECT_EQ(tool({BrowserTool::ReadDom, cdp::ReadInput{"#out", 12}}),
            at_form + R"(привет","text":"Привет","truncated":true}})");
  EXPECT_EQ(tool({BrowserTool::Scroll, cdp::ScrollInput{cdp::ScrollDirection::Down, 600}}),
            at_form + R"(привет","scroll_y":600.0}})");
  // A JPEG begins with the bytes FF D8 FF, which base64 writes as "/9j/".
  EXPECT_THAT(tool({BrowserTool::Screenshot, cdp::EmptyInput{}}),
              ::testing::StartsWith(at_form + R"(привет","image_jpeg":"/9j/)"));
  EXPECT_EQ(tool({BrowserTool::Wait, cdp::WaitInput{"#late", 2000}}), at_form + R"(привет","found":true}})");
  EXPECT_EQ(tool({BrowserTool::Click, cdp::SelectorInput{"#missing"}}),
            R"({"kind":"error","code":"invalid_request","message":"no element matches the selector"})");
  // A public page that sends Chrome on to a private name is refused once it has loaded.
  EXPECT_EQ(tool({BrowserTool::Navigate, cdp::NavigateInput{site + "/redirect"}}),
            R"({"kind":"error","code":"tool_denied","message":"the page is not a public http or https page"})");
  // Ten calls have been made so far; the three answered with an error (#pw, #missing and
  // /redirect) are in the log too.
  EXPECT_EQ(cdp::snapshot_local_browser_state(*browser_).log.size(), 10u);

  // Taking over stops the action that runs and refuses the next until the browser is handed back.
  EXPECT_EQ(tool({BrowserTool::Navigate, cdp::NavigateInput{site + "/form"}}), at_form + R"(Form"}})");
  // tool() blocks until its answer, so the wait runs on another thread while this one takes over.
  // #never matches nothing on the page, so the wait can't succeed.
  auto waiting = std::async(std::launch::async,
                            [&] { return tool({BrowserTool::Wait, cdp::WaitInput{"#never", 10'000}}); });
  // The takeover must meet a running action; sent earlier, it would refuse the call instead of
  // stopping it.
  ASSERT_TRUE(eventually([&] { return cdp::snapshot_local_browser_state(*browser_).acting.has_value(); }));
  EXPECT_EQ(control("take_over").payload, "null");
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(waiting.get(),
            R"({"kind":"error","code":"tool_denied","message":"the person stopped the assistant in the local browser"})");
  EXPECT_EQ(tool({BrowserTool::Scroll, cdp::ScrollInput{cdp::ScrollDirection::Up, 600}}),
            R"({"kind":"error","code":"tool_denied","message":"the person has taken over the local browser"})");
  EXPECT_EQ(control("hand_back").payload, "null");
  // The page was loaded afresh and stands at its top, so scrolling up by 600 leaves it at 0.
  EXPECT_EQ(tool({BrowserTool::Scroll, cdp::ScrollInput{cdp::ScrollDirection::Up, 600}}),
            at_form + R"(Form","scroll_y":0.0}})");

  EXPECT_EQ(control("stop").payload, "null");
  expect_nothing_left();
}

TEST_F(LocalChromeTest, AStopWhileChromeStartsLeavesNothing) {
  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
  // The stop has to land after consent but before Chrome is ready, so the test waits for this
  // state first.
  ASSERT_TRUE(eventually([&] { return state().find("\"starting\"") != std::string::npos; }));
  EXPECT_EQ(control("stop").payload, "null");
  EXPECT_EQ(state(), R"({"state":"off","acting":null,"log":[]})");
  auto stopped = answer(std::move(asked));
  EXPECT_EQ(stopped.payload,
            R"({"kind":"tool_denied","message":"the local browser was stopped while it started"})");
  // Checked again after the start has been answered, to show that the interrupted start did not
  // change the state afterwards.
  EXPECT_EQ(state(), R"({"state":"off","acting":null,"log":[]})");
  expect_nothing_left();
}

}  // namespace
}  // namespace quorvel::app
