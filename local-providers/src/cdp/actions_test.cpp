#include "cdp/actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "cdp/testing.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::ErrorKind;
using base::JsonValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::script_returns;
using testing::script_throws;

Ipv4Address four(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{a} << 24 | Ipv4Address{b} << 16 | Ipv4Address{c} << 8 | d;
}

class BrowserActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.map("page.quorvel-test.net", {four(93, 184, 216, 34)});
    resolver_.map("other.quorvel-test.net", {four(93, 184, 216, 35)});
    resolver_.map("private.quorvel-test.net", {four(10, 0, 0, 1)});
    resolver_.map("loopback.quorvel-test.net", {four(127, 0, 0, 1)});
    wire_ = *runtime_.block_on(testing::connect_test_wire(page_.address()));
    ASSERT_TRUE(wire_);
  }

  base::Result<BrowserResult> act(BrowserCall call) {
    const PageTarget target{*wire_, "S-T1"};
    auto done = runtime_.block_on(run_browser_action(target, resolver_, call, timings_));
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : base::fail(ErrorKind::Protocol, "the action did not finish");
  }

  // The page's calls without their session; each went to the page's.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (std::string call : page_.calls()) {
      EXPECT_TRUE(call.ends_with("@S-T1")) << call;
      names.push_back(call.substr(0, call.find('@')));
    }
    return names;
  }

  static base::Result<BrowserResult> failed(ErrorKind kind, std::string_view message) {
    return std::unexpected(base::engine_error_new(kind, message));
  }

  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 2, .blocking_threads = 1}};
  testing::FakeHostResolver resolver_;
  testing::FakePage page_;
  std::unique_ptr<DevToolsWire> wire_;
  ActionTimings timings_{.navigate_ready = 300ms, .input_ready = 200ms, .poll = 10ms};
};

TEST(PageScriptTest, CallsAndCuts) {
  EXPECT_EQ(build_script_call(kPointScript, {JsonValue("#a \"b\"")}), std::string(kPointScript) + "(\"#a \\\"b\\\"\")");
  EXPECT_EQ(build_script_call(kReadScript, {JsonValue(nullptr), JsonValue(32768)}),
            std::string(kReadScript) + "(null, 32768)");
  const std::pair<std::string_view, std::size_t> lengths[] = {
      {kInfoScript, 84}, {kReadyScript, 36}, {kScrollScript, 78},  {kFoundScript, 60},
      {kPointScript, 276}, {kReadScript, 234}, {kFocusScript, 646},
  };
  for (const auto& [script, bytes] : lengths) EXPECT_EQ(script.size(), bytes) << script.substr(0, 20);
  EXPECT_EQ(copy_cut_at_char_boundary("привет", 5), std::make_pair(std::string("пр"), true));
  EXPECT_EQ(copy_cut_at_char_boundary("привет", 12), std::make_pair(std::string("привет"), false));
}

TEST_F(BrowserActionTest, NavigateChecksTheNameFirstAndThePageItOpened) {
  EXPECT_EQ(act({BrowserTool::Navigate, NavigateInput{"http://loopback.quorvel-test.net/"}}),
            failed(ErrorKind::InvalidRequest, kNotPublicHostMessage));
  EXPECT_THAT(methods(), IsEmpty());  // refused before Page.navigate

  page_.show("https://other.quorvel-test.net/b", "Other");
  auto opened = act({BrowserTool::Navigate, NavigateInput{"HTTPS://Other.quorvel-test.net/b"}});
  ASSERT_TRUE(opened) << base::display(opened.error());
  EXPECT_EQ(opened->url, "https://other.quorvel-test.net/b");
  EXPECT_EQ(opened->title, "Other");
  EXPECT_EQ(base::write_json(*opened), R"j({"url":"https://other.quorvel-test.net/b","title":"Other"})j");
  EXPECT_THAT(methods(), ElementsAre("Page.navigate", "Runtime.evaluate:ready", "Runtime.evaluate:info"));
  EXPECT_THAT(page_.received()[0], ::testing::HasSubstr(R"j("params":{"url":"https://other.quorvel-test.net/b"})j"));

  // A public page that sent Chrome on to a private one: the page is neither used nor told.
  page_.show("http://private.quorvel-test.net/secret", "Secret");
  EXPECT_EQ(act({BrowserTool::Navigate, NavigateInput{"https://page.quorvel-test.net/redirect"}}),
            failed(ErrorKind::ToolDenied, "the page is not a public http or https page"));

  page_.on("Page.navigate", [](const JsonValue&) {
    return JsonValue{{"result", {{"frameId", "F"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}}}};
  });
  EXPECT_EQ(act({BrowserTool::Navigate, NavigateInput{"https://page.quorvel-test.net/"}}),
            failed(ErrorKind::Unavailable, "the page did not open: net::ERR_NAME_NOT_RESOLVED"));
}

TEST_F(BrowserActionTest, APageThatNeverCompletesCostsTheWaitAndStillAnswers) {
  page_.on_script("ready", [](const JsonValue&) { return script_returns("loading"); });
  const auto started = std::chrono::steady_clock::now();
  auto opened = act({BrowserTool::Navigate, NavigateInput{"https://page.quorvel-test.net/"}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings_.navigate_ready);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->url, "https://page.quorvel-test.net/");
  // about:blank is the one page that is not public and still passes.
  page_.show("about:blank", "");
  EXPECT_EQ(act({BrowserTool::Click, SelectorInput{"#a"}}),
            failed(ErrorKind::InvalidRequest, "no element matches the selector"));
  page_.show("chrome://settings/", "Settings");
  EXPECT_EQ(act({BrowserTool::Click, SelectorInput{"#a"}}),
            failed(ErrorKind::ToolDenied, "the page is not a public http or https page"));
}

TEST_F(BrowserActionTest, ClickSendsThreeMouseEventsAtThePoint) {
  page_.on_script("point", [](const JsonValue&) { return script_returns({{"x", 10}, {"y", 20.5}, {"visible", true}}); });
  auto clicked = act({BrowserTool::Click, SelectorInput{"#go"}});
  ASSERT_TRUE(clicked);
  EXPECT_THAT(methods(),
              ElementsAre("Runtime.evaluate:info", "Runtime.evaluate:point", "Input.dispatchMouseEvent",
                          "Input.dispatchMouseEvent", "Input.dispatchMouseEvent", "Runtime.evaluate:ready",
                          "Runtime.evaluate:info"));
  const auto sent = page_.received();
  EXPECT_THAT(sent[1], ::testing::HasSubstr(R"j(/*quorvel:point*/((s) => )j"));
  EXPECT_THAT(sent[1], ::testing::HasSubstr(R"j(; })(\"#go\")","returnByValue":true},"sessionId":"S-T1"})j"));
  EXPECT_THAT(sent[2], ::testing::HasSubstr(
                           R"j("params":{"button":"left","clickCount":1,"type":"mouseMoved","x":10.0,"y":20.5})j"));
  EXPECT_THAT(sent[3], ::testing::HasSubstr(R"j("type":"mousePressed")j"));
  EXPECT_THAT(sent[4], ::testing::HasSubstr(R"j("type":"mouseReleased")j"));

  const std::pair<JsonValue, base::Result<BrowserResult>> outcomes[] = {
      {script_returns(nullptr), failed(ErrorKind::InvalidRequest, "no element matches the selector")},
      {script_returns({{"x", 1}, {"y", 1}, {"visible", false}}), failed(ErrorKind::InvalidRequest, "the element is not visible")},
      {script_returns({{"x", "1"}, {"y", 1}, {"visible", true}}), failed(ErrorKind::Protocol, "the page gave no point to click")},
      {script_throws(), failed(ErrorKind::InvalidRequest, "the selector is not valid CSS")},
  };
  for (const auto& [answer, expected] : outcomes) {
    page_.on_script("point", [answer](const JsonValue&) { return answer; });
    EXPECT_EQ(act({BrowserTool::Click, SelectorInput{"#go["}}), expected) << answer.dump();
  }
}

TEST_F(BrowserActionTest, TypeInsertsClearsSubmitsAndRefusesSecrets) {
  page_.on_script("focus", [](const JsonValue&) { return script_returns("ok"); });
  ASSERT_TRUE(act({BrowserTool::Type, TypeInput{"#q", "", false}}));
  EXPECT_THAT(methods(), ElementsAre("Runtime.evaluate:info", "Runtime.evaluate:focus", "Input.dispatchKeyEvent",
                                         "Input.dispatchKeyEvent", "Runtime.evaluate:info"));
  EXPECT_THAT(page_.received()[2], ::testing::HasSubstr(
                                       R"j("params":{"code":"Backspace","key":"Backspace","type":"keyDown","windowsVirtualKeyCode":8})j"));
  EXPECT_THAT(page_.received()[3], ::testing::HasSubstr(R"j("type":"keyUp")j"));

  ASSERT_TRUE(act({BrowserTool::Type, TypeInput{"#q", "привет", true}}));
  const auto sent = page_.received();
  EXPECT_THAT(sent[7], ::testing::HasSubstr(R"j("method":"Input.insertText","params":{"text":"привет"})j"));
  EXPECT_THAT(sent[8], ::testing::HasSubstr(
                           R"j("params":{"code":"Enter","key":"Enter","text":"\r","type":"keyDown","windowsVirtualKeyCode":13})j"));
  EXPECT_THAT(sent[9], ::testing::HasSubstr(
                           R"j("params":{"code":"Enter","key":"Enter","type":"keyUp","windowsVirtualKeyCode":13})j"));
  EXPECT_THAT(sent[10], ::testing::HasSubstr("quorvel:ready"));

  const std::pair<const char*, base::Result<BrowserResult>> outcomes[] = {
      {"missing", failed(ErrorKind::InvalidRequest, "no element matches the selector")},
      {"sensitive", failed(ErrorKind::ToolDenied, "the assistant does not type into password or card fields")},
      {"unfocusable", failed(ErrorKind::InvalidRequest, "the element cannot take text")},
      {"OK", failed(ErrorKind::InvalidRequest, "the element cannot take text")},
  };
  for (const auto& [answer, expected] : outcomes) {
    page_.on_script("focus", [answer](const JsonValue&) { return script_returns(answer); });
    EXPECT_EQ(act({BrowserTool::Type, TypeInput{"#q", "x", false}}), expected) << answer;
  }
}

TEST_F(BrowserActionTest, ScrollReadAndWait) {
  page_.on_script("scroll", [](const JsonValue&) { return script_returns(0); });
  auto scrolled = act({BrowserTool::Scroll, ScrollInput{ScrollDirection::Up, 600}});
  ASSERT_TRUE(scrolled) << base::display(scrolled.error());
  EXPECT_EQ(scrolled->scroll_y, 0.0);
  EXPECT_THAT(page_.received().back(), ::testing::HasSubstr(R"j(return window.scrollY; })(-600))j"));
  page_.on_script("scroll", [](const JsonValue&) { return script_returns("far"); });
  EXPECT_EQ(act({BrowserTool::Scroll, ScrollInput{ScrollDirection::Down, 5}})->scroll_y, 0.0);

  // The script cut five letters at five units; the byte limit takes two of them.
  page_.on_script("read", [](const JsonValue&) { return script_returns({{"text", "пятьб"}, {"cut", false}}); });
  auto read = act({BrowserTool::ReadDom, ReadInput{std::nullopt, 5}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "пя");
  EXPECT_EQ(read->truncated, true);
  EXPECT_THAT(page_.received().back(), ::testing::HasSubstr(R"j(})(null, 5))j"));
  page_.on_script("read", [](const JsonValue&) { return script_returns({{"text", "ab"}, {"cut", true}}); });
  EXPECT_EQ(act({BrowserTool::ReadDom, ReadInput{"main", 100}})->truncated, true);
  page_.on_script("read", [](const JsonValue&) { return script_returns(nullptr); });
  EXPECT_EQ(act({BrowserTool::ReadDom, ReadInput{"main", 100}}),
            failed(ErrorKind::InvalidRequest, "no element matches the selector"));

  std::atomic<int> evaluations = 0;
  page_.on_script("found", [&evaluations](const JsonValue&) { return script_returns(++evaluations >= 3); });
  auto found = act({BrowserTool::Wait, WaitInput{"#late", 2000}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->found, true);
  EXPECT_EQ(evaluations, 3);
  // An evaluation that ends past the deadline is the last.
  evaluations = 0;
  page_.on_script("found", [&evaluations](const JsonValue&) {
    ++evaluations;
    std::this_thread::sleep_for(5ms);
    return script_returns(false);
  });
  auto missed = act({BrowserTool::Wait, WaitInput{"#never", 1}});
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->found, false);
  EXPECT_EQ(evaluations, 1);
  page_.on_script("found", [](const JsonValue&) { return script_throws(); });
  EXPECT_EQ(act({BrowserTool::Wait, WaitInput{"#[", 1000}}),
            failed(ErrorKind::InvalidRequest, "the selector is not valid CSS"));
  auto slept = act({BrowserTool::Wait, WaitInput{std::nullopt, 20}});
  ASSERT_TRUE(slept);
  EXPECT_FALSE(slept->found.has_value());
}

TEST_F(BrowserActionTest, ScreenshotsStayWithinOneMebibyte) {
  const auto image_of = [](std::size_t bytes) { return base::base64_encode(std::string(bytes, '\xff')); };
  const std::string big = image_of(1'258'291);    // 1.2 MiB
  const std::string small = image_of(629'146);    // 0.6 MiB
  const std::string exact = image_of(1'048'576);
  const auto by_quality = [](std::string at70, std::string at35) {
    return [at70, at35](const JsonValue& params) {
      return JsonValue{{"result", {{"data", params.value("quality", 0) == 70 ? at70 : at35}}}};
    };
  };
  page_.on("Page.captureScreenshot", by_quality(big, small));
  auto shot = act({BrowserTool::Screenshot, EmptyInput{}});
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->image_jpeg, small);
  EXPECT_THAT(page_.received()[1],
              ::testing::HasSubstr(R"j("params":{"captureBeyondViewport":false,"format":"jpeg","quality":70})j"));
  page_.on("Page.captureScreenshot", by_quality(exact, small));
  EXPECT_EQ(act({BrowserTool::Screenshot, EmptyInput{}})->image_jpeg, exact);
  // Short enough as text, two bytes too many once decoded.
  page_.on("Page.captureScreenshot", by_quality(image_of(1'048'578), small));
  EXPECT_EQ(act({BrowserTool::Screenshot, EmptyInput{}})->image_jpeg, small);
  page_.on("Page.captureScreenshot", by_quality(big, big));
  EXPECT_EQ(act({BrowserTool::Screenshot, EmptyInput{}}),
            failed(ErrorKind::InvalidRequest, "the screenshot is larger than 1 MiB"));
  page_.on("Page.captureScreenshot", by_quality("not base64!", small));
  EXPECT_EQ(act({BrowserTool::Screenshot, EmptyInput{}}),
            failed(ErrorKind::Protocol, "the browser's screenshot is malformed"));
  page_.on("Page.captureScreenshot", [](const JsonValue&) { return JsonValue{{"result", {{"data", 7}}}}; });
  EXPECT_EQ(act({BrowserTool::Screenshot, EmptyInput{}}), failed(ErrorKind::Protocol, "the browser sent no screenshot"));
}

}  // namespace
}  // namespace quorvel::cdp
