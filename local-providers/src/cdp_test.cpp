#include "cdp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "cdp/launch.hpp"
#include "test_support.hpp"

namespace quorvel::cdp {
namespace {

using providers::testing::eventually;

class LocalBrowserTest : public ::testing::Test {
 protected:
  // A session as a finished start stores it, without a Chrome behind it. Its close waits for
  // Chrome's exit, which never comes, for `close_wait` in all.
  void store_session(std::chrono::milliseconds close_wait = std::chrono::milliseconds(0)) {
    BrowserTimings timings;
    timings.close_grace = close_wait / 2;
    timings.close_extra = close_wait / 2;
    auto [exited, exit_watch] = base::async::watch_channel<bool>(close_wait.count() == 0);
    exit_senders_.push_back(exited);
    std::lock_guard lock(browser_.session_mutex);
    browser_.session =
        std::make_shared<ChromeSession>(nullptr, exit_watch, ++browser_.start_generation,
                                        providers::ProcessTreeGuard(), std::nullopt, nullptr, timings);
    set_local_browser_state(browser_, BrowserStateCode::Ready);
  }
  std::uint64_t stops() const { return *browser_.stop_signal().borrow(); }
  std::string json() const { return write_local_browser_state_json(snapshot_local_browser_state(browser_)); }

  std::vector<base::async::WatchSender<bool>> exit_senders_;
  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 2, .blocking_threads = 2}};
  LocalBrowser browser_{system_host_resolver(),
                        base::async::WatchSender<LocalBrowserState>(LocalBrowserState{}),
                        base::async::CounterWatch(0)};
};

TEST_F(LocalBrowserTest, StateJsonAndItsWrites) {
  EXPECT_EQ(json(), R"({"state":"off","acting":null,"log":[]})");
  browser_.state().send_modify([](LocalBrowserState& state) {
    state.state = BrowserStateCode::Ready;
    state.acting = "browser_click";
    state.log = {{"browser_navigate", "a.example \"q\"", true}, {"browser_click", "#go", false}};
  });
  EXPECT_EQ(json(), R"({"state":"ready","acting":"browser_click","log":[)"
                    R"({"tool":"browser_navigate","detail":"a.example \"q\"","ok":true},)"
                    R"({"tool":"browser_click","detail":"#go","ok":false}]})");
  set_local_browser_state(browser_, BrowserStateCode::TakenOver);
  EXPECT_THAT(json(), ::testing::StartsWith(R"({"state":"taken_over","acting":"browser_click",)"));
  // Off clears the acting tool at once, and keeps the log.
  set_local_browser_state(browser_, BrowserStateCode::Off);
  EXPECT_THAT(json(), ::testing::StartsWith(R"({"state":"off","acting":null,"log":[{)"));
  reset_local_browser_state(browser_);
  EXPECT_EQ(json(), R"({"state":"starting","acting":null,"log":[]})");
}

TEST_F(LocalBrowserTest, ModesNeedASession) {
  set_local_browser_state(browser_, BrowserStateCode::Starting);
  for (auto code : {BrowserStateCode::TakenOver, BrowserStateCode::Ready}) {
    auto refused = set_local_browser_mode(browser_, code);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              base::fail(base::ErrorKind::ToolDenied, "the local browser is not open").error());
  }
  EXPECT_EQ(snapshot_local_browser_state(browser_).state, BrowserStateCode::Starting);
  EXPECT_EQ(stops(), 0u);

  store_session();
  auto taken = set_local_browser_mode(browser_, BrowserStateCode::TakenOver);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, browser_.session);
  EXPECT_EQ(snapshot_local_browser_state(browser_).state, BrowserStateCode::TakenOver);
  ASSERT_TRUE(set_local_browser_mode(browser_, BrowserStateCode::Ready).has_value());
  EXPECT_EQ(snapshot_local_browser_state(browser_).state, BrowserStateCode::Ready);
}

TEST_F(LocalBrowserTest, AStopRaisesTheSignalAndMovesTheGenerationWithOrWithoutASession) {
  ASSERT_TRUE(runtime_.block_on(stop_local_browser(browser_)));
  EXPECT_EQ(snapshot_local_browser_state(browser_).state, BrowserStateCode::Off);
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(browser_.start_generation, 1u);

  store_session();
  ASSERT_TRUE(runtime_.block_on(stop_local_browser(browser_)));
  EXPECT_FALSE(browser_.session);
  EXPECT_EQ(snapshot_local_browser_state(browser_).state, BrowserStateCode::Off);
  EXPECT_EQ(stops(), 2u);
  EXPECT_EQ(browser_.start_generation, 3u);
}

TEST_F(LocalBrowserTest, AStopThatFinishesLateLeavesANewerStartsStateAlone) {
  // A stop is still closing its session when a newer start has begun: the stop must not write
  // off over the newer start's state.
  store_session(std::chrono::milliseconds(400));
  auto stopping = runtime_.spawn(stop_local_browser(browser_));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(browser_.session_mutex);
    return browser_.session == nullptr;
  }));
  {
    std::lock_guard lock(browser_.session_mutex);
    ++browser_.start_generation;  // what a start that passed its checks does
    reset_local_browser_state(browser_);
  }
  ASSERT_TRUE(stopping.wait());
  EXPECT_EQ(snapshot_local_browser_state(browser_).state, BrowserStateCode::Starting);
}

TEST_F(LocalBrowserTest, EventsGoToThePageUntilOffOrUntilThePageHasGone) {
  struct Sink {
    std::mutex mutex;
    std::vector<std::string> sent;
    bool accept = true;
  };
  auto sink = std::make_shared<Sink>();
  const auto send = [sink](std::string text) {
    std::lock_guard lock(sink->mutex);
    if (!sink->accept) return false;
    sink->sent.push_back(std::move(text));
    return true;
  };
  const auto sent = [sink] {
    std::lock_guard lock(sink->mutex);
    return sink->sent;
  };
  auto page = std::make_shared<std::atomic<std::uint64_t>>(4);

  store_session();
  auto events = runtime_.spawn(send_local_browser_events(browser_.state().subscribe(), page, 4, send));
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  set_local_browser_state(browser_, BrowserStateCode::TakenOver);
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
  set_local_browser_state(browser_, BrowserStateCode::Off);
  ASSERT_TRUE(events.wait());
  EXPECT_THAT(sent(), ::testing::ElementsAre(::testing::HasSubstr("\"ready\""),
                                             ::testing::HasSubstr("\"taken_over\""),
                                             R"({"state":"off","acting":null,"log":[]})"));

  // The page that subscribed has gone: nothing more is sent, even when the state changes.
  {
    std::lock_guard lock(sink->mutex);
    sink->sent.clear();
  }
  set_local_browser_state(browser_, BrowserStateCode::Ready);
  auto old_page = runtime_.spawn(send_local_browser_events(browser_.state().subscribe(), page, 4, send));
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  page->fetch_add(1);
  set_local_browser_state(browser_, BrowserStateCode::TakenOver);
  ASSERT_TRUE(old_page.wait());
  EXPECT_EQ(sent().size(), 1u);

  // A send that fails ends the task.
  {
    std::lock_guard lock(sink->mutex);
    sink->accept = false;
  }
  auto refused = runtime_.spawn(send_local_browser_events(browser_.state().subscribe(), page, 5, send));
  EXPECT_TRUE(refused.wait());
}

}  // namespace
}  // namespace quorvel::cdp
