/*
 * Drives the headless shell through its public calls and checks what the application's callbacks
 * saw. The fixture prepares a builder, builds the shell, runs its loop on a second thread and lets
 * the callbacks record into members. Tests act from their own thread and read those records after
 * a blocking call, after `sync`, or after `stop`, which ends and joins the loop. Two tests call
 * `run` on the test's own thread instead, because there the loop ends by itself.
 */
#include "platform/shell/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::platform::shell {
namespace {

using namespace std::chrono_literals;

// A headless shell whose loop runs on its own thread, as the application's main thread would.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes apart. The removal below
    // clears what an earlier process with the same id may have left, such as a saved window state.
    folder_ = std::filesystem::temp_directory_path() /
              ("qv-headless-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    options_.paths = AppPaths{folder_, folder_, folder_ / "Downloads"};
    // Only the middle argument has a registered scheme, so the launch links are expected to hold
    // it alone, without the program name and the flag.
    options_.launch_args = {"quorvel-desktop", "quorvel://chat/c/1", "--flag"};
  }
  void TearDown() override {
    // The loop has to end before the folder goes, because the exit still writes the window state
    // into it.
    stop();
    std::filesystem::remove_all(folder_);
  }

  static AppContext context() {
    AppContext ctx;
    ctx.package.identifier = "test.quorvel";
    ctx.deep_link_schemes = {"quorvel"};
    // Binds the listed commands to window `main` on one origin. The handler in `builder` answers
    // `known` and declines `other`, so tests can tell a refusal by the table from a command nobody
    // handles.
    ctx.acl.capabilities.push_back(Capability{"chat-origin", {"main"}, "https://chat.test", {"known", "other"}});
    return ctx;
  }

  Builder builder() {
    auto b = Builder::create();
    EXPECT_TRUE(b);
    b->single_instance([this](std::vector<std::string> argv, std::string) {
      second_args_ = argv;
      // `shell_` is still null when this is registered. It is read through `this` at call time,
      // after `start` has set it.
      second_thread_main_ = shell_->is_main_thread();
    });
    b->deep_links().dialogs().notifications().opener().window_state(".window-state.json", 7);
    b->uri_scheme_async("test-offline", [this](UriRequest request, UriResponder responder) {
      // Answers from another thread, as an async handler does.
      spawn([request, responder] {
        std::string body = "<html><head>";
        // The target is written with `&amp;`, so a followed redirect shows that entities were
        // decoded: the loaded URL must end in `a=1&b=2`.
        if (request.uri.ends_with("/redirect")) body += R"(<meta http-equiv="refresh" content="0; url=https://chat.test/c?a=1&amp;b=2">)";
        responder.respond(UriResponse{200, {{"Content-Type", "text/html"}}, body + "</head></html>"});
      });
    });
    b->invoke_handler([this](InvokeRequest request) {
      // Counted before the name is looked at, so declined commands count too and an unchanged
      // counter means the handler was never asked.
      ++handler_calls_;
      if (request.command != "known") return false;
      auto reply = request.reply;
      auto channel = request.channel(7);
      // The worker holds its own copies because `request` is gone when the handler returns; a
      // reply that nobody holds any more rejects the call. All fifty messages are sent before the
      // answer, so a test that has the answer can expect them all.
      spawn([reply, channel] {
        for (int i = 0; i < 50; ++i) channel.send(std::to_string(i));
        reply->resolve(R"({"ok":true})");
      });
      return true;
    });
    return std::move(*b);
  }

  // Builds on the calling thread, then gives the loop to `loop_` and returns once it runs. A test
  // may call it again for a fresh shell, but only after `stop`: assigning to a thread that is
  // still joinable ends the process.
  void start(Builder b) {
    shell_ = std::make_unique<HeadlessShell>(options_);
    ASSERT_TRUE(shell_->build(std::move(b).take(), context()));
    loop_ = std::thread([this] { exit_code_ = shell_->run([this](RunEvent event) { events_.push_back(event); }); });
    ASSERT_TRUE(shell_->wait_until_running());
  }
  void stop() {
    // Makes a second call harmless, so `TearDown` can follow a test that stopped the shell itself
    // or never started the loop thread.
    if (!loop_.joinable()) return;
    shell_->exit(3);
    loop_.join();
    // Workers are joined after the loop, when its handlers can no longer add any. The lock is held
    // while joining, which works because no worker calls `spawn`.
    std::lock_guard lock(workers_mutex_);
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }
  // Work the handlers hand to other threads; joined before the shell goes away.
  void spawn(std::function<void()> work) {
    std::lock_guard lock(workers_mutex_);
    workers_.emplace_back(std::move(work));
  }

  WindowOptions main_window(std::string url) {
    WindowOptions options;
    options.label = "main";
    options.url = std::move(url);
    options.handlers.navigation = [this](const std::string& target) {
      // Recorded before the decision, so refused URLs are listed as well.
      navigations_.push_back(target);
      // The slash after the host matters: without it a longer host such as chat.testing would pass
      // too.
      return target.starts_with("https://chat.test/") || target.starts_with("test-offline:");
    };
    options.handlers.page_load = [this](const std::string&, const PageLoad& load) {
      loads_.push_back((load.phase == PageLoadPhase::Started ? "start " : "end ") + load.url);
    };
    return options;
  }

  std::filesystem::path folder_;
  HeadlessShell::Options options_;
  std::unique_ptr<HeadlessShell> shell_;
  std::thread loop_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  // Starts at a value no test exits with, so 3 can only come from `run` returning.
  std::atomic<int> exit_code_ = -1;
  // Written on the loop thread without a lock; read it only after `stop` has joined that thread.
  std::vector<RunEvent> events_;
  std::vector<std::string> navigations_;
  std::vector<std::string> loads_;
  std::atomic<int> handler_calls_ = 0;
  std::vector<std::string> second_args_;
  // Starts as true so that the check for false passes only when the handler ran and stored its
  // answer.
  bool second_thread_main_ = true;
};

TEST_F(HeadlessTest, SetupRunsOnceOnTheLoopBeforeAnyWindow) {
  auto b = builder();
  int setups = 0;
  bool on_main = false;
  b.setup([&]() -> base::Result<void> {
    ++setups;
    on_main = shell_->is_main_thread();
    // This runs on the loop itself, so an observer that queued its read and waited for it would
    // never return.
    EXPECT_TRUE(shell_->webviews().empty());
    return shell_->create_window(main_window("https://chat.test/"));
  });
  start(std::move(b));
  shell_->sync();
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(on_main);
  EXPECT_EQ(shell_->url("main").value_or(""), "https://chat.test/");
}

TEST_F(HeadlessTest, FailedSetupEndsTheLoopWithItsMessage) {
  auto b = builder();
  b.setup([]() -> base::Result<void> { return base::fail(base::ErrorKind::Sandbox, "the home directory is unknown"); });
  shell_ = std::make_unique<HeadlessShell>(options_);
  ASSERT_TRUE(shell_->build(std::move(b).take(), context()));
  ::testing::internal::CaptureStderr();
  // Runs on the test's thread: the failed setup ends the loop, so `run` returns without anyone
  // calling `exit`.
  const int code = shell_->run([](RunEvent) {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: Sandbox: the home directory is unknown\n");
  EXPECT_NE(code, 0);
}

TEST_F(HeadlessTest, AnExitBeforeTheLoopRunsEndsItAtOnce) {
  int setups = 0;
  auto b = builder();
  b.setup([&]() -> base::Result<void> {
    ++setups;
    return {};
  });
  shell_ = std::make_unique<HeadlessShell>(options_);
  ASSERT_TRUE(shell_->build(std::move(b).take(), context()));
  // No loop exists yet, so the shell has to keep the 5 until `run` is called, which returns it
  // without calling setup.
  shell_->exit(5);
  EXPECT_EQ(shell_->run([](RunEvent) {}), 5);
  EXPECT_EQ(setups, 0);
}

TEST_F(HeadlessTest, WebViewFollowsTheSchemePagesRedirectThroughTheNavigationHandler) {
  start(builder());
  ASSERT_TRUE(shell_->create_window(main_window("test-offline://localhost/redirect")));
  // The page is answered from a worker, so its redirect is queued at a time that one `sync` cannot
  // wait for. The test polls instead, up to 200 times 5 ms, about a second of sleeping, before the
  // checks below fail.
  for (int i = 0; i < 200 && shell_->url("main").value_or("") != "https://chat.test/c?a=1&b=2"; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  shell_->sync();
  // The redirect target appears here too: following a refresh asks the handler just as the first
  // load does.
  EXPECT_EQ(navigations_, (std::vector<std::string>{"test-offline://localhost/redirect", "https://chat.test/c?a=1&b=2"}));
  EXPECT_EQ(loads_, (std::vector<std::string>{"start test-offline://localhost/redirect",
                                              "end test-offline://localhost/redirect",
                                              "start https://chat.test/c?a=1&b=2", "end https://chat.test/c?a=1&b=2"}));
  // A refused navigation loads nothing.
  EXPECT_FALSE(shell_->inject_navigation("main", "https://elsewhere.test/"));
  EXPECT_EQ(shell_->url("main").value_or(""), "https://chat.test/c?a=1&b=2");
}

TEST_F(HeadlessTest, PageCallsPassThePermissionTableFirst) {
  start(builder());
  ASSERT_TRUE(shell_->create_window(main_window("https://chat.test/")));
  shell_->sync();

  auto refused = shell_->invoke("main", "not_listed", "{}").get();
  EXPECT_EQ(refused.kind, PageMessage::Kind::RejectText);
  EXPECT_EQ(refused.payload, "Command not_listed not allowed by ACL");
  EXPECT_EQ(handler_calls_, 0);

  auto unknown = shell_->invoke("main", "other", "{}").get();
  EXPECT_EQ(unknown.payload, "Command other not found");
  // The table let `other` through and the handler returned false, so the count goes from 0 to 1
  // and the message differs from the refusal above.
  EXPECT_EQ(handler_calls_, 1);

  auto answered = shell_->invoke("main", "known", "{}").get();
  EXPECT_EQ(answered.kind, PageMessage::Kind::Resolve);
  EXPECT_EQ(answered.payload, R"({"ok":true})");
  const auto messages = shell_->channel_messages("main", 7);
  ASSERT_EQ(messages.size(), 50u);
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], std::to_string(i));

  // The same command from a page off the origin never reaches the application.
  ASSERT_TRUE(shell_->navigate("main", "test-offline://localhost/page"));
  shell_->sync();
  EXPECT_EQ(shell_->invoke("main", "known", "{}").get().payload, "Command known not allowed by ACL");
  // One call for `other` and one for `known`; the last call added none, although it named the same
  // window and command.
  EXPECT_EQ(handler_calls_, 2);
}

TEST_F(HeadlessTest, ReplyDroppedUnansweredRejectsTheCall) {
  auto b = builder();
  // Replaces the builder's handler. Returning true claims the call, but the request and its reply
  // are dropped, and the future must still be fulfilled or `get` below would block.
  b.invoke_handler([](InvokeRequest) { return true; });
  start(std::move(b));
  ASSERT_TRUE(shell_->create_window(main_window("https://chat.test/")));
  shell_->sync();
  const auto outcome = shell_->invoke("main", "known", "{}").get();
  EXPECT_EQ(outcome.kind, PageMessage::Kind::RejectText);
}

TEST_F(HeadlessTest, ExitRunsTheExitHandlerSavesWindowStateAndRestoresItNextTime) {
  start(builder());
  ASSERT_TRUE(shell_->create_window(main_window("https://chat.test/")));
  ASSERT_TRUE(shell_->set_size("main", Size{900, 640}));
  ASSERT_TRUE(shell_->set_position("main", Position{30, 40}));
  stop();
  EXPECT_EQ(exit_code_, 3);
  EXPECT_EQ(events_, std::vector<RunEvent>{RunEvent::Exit});
  // With the loop gone, a call has to report failure instead of waiting for a thread that no
  // longer takes tasks.
  EXPECT_FALSE(shell_->navigate("main", "https://chat.test/"));

  // The folder is cleared only in `SetUp` and `TearDown`, so the second shell finds the first
  // one's state file. `main_window` sets no size or position, so the values below come from that
  // file.
  start(builder());
  ASSERT_TRUE(shell_->create_window(main_window("https://chat.test/")));
  const auto view = shell_->webview("main");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size, (Size{900, 640}));
  EXPECT_EQ(view->position, (Position{30, 40}));
}

TEST_F(HeadlessTest, DownloadsGoWhereTheHandlerSaysOrNowhere) {
  start(builder());
  auto options = main_window("https://chat.test/");
  std::vector<std::string> events;
  options.handlers.download = [&](const std::string&, DownloadEvent& event) {
    if (event.kind == DownloadEvent::Kind::Finished) {
      events.push_back("finished " + event.destination.string());
      return true;
    }
    events.push_back("requested " + event.url);
    if (event.url.ends_with(".exe")) return false;
    // A request arrives with the suggested name as its destination, so "a.pdf" becomes
    // Downloads/a.pdf inside the test folder.
    event.destination = folder_ / "Downloads" / event.destination;
    return true;
  };
  ASSERT_TRUE(shell_->create_window(std::move(options)));
  EXPECT_EQ(shell_->inject_download("main", "https://chat.test/a.pdf", "a.pdf"), folder_ / "Downloads" / "a.pdf");
  EXPECT_FALSE(shell_->inject_download("main", "https://chat.test/b.exe", "b.exe"));
  // The refused download leaves one entry: without a destination there is no finished event.
  EXPECT_EQ(events, (std::vector<std::string>{"requested https://chat.test/a.pdf",
                                              "finished " + (folder_ / "Downloads" / "a.pdf").string(),
                                              "requested https://chat.test/b.exe"}));
}

TEST_F(HeadlessTest, PersonActionsReachTheirHandlers) {
  start(builder());
  int closes = 0;
  std::vector<std::string> menu_clicks;
  std::vector<std::string> links;
  shell_->on_window_event("main", [&](const std::string&, WindowEvent& event) {
    // The kind is tested first, so other window events do not count. The first close request is
    // prevented and the second goes through.
    if (event.kind() == WindowEvent::Kind::CloseRequested && ++closes == 1) event.prevent_close();
  });
  shell_->on_deep_link([&](const std::string& payload) { links.push_back(payload); });
  ASSERT_TRUE(shell_->create_window(main_window("https://chat.test/")));
  ASSERT_TRUE(shell_->create_tray(TrayOptions{"main", "Quorvel", true, {menu_item("open", "Open")}, false,
                                              [&](const std::string& id) { menu_clicks.push_back(id); }, nullptr}));
  ASSERT_TRUE(shell_->set_tray_menu("main", {menu_item("status", "S", false), menu_separator()}));
  EXPECT_FALSE(shell_->set_tray_menu("other", {}));
  // `quit` is in neither menu: the injection passes the id on without looking it up.
  shell_->inject_tray_menu_click("main", "quit");
  EXPECT_EQ(menu_clicks, std::vector<std::string>{"quit"});
  // Two entries and not three, since the new menu replaces the old one.
  EXPECT_EQ(shell_->tray("main")->menu.size(), 2u);

  std::string answer;
  shell_->message_dialog(MessageDialog{"T", "M", DialogKind::Warning, {"A", "B", "C", "D"}, "main"},
                         [&](std::string a) { answer = a; });
  ASSERT_EQ(shell_->dialogs().size(), 1u);
  // Four buttons were passed and three are kept.
  EXPECT_EQ(shell_->dialogs()[0].dialog.buttons.size(), 3u);
  EXPECT_TRUE(shell_->answer_dialog("B"));
  EXPECT_FALSE(shell_->answer_dialog("A"));
  EXPECT_EQ(answer, "B");

  EXPECT_EQ(shell_->deep_link_current().value_or(std::vector<std::string>{}),
            std::vector<std::string>{"quorvel://chat/c/1"});
  shell_->inject_second_launch({"quorvel-desktop", "quorvel://chat/x\"y"}, "/");
  EXPECT_EQ(second_args_.size(), 2u);
  EXPECT_FALSE(second_thread_main_);
  // The payload is the text of a JSON array, so the quote inside the link arrives escaped.
  EXPECT_EQ(links, std::vector<std::string>{R"(["quorvel://chat/x\"y"])"});

  EXPECT_TRUE(shell_->inject_close_request("main"));
  EXPECT_FALSE(shell_->inject_close_request("main"));
  EXPECT_FALSE(shell_->has_webview("main"));

  EXPECT_FALSE(shell_->open_url("file:///etc/passwd"));
  EXPECT_TRUE(shell_->open_url("https://example.test/"));
  EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"https://example.test/"});
}

}  // namespace
}  // namespace quorvel::platform::shell
