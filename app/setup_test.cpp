/*
 * Runs the real start-up against a headless shell and checks what a person would meet: the first
 * page, the tray, the window and the updates. The application's loop has a thread of its own,
 * while the test thread injects events and reads the shell's state back. The plain fixture starts
 * with hosts that cannot be reached; the derived one answers for both hosts from a loopback server
 * and signs updates with its own key. The loop thread writes status_, so a test reads it only
 * after joining that thread.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell.hpp"
#include "app/test_support.hpp"
#include "base/build_settings.hpp"
#include "base/http/test_server.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

// The real start-up on the headless shell, launched with `args`.
class Setup : public ::testing::Test {
 protected:
  // Called by the test body, not by SetUp, so a test can choose its arguments and publish an
  // update first. A failed assertion in here leaves this helper only, not the calling test.
  void start(std::vector<std::string> args, StartOptions start_options = testing::hosts_unreachable()) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("qv-setup-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("HOME", folder_.c_str(), 1);  // not the home of the person running the tests
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    options.launch_args = std::move(args);
    headless_ = std::make_unique<shell::HeadlessShell>(options);
    // The options are captured by value: run_app_on takes them by reference and goes on using them
    // after start() has returned.
    loop_ = std::thread([this, start_options] { status_ = run_app_on(*headless_, keys_, start_options); });
    // The window and the tray are made once the loop is ready, so a test that read them earlier
    // could find neither.
    ASSERT_TRUE(headless_->wait_until_running());
    headless_->sync();
  }
  void TearDown() override {
    // A test that ended before start() has no shell and no thread to join.
    if (headless_) {
      // The exit must come first, or the join would wait for a loop that nobody ends.
      headless_->exit(0);
      loop_.join();
    }
    // The folder goes after the loop thread has ended, when start-up code no longer works in it.
    fs::remove_all(folder_);
  }
  // The first load stays at the front of the history even when the page has already moved on, so
  // this does not depend on timing. Empty when there is no window or no load yet.
  [[nodiscard]] std::string main_history_start() {
    const auto view = headless_->webview("main");
    return view && !view->history.empty() ? view->history.front() : "";
  }
  // Waits until window "main" has loaded `url` as its last load (with the scheme's answer for a
  // page of the offline scheme), or a while has passed.
  [[nodiscard]] bool main_reaches(const std::string& url) {
    // 800 rounds with a 10 ms pause give the page at least 8 seconds.
    for (int i = 0; i < 800; ++i) {
      headless_->sync();
      const auto view = headless_->webview("main");
      // The offline scheme is answered asynchronously, so its page can have the address before it
      // has a body. Other pages are not asked for one.
      if (view && view->url == url && !view->history.empty() && view->history.back() == url &&
          (!url.starts_with("quorvel-offline:") || !view->body.empty()))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path folder_;
  std::unique_ptr<shell::HeadlessShell> headless_;
  std::shared_ptr<providers::KeyStore> keys_ = testing::memory_keys();
  std::thread loop_;
  base::Result<int> status_ = 0;
};

// The hosts are unreachable here, so no update can add its item and the tray keeps its first two.
TEST_F(Setup, OpensMainOnTheStartPageWithTheFirstTrayMenu) {
  start({"quorvel-desktop"});
  const auto view = headless_->webview("main");
  ASSERT_TRUE(view);
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
  EXPECT_EQ(view->size, (shell::Size{1200, 700}));
  EXPECT_EQ(view->min_size, (shell::Size{400, 520}));
  EXPECT_EQ(view->title, "Quorvel");

  const auto tray = headless_->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quorvel");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->menu, (shell::Menu{shell::menu_item("open", "Открыть Quorvel"), shell::menu_item("quit", "Выйти")}));

  const auto types = headless_->action_types();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].id, "desktop-update-ready");
  ASSERT_EQ(types[0].actions.size(), 1u);
  EXPECT_EQ(types[0].actions[0].id, "restart-and-update");
  EXPECT_EQ(types[0].actions[0].title, "Перезапустить и обновить");
  // size() counts bytes: 22 Cyrillic letters of 2 bytes each and 2 spaces make 46.
  EXPECT_EQ(types[0].actions[0].title.size(), 46u);
  EXPECT_TRUE(types[0].actions[0].foreground);
}

// The https argument is passed over and the first quorvel link wins over the second. Its path and
// query are put after "/retry".
TEST_F(Setup, StartPageCarriesTheLaunchLink) {
  start({"quorvel-desktop", "https://elsewhere.test/x", "quorvel://chat/settings?tab=a", "quorvel://chat/pricing"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry/settings?tab=a");
}

// A path that climbs with ".." gives the same address as a launch without a link.
TEST_F(Setup, ALaunchLinkToAnUnknownPageStartsOnTheRoot) {
  start({"quorvel-desktop", "quorvel://chat/../../etc"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
}

// The chat and downloads hosts played by a loopback server: the configuration answers this
// version is fine (or 426), the origin's probe gets a 404, which counts as an answer, and the
// update feed offers what the test published, signed by a key the start-up is given.
class SetupOnline : public Setup {
 protected:
  // Prepares the key and the install target but starts nothing. The proxy settings are cleared so
  // that requests go to the loopback server and not through a proxy.
  void SetUp() override {
    testing::clear_proxy_environment();
    keys_folder_ = fs::temp_directory_path() / ("qv-setup-keys-" + std::to_string(::getpid()));
    fs::create_directories(keys_folder_);
    // The signer works in this folder, so it is made here, once the folder exists, and not along
    // with the other members.
    signer_.emplace(keys_folder_, "a");
    ASSERT_TRUE(signer_->ok());
    target_ = keys_folder_ / "quorvel-desktop";
    // Plain text in place of a program: its content later tells whether an install took place.
    std::ofstream(target_) << "the running program";
  }
  // The application is stopped first, since it may still install into this folder.
  void TearDown() override {
    Setup::TearDown();
    fs::remove_all(keys_folder_);
  }
  void start_online(std::vector<std::string> args) {
    StartOptions options;
    options.network.overrides = server_.overrides_for(std::string(base::build::kChatHost));
    const auto downloads = server_.overrides_for(std::string(base::build::kDownloadsHost));
    // There is one list of connections for both hosts, so the entries of the downloads host are
    // added behind those of the chat host.
    options.network.overrides.connect_to.insert(options.network.overrides.connect_to.end(),
                                                downloads.connect_to.begin(), downloads.connect_to.end());
    options.network.install_target = target_;
    // The application checks updates against the public half of the key that publish() signs with.
    options.updater_pubkey = signer_->public_key_setting();
    start(std::move(args), options);
  }
  void publish(const std::string& version, const std::string& content) {
    const fs::path package = keys_folder_ / "package";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is signed.
    std::ofstream(package, std::ios::binary) << content;
    const std::string signature = signer_->sign(package);
    ASSERT_FALSE(signature.empty());
    // Both change under one lock, so no request falls between a package and the feed that carries
    // its signature.
    std::lock_guard lock(mutex_);
    package_ = content;
    // The values go into the JSON as they are, so `version` must need no escaping.
    feed_ = R"({"version":")" + version + R"(","url":"https://)" + std::string(base::build::kDownloadsHost) +
            R"(/packages/p","signature":")" + signature + R"("})";
  }
  [[nodiscard]] bool restarted() {
    return testing::eventually([&] { return headless_->restart_requested(); });
  }
  static base::http::testing::TestServer::Options for_both_hosts() {
    base::http::testing::TestServer::Options options;
    options.names = {std::string(base::build::kChatHost), std::string(base::build::kDownloadsHost)};
    return options;
  }

  fs::path keys_folder_;
  fs::path target_;
  std::optional<testing::MinisignSigner> signer_;
  // Set by the test and read in the server's handler, hence atomic.
  std::atomic<bool> required_{false};
  std::mutex mutex_;
  std::string feed_;     // under mutex_; empty: no feed
  std::string package_;  // under mutex_
  // Declared last because the handler uses the members above: they exist before the server starts
  // and are destroyed after it.
  base::http::testing::TestServer server_{
      [this](const base::http::testing::TestServer::Request& request) {
        using base::http::testing::TestServer;
        std::lock_guard lock(mutex_);
        if (request.target == "/desktop/linux-x86_64/latest.json") {
          return feed_.empty() ? TestServer::reply(404) : TestServer::reply(200, feed_);
        }
        if (request.target == "/packages/p") return TestServer::reply(200, package_);
        if (request.target != "/desktop/config") return TestServer::reply(404);
        if (required_) return TestServer::reply(426);
        return TestServer::reply(200, R"(["0.1.0","0.3.0","0.1.0","0.3.0"])");
      },
      for_both_hosts()};
};

const std::string kChat = "https://" + std::string(base::build::kChatHost);

TEST_F(SetupOnline, TheStartPageLeadsToTheChatPageAndRetriesStayOnTheOrigin) {
  start_online({"quorvel-desktop", "quorvel://chat/settings?tab=a"});
  EXPECT_TRUE(main_reaches(kChat + "/settings?tab=a"));
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry/settings?tab=a");
  // A retry link whose target reads like another host is a path on the chat origin.
  EXPECT_TRUE(headless_->inject_navigation("main", "quorvel-offline://localhost/retry//evil.example/x"));
  // The target is joined to the origin as text. Resolved as a relative address, its leading "//"
  // would have replaced the host.
  EXPECT_TRUE(main_reaches(kChat + "//evil.example/x"));
  bool config_seen = false;
  for (const auto& request : server_.requests()) config_seen = config_seen || request.target == "/desktop/config";
  EXPECT_TRUE(config_seen);
}

// The flag and the feed are set before the start because the first check can follow at once. No
// click is needed for this install.
TEST_F(SetupOnline, ARequiredVersionInstallsTheNewerOneAtOnce) {
  required_ = true;
  publish("0.3.0", "program 0.3.0");
  start_online({"quorvel-desktop"});
  ASSERT_TRUE(restarted());
  loop_.join();
  // TearDown joins loop_ again, and joining a thread that was already joined throws; an empty
  // thread gives it something to join.
  loop_ = std::thread([] {});
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(testing::read_file(target_), "program 0.3.0");
}

// The same feed without the 426 answer: the update is offered and its bytes are held until the
// person acts.
TEST_F(SetupOnline, AnOptionalUpdateWaitsInTheTrayAndInstallsFromItsNotice) {
  publish("0.3.0", "program 0.3.0");
  start_online({"quorvel-desktop"});
  const shell::Menu ready{shell::menu_item("update", "Перезапустить и обновить (v0.3.0)"),
                          shell::menu_item("open", "Открыть Quorvel"), shell::menu_item("quit", "Выйти")};
  // The whole menu is compared, so the update item must also be the first one.
  ASSERT_TRUE(testing::eventually([&] { return headless_->tray("main")->menu == ready; }));
  const auto notes = headless_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(testing::read_file(target_), "the running program");
  EXPECT_FALSE(headless_->restart_requested());

  // Another notice of the application is not the update's.
  headless_->inject_notification_action({"tap", shell::Notification{1, "other", "t", "b"}});
  // Both events carry the action "tap", so the notification alone tells them apart.
  headless_->inject_notification_action({"tap", notes[0]});
  ASSERT_TRUE(restarted());
  EXPECT_EQ(testing::read_file(target_), "program 0.3.0");
}

TEST_F(Setup, TheTrayShowsTheWindowAndQuitEndsTheApplication) {
  start({"quorvel-desktop"});
  // Hidden before each try, so that a visible window can only come from the event that follows.
  ASSERT_TRUE(headless_->hide("main"));
  using Icon = shell::TrayIconEvent;
  headless_->inject_tray_icon_event("main", Icon{Icon::Kind::Click, Icon::Button::Right, Icon::ButtonState::Up});
  EXPECT_FALSE(headless_->webview("main")->visible);
  headless_->inject_tray_icon_event("main", Icon{Icon::Kind::Click, Icon::Button::Left, Icon::ButtonState::Up});
  EXPECT_TRUE(headless_->webview("main")->visible);
  ASSERT_TRUE(headless_->hide("main"));
  headless_->inject_tray_menu_click("main", "open");
  EXPECT_TRUE(headless_->webview("main")->visible);
  // Nothing is ready: neither the item nor the notice's action installs anything.
  headless_->inject_tray_menu_click("main", "update");
  // The action comes without a notification, so its id is all there is to go by.
  headless_->inject_notification_action({"restart-and-update", std::nullopt});
  headless_->inject_tray_menu_click("main", "quit");
  // The test asks for no exit itself: this join returns because the menu's quit ended the loop.
  loop_.join();
  loop_ = std::thread([] {});
  EXPECT_EQ(status_, 0);
  EXPECT_FALSE(headless_->restart_requested());
}

// The start page stays where it is and its own body tells of the missing connection.
TEST_F(Setup, AnUnreachableChatHostGivesTheOfflinePage) {
  start({"quorvel-desktop"});
  ASSERT_TRUE(main_reaches("quorvel-offline://localhost/retry"));
  const std::string body = headless_->webview("main")->body;
  EXPECT_NE(body.find("<h1>Нет соединения</h1>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/retry\""), std::string::npos);
  // A single load: the failed attempt did not send the window to another page.
  EXPECT_EQ(headless_->webview("main")->history.size(), 1u);
}

}  // namespace
}  // namespace quorvel::app
