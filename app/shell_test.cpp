/*
 * Checks the start-up from outside: the registered facilities, which page calls get through, a
 * second launch, the fresh core and the thread that builds the context. The fixture runs the whole
 * application on a headless shell with its loop on another thread, and each of its tests gets a
 * new run. The remaining tests call the start-up functions directly, the last one in a child
 * process, because the failure it provokes ends the process.
 */
#include "app/shell.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "app/config.hpp"
#include "base/base64.hpp"
#include "app/test_support.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

// run_app_on over the headless shell, its loop on a thread of its own.
class StartUp : public ::testing::Test {
 protected:
  // Unreachable hosts keep the results independent of the network. The wait at the end matters
  // because the tests use window "main" at once.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qv-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ::setenv("HOME", folder_.c_str(), 1);  // not the home of the person running the tests
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    headless_ = std::make_unique<shell::HeadlessShell>(options);
    loop_ = std::thread([this] { status_ = run_app_on(*headless_, keys_, testing::hosts_unreachable()); });
    ASSERT_TRUE(headless_->wait_until_running());
  }
  void TearDown() override {
    // Asked for before the join, which would otherwise wait for a running loop.
    headless_->exit(0);
    loop_.join();
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
  std::unique_ptr<shell::HeadlessShell> headless_;
  std::shared_ptr<providers::KeyStore> keys_ = testing::memory_keys();
  std::thread loop_;
  base::Result<int> status_ = 0;
};

TEST_F(StartUp, RegistersTheFacilitiesInOrderWithAFreshInvokeKey) {
  using F = shell::Facility;
  EXPECT_EQ(headless_->config().facilities,
            (std::vector<F>{F::SingleInstance, F::DeepLink, F::Dialog, F::Notifications, F::Opener, F::WindowState,
                            F::UriScheme, F::Invoke, F::Updater}));
  EXPECT_EQ(headless_->config().window_state_file, ".window-state.json");
  // The three flags for size, position and maximized taken together.
  EXPECT_EQ(headless_->config().window_state_flags, 7u);
  EXPECT_TRUE(headless_->config().uri_schemes.contains("quorvel-offline"));
  // The key is new in each run, so its form is checked, not its value. Z85 writes 4 bytes as 5
  // characters, so 16 bytes take 20.
  const auto key = base::z85_decode(headless_->config().invoke_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(headless_->context().package.version, "0.2.2");
  EXPECT_EQ(headless_->config().updater_pubkey.size(), 152u);
}

// Changes one thing at a time: the command, then the window, then the page. The last call has all
// three right.
TEST_F(StartUp, PageCallsOutsideThePermissionTableAreRefusedByTheShell) {
  shell::WindowOptions window;
  window.label = "main";
  window.url = chat_origin() + "/c/1";
  // The setup made window "main".
  ASSERT_TRUE(headless_->navigate("main", window.url));
  shell::WindowOptions other = window;
  // Same address as "main", so the label alone accounts for the refusal below.
  other.label = "other";
  ASSERT_TRUE(headless_->create_window(other));
  headless_->sync();
  // A facility command of the shell itself, from the chat page.
  EXPECT_EQ(headless_->invoke("main", "plugin:opener|open_url", "{}").get().payload,
            "Command plugin:opener|open_url not allowed by ACL");
  // A page command from another window.
  EXPECT_EQ(headless_->invoke("other", "device_status", "{}").get().payload,
            "Command device_status not allowed by ACL");
  // A page command from the offline page.
  ASSERT_TRUE(headless_->navigate("main", "quorvel-offline://localhost/retry"));
  // The permission depends on the page the window shows, so the navigation has to be done before
  // the call.
  headless_->sync();
  EXPECT_EQ(headless_->invoke("main", "device_status", "{}").get().payload, "Command device_status not allowed by ACL");
  // On the chat page the table lets it through to the dispatcher and its body.
  ASSERT_TRUE(headless_->navigate("main", chat_origin() + "/"));
  headless_->sync();
  // The answer is the command's own JSON, which shows that the call reached its body.
  EXPECT_EQ(headless_->invoke("main", "device_status", "{}").get().payload, R"({"state":"unpaired","device_id":null})");
}

TEST_F(StartUp, ASecondLaunchShowsTheWindow) {
  // Hidden first, so that the visible window below comes from the second launch.
  ASSERT_TRUE(headless_->hide("main"));
  headless_->inject_second_launch({"quorvel-desktop"}, "/");
  const auto view = headless_->webview("main");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->visible);
  EXPECT_TRUE(view->focused);
}

TEST(AppCore, StartsIdleWithTheFlagClearAndNoReadyVersion) {
  const auto core = make_app_core();
  EXPECT_EQ(core->version, "0.2.2");
  EXPECT_EQ(core->state.number(), 8);
  EXPECT_FALSE(core->update_required->load());
  EXPECT_FALSE(core->ready_version.borrow()->has_value());
  EXPECT_FALSE(*core->check_finished.borrow());
  EXPECT_TRUE(core->auto_update);
  // The first receivers were dropped; a send still stores its value for later subscribers.
  core->ready_version.send(std::string("0.2.3"));
  // This receiver subscribes after the send and still sees the value.
  EXPECT_EQ(*core->ready_version.subscribe().borrow(), std::optional<std::string>("0.2.3"));
}

// The task measures the thread from within and writes to local variables, which is possible
// because the call waits for it. A failed assertion leaves the task only; `stack` would then stay
// 0 and fail the check below.
TEST(ContextThread, HasAnEightMebibyteStackAndItsOwnName) {
  std::size_t stack = 0;
  char name[32] = {};
  ASSERT_TRUE(run_on_context_thread([&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
  }));
  // 8 * 1024 * 1024 = 8388608.
  EXPECT_EQ(stack, std::size_t{8388608});
  EXPECT_STREQ(name, "app-context");
}

TEST(ContextThreadDeathTest, AFailedContextEndsTheProcessWith101) {
  // In this style the child process runs the test binary anew, which avoids forking a process that
  // already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::HeadlessShell headless(shell::HeadlessShell::Options{});
        StartOptions options;
        options.build_context = []() -> base::Result<shell::AppContext> {
          // The kind and the text return at the end of the printed line, after a colon, as
          // "Unavailable: no icon".
          return base::fail(base::ErrorKind::Unavailable, "no icon");
        };
        (void)run_app_on(headless, testing::memory_keys(), options);
      },
      ::testing::ExitedWithCode(101), "the generated application context failed during creation: Unavailable: no icon");
}

}  // namespace
}  // namespace quorvel::app
