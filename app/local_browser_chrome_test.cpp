// The local browser with Debian's chromium, in a network namespace with only loopback
// (tests/chrome/in-private-net runs this program): started after consent through the page
// command, asked over DevTools, stopped, and stopped while it starts.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "app/local_browser_testing.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Kind;

// The process groups of the live (not zombie) processes whose command line names `folder`:
// Chrome and everything it started with its profile.
std::set<int> chrome_groups_under(const fs::path& folder) {
  std::set<int> groups;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(folder.string()) == std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    int group = 0;
    fields >> state >> parent >> group;
    groups.insert(group);
  }
  return groups;
}

class LocalChromeTest : public testing::LocalBrowserHarness {
 protected:
  void SetUp() override {
    if (std::getenv("QV_PRIVATE_NET") == nullptr) GTEST_SKIP() << "no private network namespace for Chrome";
    if (!fs::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed";
    testing::LocalBrowserHarness::SetUp();
  }
  cdp::ChromeLaunchSettings launch_settings(const fs::path& folder) override {
    // A home of its own: Chrome keeps a few files there besides its profile.
    fs::create_directories(folder / "home");
    cdp::ChromeLaunchSettings settings;
    settings.candidates = {fs::path(QV_CHROME_WRAPPER)};
    settings.environment = {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (folder / "home").string()},
                            {"XDG_CONFIG_HOME", (folder / "home/.config").string()},
                            {"XDG_CACHE_HOME", (folder / "home/.cache").string()}};
    return settings;
  }

  // Nothing of Chrome is left: no process naming the test's folder, no profile folder.
  void expect_nothing_left() {
    EXPECT_TRUE(eventually([&] { return chrome_groups_under(folder_).empty(); }))
        << ::testing::PrintToString(chrome_groups_under(folder_)) << " still run";
    EXPECT_THAT(cdp::testing::chrome_profiles_in(folder_), ::testing::IsEmpty());
  }

  static constexpr const char* kChromium = "/usr/lib/chromium/chromium";
};

TEST_F(LocalChromeTest, StartsAfterConsentAnswersDevToolsAndStopsWithoutATrace) {
  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
  auto started = outcome(std::move(asked));
  ASSERT_EQ(started.kind, Kind::Resolve) << started.payload;
  EXPECT_EQ(started.payload, R"({"state":"ready","acting":null,"log":[]})");

  std::shared_ptr<cdp::ChromeSession> session;
  {
    std::lock_guard lock(browser_->session_mutex);
    session = browser_->session;
  }
  ASSERT_TRUE(session);
  const int chrome = session->guard.pid;
  EXPECT_EQ(::getpgid(chrome), chrome);  // Chrome leads a group of its own
  // Chrome may list its first page a moment after it said where it listens.
  bool page = false;
  for (int attempt = 0; attempt < 50 && !page; ++attempt) {
    auto targets = runtime_->block_on(
        cdp::send_devtools_command(*session->wire, "Target.getTargets", base::JsonValue::object()));
    ASSERT_TRUE(targets && *targets) << (targets && !*targets ? base::display(targets->error()) : "");
    ASSERT_TRUE((**targets)["targetInfos"].is_array());
    for (const auto& target : (**targets)["targetInfos"]) page = page || target.value("type", "") == "page";
    if (!page) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(page);
  session.reset();

  EXPECT_EQ(control("stop").payload, "null");
  EXPECT_EQ(state(), R"({"state":"off","acting":null,"log":[]})");
  expect_nothing_left();
}

TEST_F(LocalChromeTest, AStopWhileChromeStartsLeavesNothing) {
  auto asked = start();
  ASSERT_TRUE(eventually([&] { return open_dialogs() == 1; }));
  ASSERT_TRUE(shell_->answer_dialog(std::string(kConsentStart)));
  ASSERT_TRUE(eventually([&] { return state().find("\"starting\"") != std::string::npos; }));
  EXPECT_EQ(control("stop").payload, "null");
  EXPECT_EQ(state(), R"({"state":"off","acting":null,"log":[]})");
  auto stopped = outcome(std::move(asked));
  EXPECT_EQ(stopped.payload,
            R"({"kind":"tool_denied","message":"the local browser was stopped while it started"})");
  EXPECT_EQ(state(), R"({"state":"off","acting":null,"log":[]})");
  expect_nothing_left();
}

}  // namespace
}  // namespace quorvel::app
