/*
 * Whole update runs are driven here, from the feed request to the replaced program file, followed
 * by small checks of the notification filter, the page timing and the feed address. A fixture test
 * publishes a feed and package, runs one of the coroutines to its end, then reads the state, the
 * slot, the notices and the file. Installation goes on in a blocking task after the coroutine
 * returns, so tests that expect it wait for the restart request before reading the file. The feed
 * and packages are shared with the server's handler under one mutex.
 */
#include "app/update_download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/config.hpp"
#include "app/headless_app_testing.hpp"
#include "app/shell.hpp"
#include "app/test_support.hpp"
#include "app/update.hpp"
#include "base/build_settings.hpp"
#include "base/http/test_server.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace ev = update_event;
using base::http::testing::TestServer;
using namespace std::chrono_literals;

const std::string kDownloads(base::build::kDownloadsHost);
// The path names one system, so these tests expect to run on 64-bit x86 Linux.
const std::string kFeedPath = "/desktop/linux-x86_64/latest.json";

using testing::eventually;
using testing::read_file;

// The downloads host played by a loopback HTTPS server: a feed and packages signed by the real
// minisign program with keys made here. The shell trusts key "a" only.
class UpdateDownload : public testing::HeadlessAppTest {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's keys.
    keys_ = fs::temp_directory_path() / ("qv-update-keys-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would otherwise mix old keys with
    // new ones.
    fs::remove_all(keys_);
    fs::create_directories(keys_);
    signers_.emplace("a", testing::MinisignSigner(keys_, "a"));
    signers_.emplace("b", testing::MinisignSigner(keys_, "b"));
  }
  static void TearDownTestSuite() {
    signers_.clear();
    fs::remove_all(keys_);
  }

  void SetUp() override {
    testing::clear_proxy_environment();
    ASSERT_TRUE(signers_.at("a").ok() && signers_.at("b").ok());
    // A fatal assertion inside `start_app` only leaves that function; this wrapper makes `SetUp`
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(start_app("qv-update-download-", [](shell::Builder& builder) {
      builder.window_state(".window-state.json", shell::kStateSize | shell::kStatePosition | shell::kStateMaximized)
          .updater(signers_.at("a").public_key_setting());
    }));
    // The program gets a directory of its own so that a test can count what an attempt leaves
    // beside it.
    fs::create_directories(folder_ / "installed");
    target_ = folder_ / "installed" / "quorvel-desktop";
    std::ofstream(target_) << "the running program";

    ShellNetwork network;
    network.overrides = server_.overrides_for(kDownloads);
    // Tight limits keep the failure cases quick: a stall shows after 300 ms, and just over 1 MiB
    // is already too large.
    network.update_limits.stall = 300ms;
    network.update_limits.package_bytes = 1 << 20;
    network.install_target = target_;
    core_ = make_app_core(std::move(network));
  }
  void TearDown() override {
    // The runtime goes first because an installation task holds a plain reference to the app.
    runtime_.shutdown();
    stop_app();
  }

  // The feed offers `version`; its package `content`, signed by `key`, is served as `serve` says.
  using Serve = std::function<TestServer::Reply(const std::string& content)>;
  static TestServer::Reply whole(const std::string& content) { return TestServer::reply(200, content); }
  // The signature always covers `content`, while `serve` decides what is really sent, so a test
  // can make the two differ.
  void publish(const std::string& version, const std::string& content, const std::string& key = "a",
               Serve serve = whole) {
    const fs::path package = folder_ / ("package-" + version);
    std::ofstream(package, std::ios::binary) << content;
    const std::string signature = signers_.at(key).sign(package);
    ASSERT_FALSE(signature.empty());
    const std::string path = "/packages/" + version;
    // `set_feed` takes `mutex_` itself, so it has to run before the lock below; the mutex is not
    // recursive. The signature is pasted into the JSON unescaped and must therefore contain no
    // quotes or line breaks.
    set_feed(TestServer::reply(200, R"({"version":")" + version + R"(","url":"https://)" + kDownloads + path +
                                        R"(","signature":")" + signature +
                                        R"(","notes":"fixes","pub_date":"2026-12-01T00:00:00Z","extra":[1]})"));
    std::lock_guard lock(mutex_);
    packages_[path] = [serve, content] { return serve(content); };
  }
  void set_feed(TestServer::Reply reply) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(reply);
  }
  // Counts by prefix, so "/packages/" covers every version while the feed path counts checks.
  [[nodiscard]] std::size_t requests_for(std::string_view prefix) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target.starts_with(prefix) ? 1u : 0u;
    return count;
  }

  // Puts the application in update-required mode with `minimum`.
  void require(std::optional<std::string> minimum) {
    (void)apply_update_event(*core_, ev::Required{"https://" + kDownloads + "/desktop/", std::move(minimum), true});
  }
  void run_optional() { ASSERT_TRUE(runtime_.block_on(download_optional_update(*shell_, core_))); }
  // Returns when the coroutine ends; an installation it spawned may still be running.
  void run_required() { ASSERT_TRUE(runtime_.block_on(download_required_update(*shell_, core_))); }

  [[nodiscard]] UpdateState state() const { return read_update_state(*core_); }
  [[nodiscard]] std::optional<std::string> ready() const { return *core_->ready_version.borrow(); }
  [[nodiscard]] std::optional<std::string> held() const { return read_pending_update_version(*core_); }
  [[nodiscard]] std::string installed() const { return read_file(target_); }
  // How often the update-required page was shown.
  [[nodiscard]] std::uint64_t update_pages() const { return core_->update_page_counter.load(); }

  static inline fs::path keys_;
  static inline std::map<std::string, testing::MinisignSigner> signers_;
  fs::path target_;
  std::mutex mutex_;
  TestServer::Reply feed_ = TestServer::reply(404);                      // under mutex_
  std::map<std::string, std::function<TestServer::Reply()>> packages_;  // under mutex_
  // Declared after the mutex, feed and packages its handler uses, so it is destroyed before them.
  TestServer server_{
      [this](const TestServer::Request& request) {
        // The lock is still held while a package's `serve` function runs, so such a function must
        // not call `publish` or `set_feed`.
        std::lock_guard lock(mutex_);
        if (request.target == kFeedPath) return feed_;
        const auto found = packages_.find(request.target);
        return found == packages_.end() ? TestServer::reply(404) : found->second();
      },
      TestServer::Options{.tls = true, .names = {kDownloads}, .certificates = std::nullopt}};
  std::shared_ptr<AppCore> core_;
  base::async::Runtime runtime_;
};

TEST_F(UpdateDownload, AnOptionalUpdateIsHeldAnnouncedOnceAndInstalledOnRestart) {
  publish("0.3.0", "program 0.3.0");
  run_optional();
  EXPECT_EQ(state().phase, UpdateState::Phase(update::Ready{"0.3.0"}));
  EXPECT_EQ(ready(), "0.3.0");
  // The optional path stops at holding the package; the file on disk must not change before a
  // restart is asked for.
  EXPECT_EQ(installed(), "the running program");
  auto notes = shell_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, 900001);
  EXPECT_EQ(notes[0].action_type, "desktop-update-ready");
  EXPECT_EQ(notes[0].title, "Обновление Quorvel");
  EXPECT_EQ(notes[0].body, "Версия v0.3.0 готова к установке. Нажмите, чтобы перезапустить и обновить.");

  // The same version again: no second download, no second notice, back to Ready.
  run_optional();
  EXPECT_EQ(state().number(), 12);
  EXPECT_EQ(requests_for("/packages/"), 1u);
  EXPECT_EQ(shell_->notifications().size(), 1u);

  // A newer one replaces it and is announced in its turn.
  publish("v0.3.1", "program 0.3.1");
  run_optional();
  // The slot keeps the version as the feed spelled it, prefix included, yet the notice below shows
  // a single "v".
  EXPECT_EQ(held(), "v0.3.1");
  notes = shell_->notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].body, "Версия v0.3.1 готова к установке. Нажмите, чтобы перезапустить и обновить.");
  EXPECT_EQ(installed(), "the running program");

  restart_and_update(core_, *shell_, runtime_);
  // The slot and the ready version are cleared before the task is spawned, so these two need no
  // waiting.
  EXPECT_FALSE(held());
  EXPECT_EQ(ready(), std::nullopt);
  // The restart is requested only after a successful installation, so from here on the new file
  // can be read.
  ASSERT_TRUE(eventually([&] { return shell_->restart_requested(); }));
  EXPECT_EQ(installed(), "program 0.3.1");
  // The old file was written by a plain stream without execute permission, so 0755 must come from
  // the installation.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  // Written by `restart_and_update` before it spawns the task, under the name given to the builder
  // in `SetUp`.
  EXPECT_TRUE(fs::exists(folder_ / ".window-state.json"));
  // The slot is empty now: a second call changes nothing.
  restart_and_update(core_, *shell_, runtime_);
  EXPECT_EQ(installed(), "program 0.3.1");
}

TEST_F(UpdateDownload, ARequiredUpdateIsInstalledAtOnceWhileThePageShowsProgress) {
  require("0.3.0");
  const std::string content(200 * 1024, 'p');
  publish("0.3.0", content, "a", [](const std::string& body) {
    TestServer::Reply reply{{TestServer::head(200, {{"Content-Length", std::to_string(body.size())}})}, 20ms};
    // 200 KiB in parts of 20 KiB makes ten parts of 10 % each, every one well over the 4 % step.
    for (std::size_t at = 0; at < body.size(); at += 20 * 1024) reply.parts.push_back(body.substr(at, 20 * 1024));
    return reply;
  });
  // Only the difference counts, so showings before this run do not matter.
  const std::uint64_t before = update_pages();
  run_required();
  EXPECT_EQ(state().phase, UpdateState::Phase(update::RequiredInstalling{"0.3.0"}));
  ASSERT_TRUE(eventually([&] { return shell_->restart_requested(); }));
  EXPECT_EQ(installed(), content);
  // Checking, found, at least every 4 % of ten even parts, downloaded.
  EXPECT_GE(update_pages() - before, 3u + 5u);
  // The upper bound catches a page shown for every small chunk. Steps of 4 % allow at most 25
  // showings, and the rest leaves room for those due by time.
  EXPECT_LT(update_pages() - before, 3u + 40u);
}

TEST_F(UpdateDownload, RequiredModeUsesAnAcceptableHeldUpdateAndDropsAnOldOne) {
  publish("0.3.0", "program 0.3.0");
  run_optional();
  ASSERT_EQ(held(), "0.3.0");
  const std::size_t feeds = requests_for(kFeedPath);

  // Held, but below the minimum: dropped before the check, which then finds nothing better.
  require("0.4.0");
  run_required();
  EXPECT_FALSE(held());
  // One more feed request shows that dropping the held update leads on to a normal check; the same
  // 0.3.0 is then offered and refused against 0.4.0.
  EXPECT_EQ(requests_for(kFeedPath), feeds + 1);
  EXPECT_EQ(state().phase, UpdateState::Phase(update::RequiredFailed{
                               "offered update 0.3.0 is still below required minimum 0.4.0"}));

  // Held and acceptable: installed without asking the feed.
  (void)apply_update_event(*core_, ev::NotRequired{true});
  // The slot was emptied above, so this run has to download 0.3.0 afresh.
  run_optional();
  ASSERT_EQ(held(), "0.3.0");
  require("0.3.0");
  const std::size_t checks = requests_for(kFeedPath);
  run_required();
  EXPECT_EQ(state().phase, UpdateState::Phase(update::RequiredInstalling{"0.3.0"}));
  // The held update is used before any check is made, so the count must not move.
  EXPECT_EQ(requests_for(kFeedPath), checks);
  ASSERT_TRUE(eventually([&] { return shell_->restart_requested(); }));
  EXPECT_EQ(installed(), "program 0.3.0");
}

// What the feed or the package can do wrong: in update-required mode each ends in RequiredFailed
// with the running program untouched.
TEST_F(UpdateDownload, NothingIsInstalledFromABadFeedOrPackage) {
  const std::string content(64 * 1024, 'q');
  // `arrange` sets the feed and package just before the run, and `message` is a part of the
  // failure text to look for.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"feed not JSON", [&] { set_feed(TestServer::reply(200, "<html>")); }, "the update feed is malformed"},
      {"signature missing", [&] { set_feed(TestServer::reply(200, R"({"version":"0.3.0","url":"https://x/p"})")); },
       "the update feed is malformed"},
      {"feed status", [&] { set_feed(TestServer::reply(500)); }, "the update feed answered with an error status"},
      {"too old", [&] { publish("0.2.1", content); }, "refusing non-upgrade 0.2.1 over installed 0.2.2"},
      {"no newer", [&] { publish("0.2.2", content); }, std::string(kNoNewerReleaseYet)},
      {"another key", [&] { publish("0.3.0", content, "b"); }, "the update is signed with another key"},
      {"signature of other bytes",
       [&] {
         // The key is right, but one added byte means the signature no longer covers what arrives.
         publish("0.3.0", content, "a", [](const std::string& body) { return TestServer::reply(200, body + "!"); });
       },
       "the update signature does not match"},
      {"truncated package",
       [&] {
         publish("0.3.0", content, "a", [](const std::string& body) {
           // The header announces 65536 bytes and the reply ends after 32768, so the missing half
           // is noticed from the length.
           return TestServer::Reply{{TestServer::head(200, {{"Content-Length", std::to_string(body.size())}}),
                                     body.substr(0, body.size() / 2)}};
         });
       },
       "the update download broke off"},
      {"closed in the middle without a length",
       [&] {
         publish("0.3.0", content, "a", [](const std::string& body) {
           // With no length given, the closed connection simply ends the body. The 1000 bytes look
           // complete, and only the signature shows that something is missing.
           return TestServer::Reply{{TestServer::head(200, {{"Connection", "close"}}), body.substr(0, 1000)}};
         });
       },
       "the update signature does not match"},
      {"stalled",
       [&] {
         publish("0.3.0", content, "a", [](const std::string& body) {
           TestServer::Reply reply{{TestServer::head(200, {{"Content-Length", std::to_string(body.size())}}),
                                    body.substr(0, 100)}};
           // After 100 bytes the connection stays open and silent, so the 300 ms stall limit has
           // to end the download rather than a disconnect.
           reply.hold_open = true;
           return reply;
         });
       },
       "the update download stalled"},
      {"announced above the size limit",
       [&] {
         publish("0.3.0", content, "a", [](const std::string& body) {
           // The header claims 2097152 bytes against a limit of 1048576. The body itself is only
           // 64 KiB, so the refusal must come from the announced length.
           return TestServer::Reply{{TestServer::head(200, {{"Content-Length", std::to_string(2 << 20)}}), body}};
         });
       },
       "the update package is too large"},
      {"sent above the size limit",
       [&] {
         publish("0.3.0", content, "a", [](const std::string&) {
           // One byte over the limit and no announced length, so the excess can only be found by
           // counting what arrives.
           return TestServer::Reply{{TestServer::head(200, {{"Connection", "close"}}), std::string((1 << 20) + 1, 'x')}};
         });
       },
       "the update package is too large"},
      {"package missing", [&] { publish("0.3.0", content, "a", [](const std::string&) { return TestServer::reply(404); }); },
       "the update download answered with an error status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)apply_update_event(*core_, ev::NotRequired{true});
    // With no minimum set, the "too old" case is refused for not being an upgrade over 0.2.2, not
    // for falling below a required version.
    require(std::nullopt);
    c.arrange();
    run_required();
    // Signature errors appear in the installation task, after `run_required` has returned, so the
    // failed state has to be awaited.
    ASSERT_TRUE(eventually([&] { return state().number() == 5; })) << static_cast<int>(state().number());
    const UpdateState now = state();
    const auto* failed = std::get_if<update::RequiredFailed>(&now.phase);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->message.find(c.message), std::string::npos) << failed->message;
    EXPECT_EQ(installed(), "the running program");
    // This holds for the signature cases too: the package leaves the slot before it is installed
    // and is not put back after a failure.
    EXPECT_FALSE(held());
    EXPECT_FALSE(shell_->restart_requested());
  }
  // Only the program itself may remain, so no attempt has left a partial or temporary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target_.parent_path()), {}), 1);
}

TEST_F(UpdateDownload, InNormalModeAFailureKeepsAHeldUpdateReady) {
  // Valid JSON without the needed members fails the check. Nothing is held yet, so the failure
  // stays in the state instead of turning into Ready.
  set_feed(TestServer::reply(200, "{}"));
  run_optional();
  EXPECT_EQ(state().number(), 13);
  EXPECT_EQ(ready(), std::nullopt);

  publish("0.3.0", "program 0.3.0");
  run_optional();
  ASSERT_EQ(held(), "0.3.0");
  // The first equals the running version and the second is older; neither may disturb the held
  // 0.3.0.
  for (const std::string version : {"0.2.2", "0.2.0"}) {
    publish(version, "old");
    run_optional();
    EXPECT_EQ(state().phase, UpdateState::Phase(update::Ready{"0.3.0"})) << version;
  }
  publish("0.4.0", "program 0.4.0", "a", [](const std::string& body) {
    // The announced 999999 bytes are below the limit of 1048576, so the download is allowed to
    // start and then breaks off after 13 bytes.
    return TestServer::Reply{{TestServer::head(200, {{"Content-Length", "999999"}}), body}};
  });
  run_optional();
  EXPECT_EQ(state().phase, UpdateState::Phase(update::Ready{"0.3.0"}));
  // The failed run never reached the step that replaces the slot, so the older package is still
  // there to install.
  EXPECT_EQ(held(), "0.3.0");
  // The single notice is the one for 0.3.0; a version that was not fully downloaded is not
  // announced.
  EXPECT_EQ(shell_->notifications().size(), 1u);
}

TEST(UpdateAction, OnlyTheUpdateNoticeRestarts) {
  using shell::Notification;
  using shell::NotificationAction;
  const Notification notice{900001, "desktop-update-ready", "t", "b"};
  struct Case {
    NotificationAction action;
    bool restarts;
  };
  // The action id alone is enough, even beside a foreign notification. A tap needs the matching id
  // or the matching type, and one of them suffices.
  const std::vector<Case> cases = {
      {{"restart-and-update", std::nullopt}, true},
      {{"restart-and-update", Notification{7, std::nullopt, "", ""}}, true},
      {{"tap", notice}, true},
      {{"tap", Notification{900001, std::nullopt, "", ""}}, true},
      {{"tap", Notification{5, "desktop-update-ready", "", ""}}, true},
      {{"tap", Notification{5, "other", "", ""}}, false},
      {{"tap", std::nullopt}, false},
      {{"dismiss", notice}, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // Counting calls, not just noting one, also catches a restart triggered twice when both the id
    // and the type match.
    handle_update_action(c.action, [&] { ++calls; });
    EXPECT_EQ(calls, c.restarts ? 1 : 0) << c.action.action_id;
  }
}

TEST(UpdatePage, RefreshesEvery400MsOrEvery4Percent) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  UpdatePageRefresh refresh(start);
  // 39 of 1000 rounds down to 3 %, and 399 ms is one short of the interval, so neither condition
  // is met.
  EXPECT_FALSE(refresh.due(start + 399ms, 1000, 39));
  EXPECT_TRUE(refresh.due(start + 399ms, 1000, 40));   // 4 %
  EXPECT_FALSE(refresh.due(start + 700ms, 1000, 79));  // 3 % and 301 ms later
  // The refused call before this one moved no marks, so the interval still runs from the showing
  // at 399 ms.
  EXPECT_TRUE(refresh.due(start + 799ms, 1000, 79));   // 400 ms
  // The last showing was at 7 %, so 10 % is only 3 more, and just 1 ms has passed.
  EXPECT_FALSE(refresh.due(start + 800ms, 1000, 100));
  // Without a total only time counts; a huge count saturates instead of wrapping.
  UpdatePageRefresh unknown(start);
  // A large count without a total gives no percentage, so it cannot make the page due early.
  EXPECT_FALSE(unknown.due(start + 399ms, std::nullopt, 1u << 30));
  EXPECT_TRUE(unknown.due(start + 400ms, std::nullopt, 1u << 30));
  UpdatePageRefresh huge(start);
  // No time has passed since the start, so only the percentage, computed from the capped product,
  // can make the page due.
  EXPECT_TRUE(huge.due(start, 100, std::numeric_limits<std::uint64_t>::max()));
}

TEST(UpdateFeedAddress, NamesThisSystem) {
  // Both placeholders are filled from the running system, giving the same path that the fixture's
  // server answers as its feed.
  EXPECT_EQ(shell::fill_update_endpoint("https://h/desktop/{{target}}-{{arch}}/latest.json"),
            "https://h/desktop/linux-x86_64/latest.json");
}

}  // namespace
}  // namespace quorvel::app
