#include "app/update_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/headless_app_testing.hpp"
#include "app/shell.hpp"
#include "app/test_support.hpp"
#include "app/update.hpp"
#include "app/update_rules.hpp"
#include "base/async/time.hpp"
#include "base/build_settings.hpp"
#include "base/http/test_server.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace shell = platform::shell;
using base::http::testing::TestServer;
using namespace std::chrono_literals;
using testing::eventually;
namespace ev = update_event;
using Kind = UpdateCheckOutcome::Kind;

const std::string kHost(base::build::kChatHost);

std::string config_body(std::string_view minimum, std::string_view download = "") {
  return R"({"min_version_macos":")" + std::string(minimum) + R"(","recommended_version_macos":"9.0.0",)" +
         R"("min_version_windows":"0.0.1","recommended_version_windows":"9.0.0","download_url_macos":")" +
         std::string(download) + R"(","news":{"any":[1,2]}})";
}

TEST(DesktopConfigAnswer, ReadAsTheRulesSay) {
  const std::string site = "https://" + std::string(base::build::kDownloadsHost) + "/desktop/";
  struct Case {
    std::string body;
    UpdateCheckOutcome outcome;
  };
  const std::vector<Case> cases = {
      {config_body("0.2.2"), {Kind::Acceptable, {}, std::nullopt}},
      {config_body("0.2.1"), {Kind::Acceptable, {}, std::nullopt}},
      {config_body("0.2.3", site + "mac/"), {Kind::Required, site + "mac/", "0.2.3"}},
      {config_body(" v0.3.0 "), {Kind::Required, site, " v0.3.0 "}},
      {config_body("0.2.3", "https://elsewhere.example/desktop/"), {Kind::Required, site, "0.2.3"}},
      {config_body("0.2.3", "http://" + std::string(base::build::kDownloadsHost) + "/desktop/"),
       {Kind::Required, site, "0.2.3"}},
      {config_body("0.2.2-rc.1"), {Kind::Acceptable, {}, std::nullopt}},
      {config_body("newest"), {Kind::Acceptable, {}, std::nullopt}},
      // download_url_macos may be left out; the array form in key order is read too.
      {R"({"min_version_macos":"1.0.0","recommended_version_macos":"","min_version_windows":"","recommended_version_windows":""})",
       {Kind::Required, site, "1.0.0"}},
      {R"(["1.0.0","","",""])", {Kind::Required, site, "1.0.0"}},
      {R"({"recommended_version_macos":"","min_version_windows":"","recommended_version_windows":""})",
       {Kind::BadAnswer, {}, std::nullopt}},
      {R"({"min_version_macos":1,"recommended_version_macos":"","min_version_windows":"","recommended_version_windows":""})",
       {Kind::BadAnswer, {}, std::nullopt}},
      {R"({"min_version_macos":"9.0.0","min_version_macos":"9.0.0","recommended_version_macos":"","min_version_windows":"","recommended_version_windows":""})",
       {Kind::BadAnswer, {}, std::nullopt}},
      {"[]", {Kind::BadAnswer, {}, std::nullopt}},
      {"\"0.3.0\"", {Kind::BadAnswer, {}, std::nullopt}},
      {"<html>maintenance</html>", {Kind::BadAnswer, {}, std::nullopt}},
      {"", {Kind::BadAnswer, {}, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of_config(c.body, "0.2.2"), c.outcome) << c.body;
  EXPECT_EQ(outcome_of_config(config_body("9.0.0"), "dev").kind, Kind::Acceptable);
  EXPECT_EQ(desktop_user_agent("0.2.2"), "Quorvel-Desktop/0.2.2 macOS");
}

// The chat host played by a loopback server whose answer the test sets; the downloads host's
// update feed on it has nothing newer unless the test says otherwise.
class ConfigServer {
 public:
  using Answer = std::function<TestServer::Reply(const TestServer::Request&)>;
  ConfigServer() : server_([this](const TestServer::Request& request) { return answer(request); }, options()) {
    testing::clear_proxy_environment();
  }
  void set(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void set_config(const std::string& body) {
    set([body](const TestServer::Request&) { return TestServer::reply(200, body, {{"Content-Type", "application/json"}}); });
  }
  void set_feed(unsigned status) {
    std::lock_guard lock(mutex_);
    feed_status_ = status;
  }
  [[nodiscard]] std::size_t config_requests() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target == "/desktop/config" ? 1u : 0u;
    return count;
  }
  [[nodiscard]] const TestServer& server() const { return server_; }
  [[nodiscard]] base::http::NetworkOverrides overrides() const {
    auto overrides = server_.overrides_for(kHost);
    const auto feed = server_.overrides_for(std::string(base::build::kDownloadsHost));
    overrides.connect_to.insert(overrides.connect_to.end(), feed.connect_to.begin(), feed.connect_to.end());
    return overrides;
  }

 private:
  static TestServer::Options options() {
    TestServer::Options options;
    options.names = {kHost, std::string(base::build::kDownloadsHost)};
    return options;
  }
  TestServer::Reply answer(const TestServer::Request& request) {
    std::lock_guard lock(mutex_);
    if (request.target.ends_with("/latest.json")) return TestServer::reply(feed_status_);
    return answer_(request);
  }
  std::mutex mutex_;
  Answer answer_ = [](const TestServer::Request&) { return TestServer::reply(200, config_body("0.1.0")); };
  unsigned feed_status_ = 204;
  TestServer server_;
};

UpdateCheckOutcome fetch(base::async::Runtime& runtime, const ConfigServer& server, std::string base_address) {
  return runtime.block_on(fetch_update_outcome(std::move(base_address), "0.2.2", server.overrides())).value();
}

TEST(DesktopConfigFetch, TheRequestAndEachAnswer) {
  ConfigServer config;
  base::async::Runtime runtime;
  const std::string base = chat_origin();
  config.set_config(config_body("0.2.2"));
  EXPECT_EQ(fetch(runtime, config, base + "//").kind, Kind::Acceptable);
  const auto request = config.server().requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/desktop/config");
  EXPECT_EQ(request.header("User-Agent"), "Quorvel-Desktop/0.2.2 macOS");
  EXPECT_EQ(request.header("Accept"), "application/json");

  struct Case {
    std::string what;
    ConfigServer::Answer answer;
    UpdateCheckOutcome outcome;
  };
  const auto padded = [](std::size_t size) {
    std::string body = config_body("0.2.2");
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  const std::vector<Case> cases = {
      {"426", [](auto&) { return TestServer::reply(426, config_body("0.1.0")); },
       {Kind::Required, default_manual_download_url(), std::nullopt}},
      {"426 announcing a huge body", [](auto&) {
         return TestServer::Reply{{TestServer::head(426, {{"Content-Length", "99999999"}})}};
       }, {Kind::Required, default_manual_download_url(), std::nullopt}},
      {"500", [](auto&) { return TestServer::reply(500, config_body("9.0.0")); }, {Kind::BadAnswer, {}, std::nullopt}},
      {"302 to a config that would demand", [](auto& r) {
         if (r.target != "/desktop/config") return TestServer::reply(200, config_body("9.0.0"));
         return TestServer::reply(302, "", {{"Location", "/other"}});
       }, {Kind::BadAnswer, {}, std::nullopt}},
      {"16384 bytes", [&](auto&) { return TestServer::reply(200, padded(16384)); }, {Kind::Acceptable, {}, std::nullopt}},
      {"16385 bytes", [&](auto&) { return TestServer::reply(200, padded(16385)); }, {Kind::BadAnswer, {}, std::nullopt}},
      {"16385 bytes, no length announced", [&](auto&) {
         return TestServer::Reply{{TestServer::head(200, {{"Connection", "close"}}), padded(16385)}};
       }, {Kind::BadAnswer, {}, std::nullopt}},
      {"truncated", [](auto&) {
         return TestServer::Reply{{TestServer::head(200, {{"Content-Length", "400"}}), config_body("9.0.0")}};
       }, {Kind::BadAnswer, {}, std::nullopt}},
      {"not JSON", [](auto&) { return TestServer::reply(200, "<html>maintenance</html>"); },
       {Kind::BadAnswer, {}, std::nullopt}},
      {"204", [](auto&) { return TestServer::reply(204); }, {Kind::BadAnswer, {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    config.set(c.answer);
    EXPECT_EQ(fetch(runtime, config, base), c.outcome) << c.what;
  }
}

asio::awaitable<std::array<UpdateCheckOutcome, 2>> both(base::http::NetworkOverrides silent,
                                                        base::http::NetworkOverrides stalled) {
  auto headers = base::async::spawn(fetch_update_outcome(chat_origin(), "0.2.2", std::move(silent)));
  auto body = co_await fetch_update_outcome(chat_origin(), "0.2.2", std::move(stalled));
  // Awaited apart: g++ 12 mishandles a co_await inside a braced initializer.
  auto first = co_await headers.join();
  std::array<UpdateCheckOutcome, 2> outcomes{first.value(), body};
  co_return outcomes;
}

TEST(DesktopConfigFetch, StallsPastTheLimitAndNoServer) {
  TestServer::Options options;
  options.names = {kHost};
  TestServer silent([](const TestServer::Request&) { return TestServer::Reply{{}, 0ms, true}; }, options);
  TestServer stalled([](const TestServer::Request&) {
    return TestServer::Reply{{TestServer::head(200, {{"Content-Length", "300"}}), config_body("9.0.0").substr(0, 40)}, 0ms, true};
  }, options);
  base::async::Runtime runtime;
  // Both at once: the 5 s limit passes once.
  const auto started = std::chrono::steady_clock::now();
  const auto outcomes = runtime.block_on(both(silent.overrides_for(kHost), stalled.overrides_for(kHost))).value();
  EXPECT_EQ(outcomes[0].kind, Kind::Unreachable);
  EXPECT_EQ(outcomes[1].kind, Kind::BadAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);

  base::http::NetworkOverrides nothing;
  nothing.connect_to.push_back({kHost, 443, "127.0.0.1", 1});
  EXPECT_EQ(runtime.block_on(fetch_update_outcome(chat_origin(), "0.2.2", nothing)).value().kind, Kind::Unreachable);
  // A server the client does not trust.
  auto untrusted = silent.overrides_for(kHost);
  untrusted.trusted_roots_pem = stalled.certificates().ca_pem;
  EXPECT_EQ(runtime.block_on(fetch_update_outcome(chat_origin(), "0.2.2", untrusted)).value().kind, Kind::Unreachable);
}

// The update loop's clock, stepped by the test, which can also see the deadline of the loop's
// latest sleep (so it steps the clock only once the loop waits).
class ManualClock final : public UpdateClock {
 public:
  [[nodiscard]] base::async::Clock::time_point now() const override { return *now_.borrow(); }
  [[nodiscard]] asio::awaitable<void> sleep_until(base::async::Clock::time_point deadline) const override {
    auto now = now_.subscribe();
    last_deadline_.store(deadline.time_since_epoch().count());
    (void)co_await now.wait_for([deadline](base::async::Clock::time_point at) { return at >= deadline; });
  }
  void advance(base::async::Clock::duration step) const {
    now_.send_modify([step](base::async::Clock::time_point& at) { at += step; });
  }
  [[nodiscard]] bool sleeping_until(base::async::Clock::time_point deadline) const {
    return last_deadline_.load() == deadline.time_since_epoch().count();
  }

 private:
  base::async::WatchSender<base::async::Clock::time_point> now_{base::async::Clock::now()};
  mutable std::atomic<base::async::Clock::rep> last_deadline_{0};
};

// A headless shell with window "main", the core, the relay's watches and the config server; the
// loop or single checks run on a run time of the fixture's.
class UpdateLoop : public testing::HeadlessAppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_app(
        "qv-update-",
        [](shell::Builder& builder) { builder.updater(std::string(base::build::kUpdaterPublicKey)); },
        "https://" + kHost + "/"));
    ShellNetwork network;
    network.overrides = config_.overrides();
    network.clock = clock_;
    core_ = make_app_core(std::move(network));
    relay_.base_address = chat_origin();
  }
  void TearDown() override {
    runtime_.shutdown();
    stop_app();
  }

  void start_loop() { (void)runtime_.spawn(run_update_loop(*shell_, relay::clone_relay_context(relay_), core_)); }
  void check_once() { ASSERT_TRUE(runtime_.block_on(check_for_update(*shell_, relay_, core_))); }

  // Nothing more happens for a while.
  [[nodiscard]] bool stays_at(std::size_t checks) {
    std::this_thread::sleep_for(150ms);
    return config_.config_requests() == checks;
  }
  [[nodiscard]] bool finished() const { return *core_->check_finished.borrow(); }
  [[nodiscard]] std::vector<std::string> history() {
    shell_->sync();
    return shell_->webview("main")->history;
  }
  [[nodiscard]] std::uint8_t state() const { return read_update_state(*core_).number(); }
  [[nodiscard]] bool required_watch() const { return *relay_.update_required.borrow(); }
  [[nodiscard]] bool demand_watch() const { return *relay_.update_demand.borrow(); }

  ConfigServer config_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppCore> core_;
  relay::RelayContext relay_;
  base::async::Runtime runtime_;
};

TEST_F(UpdateLoop, EachOutcomeLeadsWhereItShould) {
  const std::string page = std::string(kOfflineScheme) + "://localhost/update-required?s=";
  // Unreachable in Idle: the failure is kept; in Ready nothing changes.
  config_.set([](auto&) { return TestServer::Reply{{"not HTTP at all\r\n\r\n"}}; });
  check_once();
  EXPECT_TRUE(finished());
  EXPECT_EQ(read_update_state(*core_).phase, UpdateState::Phase{update::Failed{std::string(kDesktopConfigUnreachable)}});
  (void)apply_update_events(*core_, {ev::CheckStarted{}, ev::PendingReady{"0.3.0"}});
  check_once();
  EXPECT_EQ(state(), 12);

  // A bad answer (not JSON, too big, a redirect) goes on to the optional download, which finds
  // nothing newer.
  (void)apply_update_events(*core_, {ev::CheckStarted{}, ev::NoNewerRelease{}});
  for (const auto& answer : std::vector<ConfigServer::Answer>{
           [](auto&) { return TestServer::reply(200, "{broken"); },
           [](auto&) { return TestServer::reply(200, std::string(16385, ' ')); },
           [](auto&) { return TestServer::reply(307, "", {{"Location", "/desktop/config2"}}); }}) {
    config_.set(answer);
    check_once();
    EXPECT_EQ(state(), 10);
  }
  EXPECT_FALSE(required_watch());
  EXPECT_TRUE(history().size() == 1);

  // 426: the required mode with the default address, the page shown, the watch set; the required
  // download then finds nothing newer on the feed (the page shows its start and its end).
  config_.set([](auto&) { return TestServer::reply(426); });
  check_once();
  const UpdateState none_newer{update::RequiredFailed{std::string(kNoNewerReleaseYet)},
                               {default_manual_download_url(), std::nullopt}};
  EXPECT_EQ(read_update_state(*core_), none_newer);
  EXPECT_TRUE(required_watch());
  EXPECT_TRUE(core_->update_required->load());
  EXPECT_TRUE(eventually([&] { return history().back() == page + "3"; }));

  // Unreachable or bad while required: the mode stays and the required download looks again.
  config_.set([](auto&) { return TestServer::reply(503); });
  check_once();
  EXPECT_EQ(read_update_state(*core_), none_newer);
  EXPECT_TRUE(eventually([&] { return history().back() == page + "5"; }));

  // A minimum above this version: the mode stays, now with the config's address and minimum.
  const std::string site = "https://" + std::string(base::build::kDownloadsHost) + "/desktop/mac";
  config_.set_config(config_body("0.3.0", site));
  check_once();
  EXPECT_EQ(read_update_state(*core_),
            (UpdateState{update::RequiredFailed{std::string(kNoNewerReleaseYet)}, {site, "0.3.0"}}));
  EXPECT_TRUE(eventually([&] { return history().back() == page + "8"; }));

  // Acceptable: the mode ends, both watches clear, the start page loads again; the optional
  // download finds nothing newer.
  (void)relay_.update_demand.send_if_changed(true);
  config_.set_config(config_body("0.2.2"));
  check_once();
  EXPECT_EQ(state(), 10);
  EXPECT_FALSE(core_->update_required->load());
  EXPECT_FALSE(required_watch());
  EXPECT_FALSE(demand_watch());
  EXPECT_TRUE(eventually([&] { return history().back() == std::string(kOfflineScheme) + "://localhost/retry"; }));
}

TEST_F(UpdateLoop, IntervalsCheckNowAndTheWakeRule) {
  config_.set_config(config_body("0.1.0"));
  config_.set_feed(500);  // each check ends Failed, which looks again after the short interval
  const auto waits_for = [&](std::chrono::seconds interval) {
    const auto from = clock_->now();
    return eventually([&] { return clock_->sleeping_until(from + interval); });
  };
  start_loop();
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 1 && finished(); }));

  // Failed: every 300 s.
  ASSERT_TRUE(waits_for(300s));
  clock_->advance(299s);
  EXPECT_TRUE(stays_at(1));
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 2; }));
  ASSERT_TRUE(waits_for(300s));

  // A wake 299 s after the last check checks nothing and starts the interval afresh.
  clock_->advance(299s);
  core_->wake.notify_one();
  ASSERT_TRUE(waits_for(300s));
  EXPECT_EQ(config_.config_requests(), 2u);
  clock_->advance(1s);  // 300 s after the check, 1 s into the new pass
  EXPECT_TRUE(stays_at(2));
  core_->wake.notify_one();  // now the last check is old enough
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 3; }));
  ASSERT_TRUE(waits_for(300s));

  // Up to date: every 1800 s. A check-now causes exactly one extra check.
  config_.set_feed(204);
  core_->check_now.notify_one();
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 4; }));
  ASSERT_TRUE(waits_for(1800s));
  EXPECT_TRUE(stays_at(4));
  clock_->advance(1799s);
  EXPECT_TRUE(stays_at(4));
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 5; }));
  ASSERT_TRUE(waits_for(1800s));

  // Raised again and again while a check runs: one more check after it, no more.
  config_.set([](auto&) { return TestServer::Reply{TestServer::reply(200, config_body("0.1.0")).parts, 300ms}; });
  core_->check_now.notify_one();
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 6; }));
  for (int i = 0; i < 3; ++i) core_->check_now.notify_one();
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 7; }));
  ASSERT_TRUE(waits_for(1800s));
  EXPECT_TRUE(stays_at(7));
}

TEST_F(UpdateLoop, ADemandEntersTheModeAndTheCheckDecides) {
  config_.set_config(config_body("0.1.0"));
  start_loop();
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 1; }));

  // A server's 426 elsewhere (the relay's): the mode at once, then a check that ends it.
  relay::mark_update_required(relay_);
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 2; }));
  ASSERT_TRUE(eventually([&] { return !demand_watch() && state() == 10; }));
  EXPECT_FALSE(required_watch());
  // The start page is posted to the main loop after the watches change: wait for it to load.
  const std::string retry = std::string(kOfflineScheme) + "://localhost/retry";
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    seen = history();
    return !seen.empty() && seen.back() == retry;
  }));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 2], std::string(kOfflineScheme) + "://localhost/update-required?s=1");

  // Kept by the config's own 426: a demand raised meanwhile starts no further check.
  config_.set([](auto&) { return TestServer::reply(426); });
  relay::mark_update_required(relay_);
  ASSERT_TRUE(eventually([&] { return config_.config_requests() == 3 && state() == 5; }));
  EXPECT_TRUE(demand_watch());
  (void)relay_.update_demand.send_if_changed(false);
  (void)relay_.update_demand.send_if_changed(true);
  EXPECT_TRUE(stays_at(3));
}

}  // namespace
}  // namespace quorvel::app
