/*
 * Runs browser tool calls end to end against a fake page and checks the answer text, the DevTools
 * commands the page received and the browser's action log. A call goes through `run_browser_call`
 * into a recording queue, and the test reads the opened answer from there. Every test but the
 * input check first stores a ready session; without one, a call that passes its checks is refused
 * because no browser is open. The last test enters through the relay's frame handler instead, with
 * sealed requests and a cancel. Timings are cut to fractions of a second, so several tests depend
 * on which wait or limit runs out first.
 */
#include "cdp/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "cdp/launch.hpp"
#include "cdp/testing.hpp"
#include "relay/answer_test_support.hpp"
#include "relay/dispatch.hpp"
#include "relay/frames.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::ErrorKind;
using base::JsonValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the expected answer with the relay's own error writer, so a comparison fails on a
// different kind or message and not on how the JSON is laid out.
std::string error_text(ErrorKind kind, std::string_view message) {
  return relay::write_relay_answer(relay::answer_from_error(base::engine_error_new(kind, message)));
}

// Members are destroyed in reverse order, so the browser and the fake page go before the runtime
// their tasks run on. Keep `runtime_` declared first.
class BrowserCallTest : public ::testing::Test {
 protected:
  BrowserCallTest() {
    resolver_->map("page.quorvel-test.net", {Ipv4Address{0x5db8d822}});  // 93.184.216.34
    // The tests lean on how these values compare: a 50 ms hold of the call lock fits inside
    // `tool_call_wait`, a stop after 100 ms comes before `action_limit`, and a 2000 ms wait runs
    // past it. Change one and the sleeps in the tests have to follow.
    BrowserTimings timings;
    timings.tool_call_wait = 300ms;
    timings.action_limit = 600ms;
    timings.actions = ActionTimings{.navigate_ready = 100ms, .input_ready = 100ms, .poll = 10ms};
    browser_ = std::make_shared<LocalBrowser>(resolver_, base::async::WatchSender<LocalBrowserState>(LocalBrowserState{}),
                                              base::async::CounterWatch(0),
                                              ChromeLaunchSettings{.timings = timings});
  }

  // A failed setup is recorded but does not end the test, so the returned pointer may be null.
  std::shared_ptr<ChromeSession> store_session() {
    auto session = testing::store_ready_session(runtime_, *browser_, page_.address());
    EXPECT_TRUE(session);
    return session;
  }

  // Runs one call to its answer, which comes back opened.
  std::string call(BrowserCall call) {
    // The queue and the in-flight table are new for each call, so calls may repeat the same
    // request id and the count below covers this call alone.
    relay::test::RecordingQueue queue;
    auto request = std::make_shared<relay::RelayRequest>(std::string(relay::test::kId), queue.sender(),
                                                         std::make_shared<relay::InFlightTable>(),
                                                         relay::test::golden_sealer());
    EXPECT_TRUE(runtime_.block_on(run_browser_call(request, std::move(call), browser_)));
    const auto texts = queue.texts();
    EXPECT_EQ(texts.size(), 1u);
    // The count check above does not stop the test, so an empty queue has to be handled before
    // `back()`.
    return texts.empty() ? "" : texts.back();
  }

  std::vector<BrowserLogEntry> log() const { return snapshot_local_browser_state(*browser_).log; }

  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeHostResolver> resolver_ = std::make_shared<testing::FakeHostResolver>();
  testing::FakePage page_;
  std::shared_ptr<LocalBrowser> browser_;
};

TEST_F(BrowserCallTest, InputIsCheckedBeforeAnythingElse) {
  // One byte past the 1024-byte selector limit; the passing list below uses exactly 1024.
  const std::string long_selector(1025, 'a');
  // Each number sits just outside its range, such as 0 and 10001 for a scroll of 1 to 10000
  // pixels, so a bound that is off by one shows up here.
  const std::pair<BrowserCall, std::string_view> refused[] = {
      {{BrowserTool::Click, SelectorInput{""}}, "the selector is empty or longer than 1024 bytes"},
      {{BrowserTool::Click, SelectorInput{long_selector}}, "the selector is empty or longer than 1024 bytes"},
      {{BrowserTool::Type, TypeInput{"#q", std::string(4097, 'x'), false}}, "the text is longer than 4096 bytes"},
      {{BrowserTool::Navigate, NavigateInput{"http://192.168.1.1/"}}, kNotPublicPageMessage},
      {{BrowserTool::Scroll, ScrollInput{ScrollDirection::Down, 0}}, "scroll between 1 and 10000 pixels"},
      {{BrowserTool::Scroll, ScrollInput{ScrollDirection::Up, 10'001}}, "scroll between 1 and 10000 pixels"},
      {{BrowserTool::ReadDom, ReadInput{"", 10}}, "the selector is empty or longer than 1024 bytes"},
      {{BrowserTool::ReadDom, ReadInput{std::nullopt, 131'073}}, "read between 1 and 131072 bytes"},
      {{BrowserTool::Wait, WaitInput{std::nullopt, 0}}, "wait between 1 and 10000 ms"},
      {{BrowserTool::Wait, WaitInput{long_selector, 10}}, "the selector is empty or longer than 1024 bytes"},
  };
  // No Chrome runs: a call that passes its checks is answered that the browser is not open.
  for (const auto& [browser_call, message] : refused) {
    EXPECT_EQ(call(browser_call), error_text(ErrorKind::InvalidRequest, message)) << message;
  }
  // These sit on the allowed side, several exactly at the limit: 1024 bytes of selector, 4096 of
  // text, 10000 ms. Being told that the browser is not open proves that the input checks let them
  // through.
  const BrowserCall passing[] = {
      {BrowserTool::Click, SelectorInput{std::string(1024, 'a')}},
      {BrowserTool::Type, TypeInput{"#q", std::string(4096, 'x'), false}},
      {BrowserTool::Navigate, NavigateInput{"https://page.quorvel-test.net/"}},
      {BrowserTool::Screenshot, EmptyInput{}},
      {BrowserTool::Wait, WaitInput{std::nullopt, 10'000}},
  };
  for (const BrowserCall& browser_call : passing) {
    EXPECT_EQ(call(browser_call), error_text(ErrorKind::ToolDenied, "the local browser is not open"));
  }
  // Neither a refused input nor a call without a browser counts as an action, so nothing is
  // logged.
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(BrowserCallTest, RunsOnTheReadyBrowserReusesItsPageAndLogs) {
  store_session();
  // Stands in for the page's answer to the scroll script; the 600 comes back as `scroll_y` 600.0
  // in the result.
  page_.on_script("scroll", [](const JsonValue&) { return testing::script_returns(600); });
  EXPECT_EQ(call({BrowserTool::Scroll, ScrollInput{ScrollDirection::Down, 600}}),
            R"({"kind":"browser","result":{"url":"https://page.quorvel-test.net/","title":"A page","scroll_y":600.0}})");
  // The first call has no page yet: it lists the targets, attaches to T1, reads the page's info
  // and then runs its script, all under session S-T1.
  EXPECT_THAT(page_.calls(), ElementsAre("Target.getTargets", "Target.attachToTarget", "Runtime.evaluate:info@S-T1",
                                         "Runtime.evaluate:scroll@S-T1"));
  EXPECT_THAT(page_.received()[1], ::testing::HasSubstr(R"("params":{"flatten":true,"targetId":"T1"})"));
  // While Chrome lists the page, the next call goes straight to it.
  ASSERT_THAT(call({BrowserTool::Screenshot, EmptyInput{}}), ::testing::HasSubstr(R"("kind":"error")"));
  // Entries 0 to 3 belong to the scroll. The screenshot lists the targets again but goes from
  // there to the page's info with no second attach, which shows that the session was reused.
  EXPECT_EQ(page_.calls().at(4), "Target.getTargets");
  EXPECT_EQ(page_.calls().at(5), "Runtime.evaluate:info@S-T1");
  // An action that started and failed is logged too, with false as its last field.
  EXPECT_THAT(log(), ElementsAre(BrowserLogEntry{"browser_scroll", "600 px", true},
                                 BrowserLogEntry{"browser_screenshot", "", false}));
  // The failed screenshot must clear the acting mark as well, or the browser would look busy after
  // the call had been answered.
  EXPECT_FALSE(snapshot_local_browser_state(*browser_).acting.has_value());

  // The person closed that tab: the first page left, then a new blank one.
  page_.list_pages({"T2", "T3"});
  (void)call({BrowserTool::Wait, WaitInput{std::nullopt, 1}});
  // With no page listed at all, the next call has to create one before it can attach.
  page_.list_pages({});
  (void)call({BrowserTool::Wait, WaitInput{std::nullopt, 1}});
  auto calls = page_.calls();
  // Skips the seven commands of the scroll and the screenshot. The rest shows T1 gone and T2, the
  // first page listed, attached in its place, then a created page once the list is empty. Each
  // wait reads the page's info twice.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 7, calls.end()),
              ElementsAre("Target.getTargets", "Target.attachToTarget", "Runtime.evaluate:info@S-T2",
                          "Runtime.evaluate:info@S-T2", "Target.getTargets", "Target.createTarget",
                          "Target.attachToTarget", "Runtime.evaluate:info@S-T-new", "Runtime.evaluate:info@S-T-new"));
}

TEST_F(BrowserCallTest, PagesChromeWillNotGive) {
  store_session();
  page_.list_pages({});
  // The target id is a number where a string is needed, so the creation counts as failed although
  // Chrome sent a result.
  page_.on("Target.createTarget", [](const JsonValue&) { return JsonValue{{"result", {{"targetId", 7}}}}; });
  EXPECT_EQ(call({BrowserTool::Screenshot, EmptyInput{}}), error_text(ErrorKind::Protocol, "the browser made no page"));
  page_.list_pages({"T1"});
  // Here the page exists but the attach result carries no session id, which gives a different
  // message from the one above.
  page_.on("Target.attachToTarget", [](const JsonValue&) { return JsonValue{{"result", JsonValue::object()}}; });
  EXPECT_EQ(call({BrowserTool::Screenshot, EmptyInput{}}),
            error_text(ErrorKind::Protocol, "the browser gave no page session"));
  // Both failures came while getting the page, before any screenshot was taken, and still count as
  // actions in the log.
  EXPECT_THAT(log(), ElementsAre(BrowserLogEntry{"browser_screenshot", "", false},
                                 BrowserLogEntry{"browser_screenshot", "", false}));
}

TEST_F(BrowserCallTest, TheStopTheTimeLimitAndTakingOver) {
  auto session = store_session();
  // A stop (or take over) during a long wait answers at once.
  std::jthread stopper([this] {
    // Gives the call time to get its turn and begin waiting. A stop raised before the turn does
    // not count, as the next test shows.
    std::this_thread::sleep_for(100ms);
    (void)set_local_browser_mode(*browser_, BrowserStateCode::TakenOver);
    // Raised after the mode has changed, so by the time the waiting call is answered the browser
    // is already taken over and the next call meets that state.
    raise_stop_signal(*browser_);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call({BrowserTool::Wait, WaitInput{std::nullopt, 10'000}}),
            error_text(ErrorKind::ToolDenied, "the person stopped the assistant in the local browser"));
  // 500 ms is less than the 600 ms action limit, so an answer this early came from the stop and
  // not from the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  stopper.join();
  EXPECT_EQ(call({BrowserTool::Wait, WaitInput{std::nullopt, 1}}),
            error_text(ErrorKind::ToolDenied, "the person has taken over the local browser"));
  // Handed back, calls run again, on the page already open; a call past the limit is cut off.
  ASSERT_TRUE(set_local_browser_mode(*browser_, BrowserStateCode::Ready));
  // The 2000 ms wait passes the input check, whose bound is 10000, but outlasts the 600 ms action
  // limit.
  EXPECT_EQ(call({BrowserTool::Wait, WaitInput{std::nullopt, 2'000}}),
            error_text(ErrorKind::Unavailable, "the browser action took too long"));
  // Three calls were made but two are logged: the one refused while the person had taken over
  // never became an action.
  EXPECT_THAT(log(), ElementsAre(BrowserLogEntry{"browser_wait", "", false}, BrowserLogEntry{"browser_wait", "", false}));
  EXPECT_FALSE(snapshot_local_browser_state(*browser_).acting.has_value());
  // One attach for the whole test: neither the stop nor the take over and hand back made the
  // browser lose its page session.
  EXPECT_EQ(std::ranges::count(page_.calls(), "Target.attachToTarget"), 1);

  // Taking over brings the page the assistant drives to the front.
  runtime_.block_on(bring_browser_to_front(session));
  EXPECT_EQ(page_.calls().back(), "Page.bringToFront@S-T1");
}

TEST_F(BrowserCallTest, CallsTakeTurnsAndAStopBeforeTheTurnDoesNotCount) {
  store_session();
  // Holds the lock that gives calls their turn, as a running call would. The next call gives up
  // once `tool_call_wait` has passed.
  auto held = browser_->tool_call_lock().try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(call({BrowserTool::Wait, WaitInput{std::nullopt, 1}}),
            error_text(ErrorKind::Unavailable, "the local browser is busy"));
  // A call that never got its turn leaves no log entry.
  EXPECT_THAT(log(), IsEmpty());

  // Declared after `held`, so the thread is joined before the lock it refers to is destroyed. It
  // lets go after 50 ms, well within the 300 ms a call waits for its turn.
  std::jthread releaser([this, &held] {
    std::this_thread::sleep_for(50ms);
    raise_stop_signal(*browser_);  // while the call still waits for its turn
    held->unlock();
  });
  // A result instead of an error shows that the signal raised before the turn did not stop this
  // call.
  EXPECT_THAT(call({BrowserTool::Wait, WaitInput{std::nullopt, 1}}), ::testing::HasSubstr(R"("kind":"browser")"));
}

TEST_F(BrowserCallTest, TheLogKeepsTheLastTwentyShortDetails) {
  store_session();
  // One call more than the log holds: "1 px" drops out, so the oldest entry left is "2 px".
  for (std::uint32_t pixels = 1; pixels <= 21; ++pixels) {
    (void)call({BrowserTool::Scroll, ScrollInput{ScrollDirection::Down, pixels}});
  }
  const auto entries = log();
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front().detail, "2 px");
  EXPECT_EQ(entries.back().detail, "21 px");

  std::string letters;
  // Each letter takes two bytes in UTF-8, so the text is 200 bytes long and the expected cut at 80
  // characters falls at byte 160. A limit counted in bytes would give a different result.
  for (int i = 0; i < 100; ++i) letters += "ж";
  // A navigation shows its host alone, in lower case and without port or path. Typing shows the
  // selector and how many characters were typed, 6 for a word of 12 bytes, and not the text
  // itself.
  const std::pair<BrowserCall, std::string> details[] = {
      {{BrowserTool::Navigate, NavigateInput{"https://PAGE.quorvel-test.net:8443/a"}}, "page.quorvel-test.net"},
      {{BrowserTool::Navigate, NavigateInput{"http://[2a00::1]/"}}, "[2a00::1]"},
      {{BrowserTool::Type, TypeInput{"#q", "привет", false}}, "#q (6 симв.)"},
      {{BrowserTool::Scroll, ScrollInput{ScrollDirection::Up, 600}}, "600 px"},
      {{BrowserTool::Screenshot, EmptyInput{}}, ""},
      {{BrowserTool::ReadDom, ReadInput{std::nullopt, 10}}, ""},
      {{BrowserTool::Wait, WaitInput{"#late", 10}}, "#late"},
      {{BrowserTool::Click, SelectorInput{letters}}, letters.substr(0, 160)},  // 80 characters
  };
  for (const auto& [browser_call, detail] : details) EXPECT_EQ(browser_log_detail(browser_call), detail);
}

// The relay's frame handler starts the task; its answer goes out sealed under the request's key.
TEST_F(BrowserCallTest, ARelayedCallIsAnsweredSealedAndACancelStopsIt) {
  store_session();
  auto keys = std::make_shared<const relay::DeviceKeys>(*relay::parse_device_keys(relay::test::kKeyText));
  // Guards `frames`: the sender adds to it from the runtime's threads while the test thread reads
  // it.
  std::mutex mutex;
  std::vector<relay::AnswerFrame> frames;
  auto in_flight = std::make_shared<relay::InFlightTable>();
  // The clock is fixed at the value that the request ids below begin with, 01890a5dac96, so the
  // requests look current whenever the test runs.
  const relay::FrameContext context{
      .keys = keys,
      .sender = [&](relay::OutgoingFrame frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::get<relay::AnswerFrame>(std::move(frame)));
        return true;
      },
      .in_flight = in_flight,
      .seen = std::make_shared<relay::SeenRequests>(),
      .clock = [] { return relay::RealtimePoint(std::chrono::milliseconds(0x01890a5dac96)); },
      .turns = {},
      .run_browser_call = browser_call_starter(browser_),
      .handle_agent_call = {},
  };
  // Seals a request, hands its frame to the handler and returns the key that opens the answer. The
  // handler starts the call and returns, so the answer has to be polled for.
  const auto send = [&](std::string_view id, std::string_view plaintext) {
    const auto sealed = relay::test::seal_request(*keys, id, plaintext);
    const std::string text = R"({"type":"request","id":")" + std::string(id) + R"(","enc":")" + sealed.enc +
                             R"(","ct":")" + sealed.ct + R"("})";
    runtime_.block_on([](const relay::FrameContext& c, std::string t) -> asio::awaitable<void> {
      relay::handle_server_frame(c, t);
      co_return;
    }(context, text));
    return sealed.answer_key;
  };
  // Opens the frames that carry this id; the exact matches below therefore also prove that a
  // request is answered once.
  const auto answers = [&](std::string_view id, const std::array<std::uint8_t, 32>& key) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& frame : frames) {
      if (frame.id == id) out.push_back(relay::test::open_answer(key, id, frame));
    }
    return out;
  };
  // Polls for up to about 3 seconds, 300 rounds of 10 ms, and checks once more after the last
  // sleep.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  const std::string first = "01890a5d-ac96-774b-bcce-b302099a8057";
  // No pixel count is given, so the call also shows that the scroll distance may be left out.
  const auto key = send(first, R"({"input":{"direction":"down"},"tool":"browser_scroll"})");
  ASSERT_TRUE(eventually([&] { return !answers(first, key).empty(); }));
  EXPECT_THAT(answers(first, key),
              ElementsAre(R"({"kind":"browser","result":{"url":"https://page.quorvel-test.net/","title":"A page","scroll_y":0.0}})"));

  const std::string second = "01890a5d-ac96-774b-bcce-b302099a8058";
  const auto second_key = send(second, R"({"tool":"browser_wait","input":{"timeout_ms":10000}})");
  // The cancel has to meet a running call, so the test waits for the acting mark first. It must
  // also arrive within the 600 ms action limit, or the answer would be the timeout error.
  ASSERT_TRUE(eventually([&] { return snapshot_local_browser_state(*browser_).acting.has_value(); }));
  // A cancel carries no sealed part; the id alone picks the request to stop.
  const std::string cancel = R"({"type":"cancel","id":")" + second + R"("})";
  runtime_.block_on([](const relay::FrameContext& c, std::string t) -> asio::awaitable<void> {
    relay::handle_server_frame(c, t);
    co_return;
  }(context, cancel));
  ASSERT_TRUE(eventually([&] { return !answers(second, second_key).empty(); }));
  EXPECT_THAT(answers(second, second_key), ElementsAre(R"({"kind":"error","code":"cancelled","message":"the request was cancelled"})"));
  // The aborted call leaves nothing acting and no log entry.
  EXPECT_TRUE(eventually([&] { return !snapshot_local_browser_state(*browser_).acting.has_value(); }));
  // The one entry is the first request's scroll.
  EXPECT_EQ(log().size(), 1u);
}

}  // namespace
}  // namespace quorvel::cdp
