#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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
  void start(std::vector<std::string> args, StartOptions start_options = testing::chat_host_unreachable()) {
    folder_ = fs::temp_directory_path() / ("qv-setup-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("HOME", folder_.c_str(), 1);  // not the home of the person running the tests
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    options.launch_args = std::move(args);
    headless_ = std::make_unique<shell::HeadlessShell>(options);
    loop_ = std::thread([this, start_options] { status_ = run_app_on(*headless_, keys_, start_options); });
    ASSERT_TRUE(headless_->wait_until_running());
    headless_->sync();
  }
  void TearDown() override {
    if (headless_) {
      headless_->exit(0);
      loop_.join();
    }
    fs::remove_all(folder_);
  }
  [[nodiscard]] std::string main_history_start() {
    const auto view = headless_->webview("main");
    return view && !view->history.empty() ? view->history.front() : "";
  }
  // Waits until window "main" has loaded `url` as its last load (with the scheme's answer for a
  // page of the offline scheme), or a while has passed.
  [[nodiscard]] bool main_reaches(const std::string& url) {
    for (int i = 0; i < 800; ++i) {
      headless_->sync();
      const auto view = headless_->webview("main");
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

TEST_F(Setup, OpensMainOnTheStartPageWithTheFirstTrayMenu) {
  start({"quorvel"});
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
  EXPECT_EQ(types[0].actions[0].title.size(), 46u);
  EXPECT_TRUE(types[0].actions[0].foreground);
}

TEST_F(Setup, StartPageCarriesTheLaunchLink) {
  start({"quorvel", "https://elsewhere.test/x", "quorvel://chat/settings?tab=a", "quorvel://chat/pricing"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry/settings?tab=a");
}

TEST_F(Setup, ALaunchLinkToAnUnknownPageStartsOnTheRoot) {
  start({"quorvel", "quorvel://chat/../../etc"});
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry");
}

// The chat host played by a loopback server: the configuration answers this version is fine, and
// the origin's probe gets a 404, which counts as an answer.
class SetupOnline : public Setup {
 protected:
  void SetUp() override {
    for (const auto* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }
  void start_online(std::vector<std::string> args) {
    StartOptions options;
    options.network.overrides = server_.overrides_for(std::string(base::build::kChatHost));
    start(std::move(args), options);
  }
  static base::http::testing::TestServer::Options for_chat_host() {
    base::http::testing::TestServer::Options options;
    options.names = {std::string(base::build::kChatHost)};
    return options;
  }

  std::atomic<bool> required_{false};
  base::http::testing::TestServer server_{
      [this](const base::http::testing::TestServer::Request& request) {
        using base::http::testing::TestServer;
        if (request.target != "/desktop/config") return TestServer::reply(404);
        if (required_) return TestServer::reply(426);
        return TestServer::reply(200, R"(["0.1.0","0.3.0","0.1.0","0.3.0"])");
      },
      for_chat_host()};
};

const std::string kChat = "https://" + std::string(base::build::kChatHost);

TEST_F(SetupOnline, TheStartPageLeadsToTheChatPageAndRetriesStayOnTheOrigin) {
  start_online({"quorvel", "quorvel://chat/settings?tab=a"});
  EXPECT_TRUE(main_reaches(kChat + "/settings?tab=a"));
  EXPECT_EQ(main_history_start(), "quorvel-offline://localhost/retry/settings?tab=a");
  // A retry link whose target reads like another host is a path on the chat origin.
  EXPECT_TRUE(headless_->inject_navigation("main", "quorvel-offline://localhost/retry//evil.example/x"));
  EXPECT_TRUE(main_reaches(kChat + "//evil.example/x"));
  bool config_seen = false;
  for (const auto& request : server_.requests()) config_seen = config_seen || request.target == "/desktop/config";
  EXPECT_TRUE(config_seen);
}

TEST_F(SetupOnline, ARequiredVersionShowsTheUpdatePage) {
  required_ = true;
  start_online({"quorvel"});
  EXPECT_TRUE(main_reaches("quorvel-offline://localhost/update-required?s=1"));
  // Nothing is downloaded yet: the page keeps checking, with the manual download link.
  const auto body = headless_->webview("main")->body;
  EXPECT_NE(body.find("Проверяем наличие обновления..."), std::string::npos);
  EXPECT_NE(body.find("Скачать вручную"), std::string::npos);
}

TEST_F(Setup, AnUnreachableChatHostGivesTheOfflinePage) {
  start({"quorvel"});
  ASSERT_TRUE(main_reaches("quorvel-offline://localhost/retry"));
  const std::string body = headless_->webview("main")->body;
  EXPECT_NE(body.find("<h1>Нет соединения</h1>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/retry\""), std::string::npos);
  EXPECT_EQ(headless_->webview("main")->history.size(), 1u);
}

}  // namespace
}  // namespace quorvel::app
