// The relay task end to end against the fake chat server of tests/peers/chat-server, over TLS on
// loopback, with a clock the tests move by hand.
#include "relay/client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/time.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "cdp/testing.hpp"
#include "engine/catalogue.hpp"
#include "engine/turns.hpp"
#include "relay/manual_clock.hpp"
#include "relay/test_chat_server_suite.hpp"

namespace quorvel::relay {
namespace {

using namespace std::chrono_literals;
using test::FakeChatServer;
using Json = FakeChatServer::Json;
using providers::TurnEvent;
namespace ev = providers::turn_event;

// The engine's turns, scripted: the relay's task starts them, the test feeds their events.
class ScriptedTurns {
 public:
  TurnControl control() {
    return {
        [this](std::string provider, std::string, std::vector<providers::ChatMessage>, TurnSink sink)
            -> base::Result<std::string> {
          std::lock_guard lock(mutex_);
          sinks_.push_back(std::move(sink));
          providers_.push_back(std::move(provider));
          changed_.notify_all();
          return "turn-" + std::to_string(sinks_.size());
        },
        [this](const std::string& turn_id) {
          std::lock_guard lock(mutex_);
          cancelled_.push_back(turn_id);
          changed_.notify_all();
        },
    };
  }
  // The sink of the n-th turn (from 1), once it has started.
  TurnSink sink(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return sinks_.size() >= n; });
    return sinks_.size() >= n ? sinks_[n - 1] : TurnSink{};
  }
  bool cancelled(const std::string& turn_id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return std::find(cancelled_.begin(), cancelled_.end(), turn_id) != cancelled_.end();
    });
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return sinks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TurnSink> sinks_;
  std::vector<std::string> providers_;
  std::vector<std::string> cancelled_;
};

std::string uuid_at(std::chrono::system_clock::time_point at, unsigned n) { return FakeChatServer::request_id(at, n); }

constexpr const char* kTurn =
    R"({"provider":"local:x","model":"m","messages":[{"role":"user","content":"hi"}],"max_output_bytes":100})";

class RelayLoop : public test::ChatServerSuite {
 protected:
  void SetUp() override {
    ChatServerSuite::SetUp();
    if (HasFatalFailure()) return;
    // An engine whose catalogue the tests fill: empty at first.
    context_.engine.host = std::make_shared<providers::ProviderHost>();
    context_.engine.keys = context_.device_store;
    context_.engine.turns = std::make_shared<providers::TurnTable>();
    context_.engine.turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    context_.engine.preferences = std::make_shared<providers::SharedPreferences>();
    context_.environment.clock = clock_;
    context_.environment.turns = turns_.control();
    sync_server_clock();
  }
  void TearDown() override {
    if (task_) {
      task_->abort();
      (void)task_->wait();
    }
  }

  // The server checks proofs against the same clock the device signs them with.
  void sync_server_clock() {
    const auto offset = std::chrono::duration_cast<std::chrono::seconds>(clock_->realtime() -
                                                                         std::chrono::system_clock::now());
    ASSERT_FALSE(server_->command({{"op", "set_clock_offset"}, {"seconds", offset.count()}}));
  }
  void advance(RelayClock::Steady::duration by) {
    clock_->advance(by);
    sync_server_clock();
  }
  // Waits until a wait of exactly `left` is pending (one begun after the first `begun`), then
  // lets it pass.
  std::optional<std::size_t> pass_wait(RelayClock::Steady::duration left, std::size_t begun = 0) {
    const auto found = clock_->advance_when_pending(left, begun);
    sync_server_clock();
    return found;
  }

  // A device the server knows, stored in the keychain as pairing stores it.
  void store_device(const std::string& id, std::optional<std::uint64_t> paired_at = std::nullopt) {
    const auto stored =
        server_->register_new_device(id, paired_at.value_or(unix_seconds_or_zero(clock_->realtime())));
    ASSERT_TRUE(stored);
    ASSERT_TRUE(context_.device_store->save(providers::kDeviceAccount, *stored));
  }
  void start() { task_.emplace(runtime_.spawn(run_relay_client(clone_relay_context(context_)))); }

  bool status_becomes(DeviceState state, std::optional<std::string> id) {
    auto receiver = context_.device_status.subscribe();
    const DeviceStatus want{state, std::move(id)};
    auto waited = runtime_.block_on(
        base::async::with_timeout(20s, receiver.wait_for([&](const DeviceStatus& now) { return now == want; })));
    return waited && *waited;
  }
  Json next(const std::string& event) { return server_->next(event).value_or(Json{{"event", "none"}}); }
  void send(const Json& op) { ASSERT_FALSE(server_->command(op)); }
  std::string request(unsigned n, const std::string& plaintext) {
    const std::string id = uuid_at(clock_->realtime(), n);
    send({{"op", "send_request"}, {"id", id}, {"plaintext", plaintext}});
    return id;
  }
  // The next answer the server opened for `id`, with its sequence checked.
  std::string answer(const std::string& id) {
    const Json got = server_->next([&](const Json& e) { return e.value("event", "") == "answer" && e["id"] == id; })
                         .value_or(Json{});
    if (got.is_null()) return "(none)";
    EXPECT_TRUE(got["seq_ok"].get<bool>()) << got.dump();
    return got["text"].is_string() ? got["text"].get<std::string>() : "(unopened)";
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  ScriptedTurns turns_;
  std::optional<base::async::Task<void>> task_;
};

TEST_F(RelayLoop, ConnectsAnnouncesAndAnswersRelayedRequests) {
  const std::string device = "dev-a&b=c#d/e%f";
  store_device(device);
  start();
  const Json attempt = next("attempt");
  // The id cannot change the address; the proof verified against the key registered at pairing.
  EXPECT_EQ(attempt["target"], "/desktop/relay?device_id=dev-a%26b%3Dc%23d%2Fe%25f");
  EXPECT_EQ(attempt["device_id"], device);
  EXPECT_EQ(attempt["dpop"], "ok");
  EXPECT_EQ(attempt["headers"]["user-agent"], "Quorvel-Test/1");
  EXPECT_FALSE(attempt["headers"].contains("sec-websocket-protocol"));
  EXPECT_FALSE(attempt["headers"].contains("sec-websocket-extensions"));
  ASSERT_TRUE(status_becomes(DeviceState::Connected, device));
  EXPECT_EQ(next("suppliers")["providers"], Json::array());

  // A turn streams its sealed answers in sequence.
  const std::string id = request(1, kTurn);
  auto sink = turns_.sink(1);
  sink(TurnEvent{ev::Delta{"Hel"}});
  sink(TurnEvent{ev::Delta{"lo"}});
  sink(TurnEvent{ev::Done{"end_turn"}});
  EXPECT_EQ(answer(id), R"({"kind":"delta","text":"Hel"})");
  EXPECT_EQ(answer(id), R"({"kind":"delta","text":"lo"})");
  EXPECT_EQ(answer(id), R"({"kind":"done","stop":"end_turn"})");

  // A replay, and requests whose ids lie outside the time window, get nothing.
  send({{"op", "replay"}, {"id", id}});
  for (auto offset : {301s, -301s}) {
    send({{"op", "send_request"}, {"id", uuid_at(clock_->realtime() + offset, 2)}, {"plaintext", kTurn}});
  }
  // Frames that do not read or do not open are dropped; the connection stays.
  send({{"op", "send_text"}, {"text", "not a frame"}});
  send({{"op", "send_text"}, {"text", R"({"type":"cancel","id":"x","enc":"y"})"}});
  send({{"op", "send_request"}, {"id", uuid_at(clock_->realtime(), 5)}, {"plaintext", kTurn}, {"tamper", "flip_ct"}});
  // A browser call is refused: this context has no local browser.
  const std::string tool = request(3, R"({"tool":"browser_screenshot","input":{}})");
  EXPECT_EQ(answer(tool), R"({"kind":"error","code":"tool_denied","message":"this device runs no local browser"})");
  EXPECT_EQ(turns_.started(), 1u);

  // A cancel stops a running turn; its cancellation is the one final answer.
  const std::string second = request(4, kTurn);
  auto second_sink = turns_.sink(2);
  send({{"op", "send_cancel"}, {"id", second}});
  ASSERT_TRUE(turns_.cancelled("turn-2"));
  second_sink(TurnEvent{ev::Cancelled{}});
  second_sink(TurnEvent{ev::Delta{"late"}});
  EXPECT_EQ(answer(second), R"({"kind":"error","code":"cancelled","message":"the request was cancelled"})");

  // Still the first connection.
  send({{"op", "ping"}, {"payload", "abc"}});
  const Json pong = next("pong");
  EXPECT_EQ(pong["payload"], "abc");
  EXPECT_EQ(pong["n"], attempt["n"]);
  EXPECT_TRUE(server_->quiet("answer"));
  EXPECT_EQ(server_->all([&](const Json& e) { return e.value("event", "") == "answer" && e["id"] == id; }).size(), 3u);
}


// Browser calls reach the local browser's dispatcher and are answered sealed; a cancel, and the
// connection's end, stop one that runs.
TEST_F(RelayLoop, BrowserCallsRunOnTheLocalBrowser) {
  cdp::testing::FakePage page;
  auto resolver = std::make_shared<cdp::testing::FakeHostResolver>();
  resolver->map("page.quorvel-test.net", {cdp::Ipv4Address{0x5db8d822}});  // 93.184.216.34
  auto browser = std::make_shared<cdp::LocalBrowser>(resolver,
                                                     base::async::WatchSender<cdp::LocalBrowserState>({}),
                                                     base::async::CounterWatch(0));
  ASSERT_TRUE(cdp::testing::store_ready_session(runtime_, *browser, page.address()));
  page.on_script("scroll", [](const base::JsonValue&) { return cdp::testing::script_returns(600); });
  context_.browser_control = browser;
  store_device("dev-b");
  start();
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-b"));

  const std::string scroll = request(1, R"({"tool":"browser_scroll","input":{"direction":"down","pixels":600}})");
  EXPECT_EQ(answer(scroll),
            R"({"kind":"browser","result":{"url":"https://page.quorvel-test.net/","title":"A page","scroll_y":600.0}})");
  const auto acting = [&] { return cdp::snapshot_local_browser_state(*browser).acting.has_value(); };
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  const std::string cancelled = request(2, R"({"tool":"browser_wait","input":{"timeout_ms":10000}})");
  ASSERT_TRUE(eventually(acting));
  send({{"op", "send_cancel"}, {"id", cancelled}});
  EXPECT_EQ(answer(cancelled), R"({"kind":"error","code":"cancelled","message":"the request was cancelled"})");
  EXPECT_TRUE(eventually([&] { return !acting(); }));

  (void)request(3, R"({"tool":"browser_wait","input":{"timeout_ms":10000}})");
  ASSERT_TRUE(eventually(acting));
  send({{"op", "drop"}});
  EXPECT_TRUE(eventually([&] { return !acting(); }));
  // Only the call that finished is in the page's log.
  EXPECT_EQ(cdp::snapshot_local_browser_state(*browser).log,
            (std::vector<cdp::BrowserLogEntry>{{"browser_scroll", "600 px", true}}));
}

TEST_F(RelayLoop, AnnouncesTheFirst64SuppliersOnceAndAgainWhenOneChanges) {
  std::vector<providers::ProviderEntry> entries;
  for (int n = 0; n < 70; ++n) {
    providers::ProviderEntry entry;
    entry.id = "acp:agent-" + std::to_string(n);
    entry.title = "Agent " + std::to_string(n);
    entry.binary = "/nonexistent/agent";
    entry.driver = providers::driver::Acp{};
    entry.kind = providers::ProviderKind::Acp;
    entries.push_back(std::move(entry));
  }
  const auto publish = [&] {
    std::unique_lock lock(context_.engine.host->catalogue_lock);
    context_.engine.host->catalogue = std::make_shared<const std::vector<providers::ProviderEntry>>(entries);
  };
  publish();
  store_device("dev-suppliers");
  start();
  const Json first = next("suppliers")["providers"];
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first[0]["id"], "acp:agent-0");
  EXPECT_EQ(first[63]["id"], "acp:agent-63");
  EXPECT_EQ(first[5]["state"], "not_installed");

  // The list is looked at again every 300 s, and not sent while it is the same. The server's
  // pings keep the connection from its idle limit meanwhile.
  for (int minute = 0; minute < 5; ++minute) {
    advance(60s);
    send({{"op", "ping"}, {"payload", "keep"}});
    ASSERT_EQ(next("pong")["payload"], "keep");
  }
  EXPECT_TRUE(server_->quiet("suppliers"));

  // A change of one provider's state is sent at once.
  entries[5].binary = "/bin/sh";
  publish();
  base::async::notify_unit_watchers(context_.engine.providers_changed);
  const Json second = next("suppliers")["providers"];
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(second[5]["state"], "ready");
  EXPECT_EQ(server_->all("connected").size(), 1u);
}

TEST_F(RelayLoop, EachServerFaultEndsTheConnectionAndTheNextComesFiveSecondsLater) {
  store_device("dev-faults");
  start();
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-faults"));
  const std::vector<Json> faults = {
      {{"op", "close"}, {"code", 1000}},
      {{"op", "send_binary"}, {"text", "{}"}},
      {{"op", "send_masked"}, {"text", R"({"type":"cancel","id":"x"})"}},
      {{"op", "send_large"}, {"bytes", 4 * 1024 * 1024 + 1}},
      {{"op", "drop"}},
      {{"op", "idle"}},
  };
  unsigned n = 0;
  for (const auto& fault : faults) {
    // A turn running when the connection ends is stopped and gets no answer.
    const std::string id = request(++n, kTurn);
    ASSERT_TRUE(turns_.sink(n)) << fault.dump();
    if (fault["op"] == "idle") {
      ASSERT_TRUE(pass_wait(75s)) << fault.dump();
    } else {
      send(fault);
    }
    ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-faults")) << fault.dump();
    EXPECT_TRUE(turns_.cancelled("turn-" + std::to_string(n))) << fault.dump();
    turns_.sink(n)(TurnEvent{ev::Delta{"after the end"}});
    ASSERT_TRUE(pass_wait(5s)) << fault.dump();
    ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-faults")) << fault.dump();
  }
  EXPECT_TRUE(server_->all("answer").empty());
}

TEST_F(RelayLoop, ACloseWith4403ReconnectsAtOnceButNotTwiceInARow) {
  store_device("dev-4403");
  start();
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-4403"));
  (void)next("attempt");
  send({{"op", "close"}, {"code", 4403}});
  // No back-off: the next attempt comes without the clock moving.
  EXPECT_EQ(next("attempt")["device_id"], "dev-4403");
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-4403"));
  send({{"op", "close"}, {"code", 4403}});
  ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-4403"));
  EXPECT_TRUE(server_->quiet("attempt"));
  ASSERT_TRUE(pass_wait(5s));
  EXPECT_EQ(next("attempt")["device_id"], "dev-4403");
}

TEST_F(RelayLoop, ARefusedDeviceIsPendingWhileYoungAndForgottenOnceOld) {
  // Paired 500 s before the first attempt.
  store_device("dev-young", unix_seconds_or_zero(clock_->realtime()) - 500);
  send({{"op", "relay_actions"}, {"actions", Json::array({"403", "403", "403", "403", "403", "403", "403"})}});
  auto agent = std::make_shared<workspace::WorkspaceAgent>("/nonexistent", base::async::WatchSender<workspace::GrantsView>{{}},
                                                           std::make_shared<workspace::Approver>());
  agent->registry.emplace(1, workspace::FolderGrant{});
  context_.folder_tool_agent = agent;
  std::size_t begun = clock_->waits_begun();
  start();
  ASSERT_TRUE(status_becomes(DeviceState::Pending, "dev-young"));
  // Refusals within 660 s of the pairing wait 5, 10, 20, 40, 60 and 60 s: the sixth comes at
  // 635 s.
  for (auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) {
    (void)next("attempt");
    // Each attempt first waits on its own 20 s limit; the back-off is the wait begun after it.
    const auto passed = pass_wait(wait, begun + 1);
    ASSERT_TRUE(passed) << wait.count();
    begun = *passed;
    EXPECT_EQ(read_device_status(context_.device_status), (DeviceStatus{DeviceState::Pending, "dev-young"}));
  }
  // The seventh, at 695 s, forgets the device.
  EXPECT_EQ(next("attempt")["device_id"], "dev-young");
  ASSERT_TRUE(status_becomes(DeviceState::Unpaired, std::nullopt));
  EXPECT_FALSE(context_.device_store->load(providers::kDeviceAccount).value());
  EXPECT_TRUE(agent->registry.empty());
  EXPECT_TRUE(server_->quiet("attempt"));
}

TEST_F(RelayLoop, ADeviceRefusedAfterItConnectedIsForgottenAtOnce) {
  store_device("dev-revoked");
  start();
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-revoked"));
  send({{"op", "relay_actions"}, {"actions", Json::array({"403"})}});
  send({{"op", "close"}, {"code", 1000}});
  ASSERT_TRUE(pass_wait(5s));
  ASSERT_TRUE(status_becomes(DeviceState::Unpaired, std::nullopt));
  EXPECT_FALSE(context_.device_store->load(providers::kDeviceAccount).value());
}

TEST_F(RelayLoop, UpgradeRequiredStopsTheLoopUntilItIsLifted) {
  store_device("dev-old");
  send({{"op", "relay_actions"}, {"actions", Json::array({"426"})}});
  start();
  (void)next("attempt");
  ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-old"));
  auto required = context_.update_required.subscribe();
  ASSERT_TRUE(runtime_.block_on(base::async::with_timeout(20s, required.wait_for([](bool v) { return v; })))->has_value());
  // The demand is raised just after the mode, from the loop's own thread.
  auto demand = context_.update_demand.subscribe();
  EXPECT_TRUE(runtime_.block_on(base::async::with_timeout(20s, demand.wait_for([](bool v) { return v; })))->has_value());
  // Nothing waits on a timer meanwhile: the loop only waits for the watch.
  ASSERT_TRUE(clock_->wait_until_pending([](const auto& waits) { return waits.empty(); }));
  advance(3600s);
  EXPECT_TRUE(server_->quiet("attempt"));
  context_.update_required.send(false);
  EXPECT_EQ(next("attempt")["device_id"], "dev-old");
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-old"));
}

TEST_F(RelayLoop, AHandshakeWithoutAnswerFailsAfterTwentySeconds) {
  store_device("dev-stall");
  send({{"op", "relay_actions"}, {"actions", Json::array({"stall", "500"})}});
  start();
  (void)next("attempt");
  ASSERT_TRUE(pass_wait(20s));
  ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-stall"));
  ASSERT_TRUE(pass_wait(5s));
  (void)next("attempt");  // answered 500: failed, the back-off doubles
  ASSERT_TRUE(pass_wait(10s));
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-stall"));
  send({{"op", "release_stalled"}});
}

TEST_F(RelayLoop, AWakeDuringAnAttemptIsSeenWhenTheAttemptEnds) {
  store_device("dev-wake");
  // The attempt succeeds after the wake: the new connection ends at once, 5 s later it is back.
  send({{"op", "relay_actions"}, {"actions", Json::array({"hold"})}});
  start();
  (void)next("attempt");
  base::async::notify_unit_watchers(context_.relay_wake);
  send({{"op", "release_held"}});
  (void)next("connected");
  ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-wake"));
  ASSERT_TRUE(pass_wait(5s));
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-wake"));

  // The attempt fails after the wake: its back-off ends at once, reset to 5 s.
  send({{"op", "relay_actions"}, {"actions", Json::array({"stall", "500", "500"})}});
  send({{"op", "close"}, {"code", 1000}});
  ASSERT_TRUE(pass_wait(5s));
  (void)next("attempt");
  (void)next("attempt");
  base::async::notify_unit_watchers(context_.relay_wake);
  ASSERT_TRUE(pass_wait(20s));
  (void)next("attempt");  // 500, with no wait before it
  ASSERT_TRUE(pass_wait(5s));
  (void)next("attempt");
  send({{"op", "release_stalled"}});
}

TEST_F(RelayLoop, TrustsOnlyItsBuiltInRootsAndItsTestSetting) {
  store_device("dev-trust");
  // The server's authority in the system's trust store counts for nothing.
  auto base = base::fs::private_temp_base();
  ASSERT_TRUE(base);
  auto folder = base::fs::make_unique_dir(*base, "qv-relay-ca-");
  ASSERT_TRUE(folder);
  std::ofstream(*folder / "ca.pem") << server_->ca_pem();
  struct Trust {
    std::filesystem::path folder;
    explicit Trust(std::filesystem::path f) : folder(std::move(f)) {
      ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
      ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
    }
    ~Trust() {
      ::unsetenv("SSL_CERT_FILE");
      ::unsetenv("SSL_CERT_DIR");
      std::filesystem::remove_all(folder);
    }
  } trust(*folder);
  context_.environment.extra_roots_pem.clear();
  start();
  (void)next("tls_error");
  ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-trust"));
  // Each failed attempt is retried with the back-off; none reaches the handshake.
  ASSERT_TRUE(pass_wait(5s));
  (void)next("tls_error");
  ASSERT_TRUE(pass_wait(10s));
  (void)next("tls_error");
  EXPECT_TRUE(server_->all("attempt").empty());
}

TEST_F(RelayLoop, ACertificateForAnotherNameIsRefused) {
  FakeChatServer other("DNS:other.example");
  ASSERT_TRUE(other.started());
  context_.base_address = other.base_address();
  context_.environment.extra_roots_pem = other.ca_pem();
  store_device("dev-name");
  start();
  (void)other.next("tls_error");
  ASSERT_TRUE(status_becomes(DeviceState::Offline, "dev-name"));
  EXPECT_TRUE(other.all("attempt").empty());
}

TEST_F(RelayLoop, WithoutADeviceItWaitsForAPairing) {
  start();
  ASSERT_TRUE(status_becomes(DeviceState::Unpaired, std::nullopt));
  ASSERT_TRUE(clock_->wait_until_pending([](const auto& waits) { return waits.empty(); }));
  advance(3600s);
  EXPECT_TRUE(server_->quiet("attempt"));
  // What the pairing command does: store the device, then wake the relay.
  store_device("dev-new");
  base::async::notify_unit_watchers(context_.relay_wake);
  EXPECT_EQ(next("attempt")["device_id"], "dev-new");
  ASSERT_TRUE(status_becomes(DeviceState::Connected, "dev-new"));
}

}  // namespace
}  // namespace quorvel::relay
