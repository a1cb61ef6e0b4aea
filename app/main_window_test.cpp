/*
 * Checks what happens to window "main" and to the things its page opened, on a headless shell
 * whose loop has its own thread. The fixture plants an open folder, a grant, an embedded browser
 * and a ready local browser; tests then inject page loads or an exit and ask all_ended() whether
 * everything is gone. Others inject close requests, focus changes and deep links and read the
 * window's state back. start() must run first, as it creates the shell that the other helpers use.
 * The last test repeats the window checks in the whole application.
 */
#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/shell.hpp"
#include "app/terminal.hpp"
#include "app/test_support.hpp"
#include "app/workspace/folders.hpp"
#include "base/async/runtime.hpp"
#include "cdp.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

// What a page leaves behind, on a headless shell with window "main" and its page-load handler;
// the loop runs on a thread of its own.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so afterwards the string holds the real folder's path.
    std::string pattern = (fs::temp_directory_path() / "qv-main-window-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    context_.page_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    context_.terminals = std::make_shared<TerminalRegistry>();
    context_.folders = std::make_shared<OpenFolderRegistry>(agent_->approver(), agent_);
    context_.local_browser = browser_;
    context_.runtime = runtime_;
  }
  void TearDown() override {
    // The loop must end before the runtime shuts down, as its handlers spawn work there. A test
    // that has already joined the loop leaves nothing to do here.
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    runtime_->shutdown();
    fs::remove_all(folder_);
  }

  void start(std::function<void(shell::RunEvent)> on_run = [](shell::RunEvent) {}, std::string pubkey = {}) {
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    // Set before the window is created, since the page-load handler reads context_ each time it
    // runs.
    context_.app = shell_.get();
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    builder->deep_links().window_state(".window-state.json", 7).updater(std::move(pubkey));
    auto context = build_app_context();
    ASSERT_TRUE(context);
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(*context)));
    // The thread gets its own copy of on_run, but whatever that captures by reference must outlive
    // the loop.
    loop_ = std::thread([this, on_run] { (void)shell_->run(on_run); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = "about:blank";
    window.handlers.page_load = [this](const std::string& label, const shell::PageLoad& load) {
      handle_page_load(context_, label, load);
    };
    ASSERT_TRUE(shell_->create_window(std::move(window)));
    shell_->on_window_event("main", [this](const std::string& label, shell::WindowEvent& event) {
      handle_main_window_event(*shell_, label, event, [this] { ++wakes_; });
    });
    shell_->sync();
  }

  // An opened folder with an assistant grant, and the embedded browser and local browser on.
  void leave_things_open() {
    // Fills the registries directly instead of going through the page's commands, so a test can
    // call this again after everything has ended.
    auto folder = std::make_shared<workspace::OpenFolder>();
    folder->id = 1;
    folder->root = folder_;
    {
      std::lock_guard lock(context_.folders->mutex);
      context_.folders->folders[1] = folder;
      std::lock_guard grants(agent_->registry_mutex);
      agent_->registry.emplace(
          1, workspace::FolderGrant{1, folder, workspace::GrantMode::Ask, base::async::WatchSender<bool>(false)});
      // Subscribed while the grant is still registered, because the revocation is read after the
      // entry is gone. A second call replaces the receiver with one for the new grant.
      revoked_.emplace(agent_->registry.at(1).revoked.subscribe());
    }
    // The grant was put into the registry by hand, so the view must be sent by hand as well;
    // all_ended() checks both.
    agent_->grants_view().send(workspace::GrantsView{{{1, "f", workspace::GrantMode::Ask}}, std::nullopt});
    // Only the state is set, with no Chrome behind it. That is enough for the page-load handler,
    // which stops the browser whenever its state is not Off.
    cdp::set_local_browser_state(*browser_, cdp::BrowserStateCode::Ready);
    shell::ChildWebViewOptions child;
    child.label = "browser";
    child.url = "https://example.org/";
    child.size = {10, 10};
    ASSERT_TRUE(shell_->add_child_webview("main", child));
    shell_->sync();
  }
  // The local browser comes last and is polled, because a page load stops it in a spawned task.
  // The rest has to be gone already when this is called.
  [[nodiscard]] bool all_ended() {
    std::size_t grants = 0;
    {
      std::lock_guard lock(agent_->registry_mutex);
      grants = agent_->registry.size();
    }
    return context_.folders->folders.empty() && grants == 0 && agent_->grants_view().borrow()->grants.empty() &&
           revoked_ && *revoked_->borrow() && !shell_->has_webview("browser") &&
           testing::eventually([&] {
             return cdp::snapshot_local_browser_state(*browser_).state == cdp::BrowserStateCode::Off;
           });
  }

  fs::path folder_;
  std::shared_ptr<base::async::Runtime> runtime_ = std::make_shared<base::async::Runtime>();
  std::shared_ptr<workspace::WorkspaceAgent> agent_ = std::make_shared<workspace::WorkspaceAgent>(
      "/nonexistent-scratch", base::async::WatchSender<workspace::GrantsView>({}),
      std::make_shared<workspace::Approver>());
  // Declared before browser_, whose initialiser uses it, as members are initialised in order of
  // declaration. The tests read the browser's raised stops through this counter.
  base::async::CounterWatch stop_{0};
  std::shared_ptr<cdp::LocalBrowser> browser_ = std::make_shared<cdp::LocalBrowser>(
      cdp::system_host_resolver(), base::async::WatchSender<cdp::LocalBrowserState>({}), stop_);
  std::optional<base::async::WatchReceiver<bool>> revoked_;
  PageLoadContext context_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
  std::atomic<int> wakes_ = 0;
};

TEST_F(MainWindow, AStartedLoadEndsWhatTheOldPageOpened) {
  start();
  // Read rather than taken to be 0, since the handler was already installed when the window was
  // created with about:blank.
  const std::uint64_t before = context_.page_generation->load();
  leave_things_open();
  shell_->inject_page_load("main", chat_origin() + "/c/1", shell::PageLoadPhase::Started);
  EXPECT_EQ(context_.page_generation->load(), before + 1);
  EXPECT_EQ(shell_->webview("main")->title_bar, shell::TitleBarStyle::Overlay);
  EXPECT_TRUE(all_ended());
  EXPECT_GE(*stop_.borrow(), 1u);

  // A finished load changes nothing; the offline page has the standard title bar.
  leave_things_open();
  shell_->inject_page_load("main", chat_origin() + "/c/1", shell::PageLoadPhase::Finished);
  EXPECT_EQ(context_.page_generation->load(), before + 1);
  EXPECT_TRUE(shell_->has_webview("browser"));
  EXPECT_EQ(context_.folders->folders.size(), 1u);
  shell_->inject_page_load("main", "quorvel-offline://localhost/retry", shell::PageLoadPhase::Started);
  EXPECT_EQ(shell_->webview("main")->title_bar, shell::TitleBarStyle::Visible);
  // Two started loads make two steps; the finished one between them added none.
  EXPECT_EQ(context_.page_generation->load(), before + 2);
  EXPECT_TRUE(all_ended());
  // The chat host with a port is another site.
  shell_->inject_page_load("main", chat_origin() + ":8443/", shell::PageLoadPhase::Started);
  EXPECT_EQ(shell_->webview("main")->title_bar, shell::TitleBarStyle::Visible);
}

TEST_F(MainWindow, ClosingHidesAndSavesTheWindowFocusWakes) {
  start();
  // An unusual width, so that it can be recognised in the saved file below.
  ASSERT_TRUE(shell_->set_size("main", {900, 640}));
  // True means that the close was prevented, so the window is hidden and not destroyed.
  EXPECT_TRUE(shell_->inject_close_request("main"));
  const auto view = shell_->webview("main");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->visible);
  const std::string saved = testing::read_file(folder_ / ".window-state.json");
  EXPECT_NE(saved.find("900"), std::string::npos) << saved;
  shell_->inject_focus("main", false);
  EXPECT_EQ(wakes_, 0);
  shell_->inject_focus("main", true);
  shell_->inject_focus("main", true);
  // Both gains count, even without a loss between them, while the loss before them counted for
  // nothing.
  EXPECT_EQ(wakes_, 2);
  show_main_window(*shell_);
  EXPECT_TRUE(shell_->webview("main")->visible);
}

TEST_F(MainWindow, DeepLinkEvents) {
  start();
  std::atomic<bool> required = false;
  const std::string origin = chat_origin();
  auto deliver = [&](const std::string& payload) {
    // Hidden before each delivery, so a visible window afterwards can only come from the handler.
    ASSERT_TRUE(shell_->hide("main"));
    shell_->run_on_main([&] { handle_deep_link_event(*shell_, origin, required, payload); });
    shell_->sync();
  };
  auto shown = [&] { return shell_->webview("main")->visible; };
  auto url = [&] { return shell_->webview("main")->url; };

  // Not an array of URLs: nothing at all, not even a show.
  for (const char* payload : {"", "{}", R"("quorvel://chat/")", R"(["quorvel://chat/settings", "not a url"])",
                              R"([1])", R"(["quorvel://chat/settings")"}) {
    // One bad entry spoils the whole list: the array with "not a url" holds a good link before it
    // and still does nothing.
    deliver(payload);
    EXPECT_FALSE(shown()) << payload;
    EXPECT_EQ(url(), "about:blank") << payload;
  }
  // The first link of the scheme counts, also when it is refused (the root page).
  deliver(R"(["https://example.org/", "quorvel://chat/settings?tab=keys#x", "quorvel://chat/pricing"])");
  EXPECT_TRUE(shown());
  // The https link is passed over and the later pricing link ignored. The query is kept and the
  // fragment "#x" dropped.
  EXPECT_EQ(url(), origin + "/settings?tab=keys");
  deliver(R"(["quorvel://chat/chat/abc/def"])");
  // The refused link leads to the root page, so the window leaves /settings.
  EXPECT_EQ(url(), origin + "/");
  // No link of the scheme: only a show.
  ASSERT_TRUE(shell_->navigate("main", origin + "/c/9"));
  deliver(R"(["https://example.org/"])");
  EXPECT_TRUE(shown());
  EXPECT_EQ(url(), origin + "/c/9");
  // From the offline page, through its retry address.
  ASSERT_TRUE(shell_->navigate("main", "quorvel-offline://localhost/retry"));
  deliver(R"(["quorvel://chat/skills/catalog?q=a%20b"])");
  // The link's path and query are appended to the retry address, with "%20" left encoded as it
  // came.
  EXPECT_EQ(url(), "quorvel-offline://localhost/retry/skills/catalog?q=a%20b");
  // In update-required mode a link only brings the window to the front.
  required = true;
  deliver(R"(["quorvel://chat/settings"])");
  EXPECT_TRUE(shown());
  // The address is still the one from the previous delivery.
  EXPECT_EQ(url(), "quorvel-offline://localhost/retry/skills/catalog?q=a%20b");
}

#ifdef QV_MINISIGN
TEST_F(MainWindow, ExitEndsEverythingAndInstallsTheWaitingUpdate) {
  const testing::MinisignSigner signer(folder_, "exit");
  ASSERT_TRUE(signer.ok());
  const fs::path target = folder_ / "installed";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads the file.
  std::ofstream(target) << "the running program";
  const fs::path package = folder_ / "package";
  std::ofstream(package) << "the new program";
  ShellNetwork network;
  network.install_target = target;
  std::shared_ptr<AppCore> core = make_app_core(network);
  core->pending_update->update =
      PendingUpdate{shell::Update{"0.3.0", "https://downloads/p", signer.sign(package)}, {}};
  // The bytes must equal the package file's content, because the signature above was made over
  // that file.
  for (const char c : std::string("the new program")) core->pending_update->update->bytes.push_back(static_cast<std::uint8_t>(c));
  start(
      [&](shell::RunEvent event) {
        // Passes every run event on to the application's handler, which does the closing and the
        // install when the loop exits.
        handle_run_event(*shell_, event, *core, *context_.terminals, *context_.folders, *browser_);
      },
      signer.public_key_setting());
  leave_things_open();
  shell_->exit(0);
  // The cleanup runs on the loop's thread, so the checks wait for it to end. Joining here also
  // keeps the locals captured above alive for as long as the loop uses them.
  loop_.join();
  EXPECT_TRUE(all_ended());
  EXPECT_GE(*stop_.borrow(), 1u);
  // The waiting update has been taken out, and the target now holds its bytes.
  EXPECT_FALSE(core->pending_update->update);
  EXPECT_EQ(testing::read_file(target), "the new program");
  EXPECT_FALSE(shell_->restart_requested());
}
#endif

// The listeners as setup wires them, in the whole application.
TEST(MainWindowInTheApp, CloseHidesAndASecondLaunchWithALinkShowsTheMappedPage) {
  testing::HeadlessApp app;
  ASSERT_TRUE(app.started());
  auto& headless = app.shell();
  ASSERT_TRUE(headless.navigate("main", chat_origin() + "/c/1"));
  headless.sync();
  EXPECT_TRUE(headless.inject_close_request("main"));
  EXPECT_FALSE(headless.webview("main")->visible);
  EXPECT_TRUE(fs::exists(app.folder() / ".window-state.json"));
  // The first argument is the program's name; the link follows it as it would on a real command
  // line.
  headless.inject_second_launch({"quorvel-desktop", "quorvel://chat/settings?tab=keys"}, "/");
  const auto view = headless.webview("main");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->visible);
  EXPECT_EQ(view->url, chat_origin() + "/settings?tab=keys");
  EXPECT_EQ(view->title_bar, shell::TitleBarStyle::Overlay);
  // Links off the chat service leave for the system browser; new windows never open.
  EXPECT_FALSE(headless.inject_navigation("main", "https://example.org/x"));
  headless.inject_new_window("main", chat_origin() + "/c/2");
  EXPECT_EQ(headless.opened_urls(), (std::vector<std::string>{"https://example.org/x", chat_origin() + "/c/2"}));
  // Still only "main": the new window's address went to the system browser although it is on the
  // chat host.
  EXPECT_EQ(headless.webviews().size(), 1u);
  // Downloads from the chat page land in the Downloads folder.
  EXPECT_EQ(headless.inject_download("main", chat_origin() + "/f", "a.txt"), app.folder() / "Downloads" / "a.txt");
}

}  // namespace
}  // namespace quorvel::app
