/*
 * Checks the Chrome launch from its plain helper functions up to whole starts and stops. The first
 * tests hand text, a profile path and an environment to the free functions; the folder tests run
 * the candidate search and the profile sweep on real files in a private folder made anew for each
 * test. The start tests run shell scripts in Chrome's place, which can point the launch at a
 * scripted DevTools peer and leave a record of how they were run. They drive the coroutines on a
 * small runtime and then compare the returned result, the published state, the leftover profile
 * folders and the script's process.
 */
#include "cdp/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "cdp/testing.hpp"
#include "test_support.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using providers::testing::eventually;
using testing::ScriptedPeer;

// Stream buffer iterators skip no whitespace, so the text comes back whole. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DevToolsActivePortTest, ReadyOnlyForAPortAndABrowserTarget) {
  // Mixes upper and lower case digits, so the parser has to accept both and return the line
  // unchanged.
  const std::string target = "/devtools/browser/0a1B2c3D-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  struct Case {
    std::string text;
    // None means the text must count as not ready.
    std::optional<std::uint16_t> port;
  };
  // The ends of the port range, 1 and 65535, are accepted and their neighbours 0 and 65536
  // refused; "0009" is read as decimal 9. The row with groups of 9 and 3 digits has the same total
  // length as a valid UUID, so only a check of each group can refuse it. The last row has the
  // right group lengths but the wrong separators.
  const Case cases[] = {
      {"9222\n" + target, 9222},
      {"9222\r\n" + target + "  \r\n", 9222},
      {"  +9222 \n\t" + target + "\nmore\nlines", 9222},
      {"1\n" + target, 1},
      {"65535\n" + target, 65535},
      {"0009\n" + target, 9},
      {"9222", std::nullopt},
      {"9222\n", std::nullopt},
      {"0\n" + target, std::nullopt},
      {"65536\n" + target, std::nullopt},
      {"+\n" + target, std::nullopt},
      {"-1\n" + target, std::nullopt},
      {"92a2\n" + target, std::nullopt},
      {"\n" + target, std::nullopt},
      {"9222\n/devtools/page/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", std::nullopt},
      {"9222\n/devtools/browser/", std::nullopt},
      {"9222\n/devtools/browser/anything", std::nullopt},
      {"9222\n/devtools/browser/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", std::nullopt},    // 11 digits
      {"9222\n/devtools/browser/0a1b2c3d4-e5f-6a7b-8c9d-0e1f2a3b4c5d", std::nullopt},   // 9 then 3
      {"9222\n/devtools/browser/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5dx", std::nullopt},  // trailing
      {"9222\n/devtools/browser/0a1b2c3g-4e5f-6a7b-8c9d-0e1f2a3b4c5d", std::nullopt},   // not hex
      {"9222\n/devtools/browser/0a1b2c3d_4e5f_6a7b_8c9d_0e1f2a3b4c5d", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = parse_devtools_active_port(c.text);
    // Must be fatal: once both sides agree on having a value, the `continue` below also protects
    // the dereference of `c.port`.
    ASSERT_EQ(read.has_value(), c.port.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->first, *c.port) << c.text;
    EXPECT_EQ(read->second, target) << c.text;
  }
}

TEST(ChromeLaunchTest, ArgumentsAndTheEnvironmentChromeGets) {
  // ElementsAre fixes the order as well as the content. Port 0 lets the system choose a free port,
  // which is why the real one has to be learnt from DevToolsActivePort.
  EXPECT_THAT(
      chrome_launch_args("/run/x/quorvel-chrome-Ab12Cd"),
      ::testing::ElementsAre("--user-data-dir=/run/x/quorvel-chrome-Ab12Cd",
                             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                             "--no-first-run", "--no-default-browser-check", "--disable-sync",
                             "--password-store=basic", "--new-window", "--use-mock-keychain", "about:blank"));
  // Holds near misses for both rules. The bare prefix "QUORVEL_" is dropped, while "quorvel_low"
  // and "XQUORVEL_A" stay because the prefix must match in exact case and at the start.
  // SSLKEYLOGFILE is matched as a whole name, so SSLKEYLOGFILE2 stays. The kept pairs must also
  // keep their order.
  const std::vector<EnvPair> environment = {
      {"PATH", "/bin"},       {"QUORVEL_", "x"},       {"QUORVEL_DESKTOP_DEV", "1"}, {"quorvel_low", "kept"},
      {"XQUORVEL_A", "kept"}, {"SSLKEYLOGFILE", "/k"}, {"SSLKEYLOGFILE2", "kept"}};
  EXPECT_EQ(
      chrome_environment(environment),
      (std::vector<EnvPair>{
          {"PATH", "/bin"}, {"quorvel_low", "kept"}, {"XQUORVEL_A", "kept"}, {"SSLKEYLOGFILE2", "kept"}}));
}

class ChromeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::make_private_folder("qv-chrome-test-");
    // A fatal failure here makes gtest skip the test body, so no test builds paths on an empty
    // folder name.
    ASSERT_FALSE(folder_.empty());
  }
  // Runs before the fixture's members are destroyed, so in the derived fixture the runtime still
  // exists at this point. A failed removal does not fail the test.
  void TearDown() override { (void)base::fs::remove_tree(folder_); }
  fs::path folder_;
};

TEST_F(ChromeFilesTest, TheFirstRegularFileAmongTheCandidatesIsChrome) {
  fs::create_directory(folder_ / "a-folder");
  std::ofstream(folder_ / "real") << "x";
  fs::create_symlink(folder_ / "real", folder_ / "link");
  fs::create_symlink(folder_ / "gone", folder_ / "dangling");
  // The first three candidates have to be passed over: nothing there, a folder, and a link whose
  // target is missing. The link to a real file then wins over the file itself, and the result is
  // the link's own path, not its target.
  const std::vector<fs::path> candidates = {folder_ / "missing", folder_ / "a-folder", folder_ / "dangling",
                                            folder_ / "link", folder_ / "real"};
  EXPECT_EQ(find_chrome(candidates), folder_ / "link");
  const std::vector<fs::path> none = {folder_ / "missing", folder_ / "a-folder"};
  EXPECT_EQ(find_chrome(none),
            base::fail(base::ErrorKind::Unavailable, "Chrome or Chromium is not installed"));

  const auto with_home = default_chrome_candidates("/home/p");
  const auto without = default_chrome_candidates(std::nullopt);
  // Strictly more entries with a home: this keeps std::equal within `with_home` and gives the loop
  // below at least one path to check.
  ASSERT_GT(with_home.size(), without.size());
  EXPECT_TRUE(std::equal(without.begin(), without.end(), with_home.begin()));
  for (auto it = with_home.begin() + static_cast<std::ptrdiff_t>(without.size()); it != with_home.end(); ++it)
    EXPECT_TRUE(it->string().starts_with("/home/p/")) << *it;
}

TEST_F(ChromeFilesTest, TheSweepRemovesOnlyOldUnlockedProfileFolders) {
  // The same `now` sets the ages and is given to the sweep, so the 23 and 25 hour cases do not
  // depend on how long the test takes.
  const auto now = fs::file_time_type::clock::now();
  // The file is written before the time is set, because creating an entry updates the folder's own
  // modification time. A negative age puts the folder in the future.
  const auto make = [&](const std::string& name, std::chrono::hours age) {
    fs::create_directory(folder_ / name);
    std::ofstream(folder_ / name / "Preferences") << "{}";
    fs::last_write_time(folder_ / name, now - age);
  };
  make("quorvel-chrome-Old111", 25h);
  make("quorvel-chrome-New222", 23h);
  make("quorvel-chrome-Lock33", 25h);
  // The sweep has to notice the entry itself: a check that follows links would find no target and
  // take the folder for unlocked.
  fs::create_symlink("host-12345", folder_ / "quorvel-chrome-Lock33" / "SingletonLock");  // a link to nothing
  // Adding the lock made the folder look new. Without setting the time back, it would be kept for
  // its age and the lock would not be tested.
  fs::last_write_time(folder_ / "quorvel-chrome-Lock33", now - 25h);
  make("quorvel-chrome-Lock44", 25h);
  std::ofstream(folder_ / "quorvel-chrome-Lock44" / "lockfile") << "";
  fs::last_write_time(folder_ / "quorvel-chrome-Lock44", now - 25h);
  // Two hours ahead of `now`, so its age is negative and it must be kept.
  make("quorvel-chrome-Futur5", -2h);
  make("other-Old666", 25h);
  make("target-old", 25h);
  // The name fits and the target is old, but it is a link: neither the link nor the folder behind
  // it may be removed.
  fs::create_directory_symlink(folder_ / "target-old", folder_ / "quorvel-chrome-Link77");
  std::ofstream(folder_ / "quorvel-chrome-file88") << "";
  fs::last_write_time(folder_ / "quorvel-chrome-file88", now - 25h);

  remove_stale_chrome_profiles(folder_, now);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename().string());
  // Of everything made above, only "quorvel-chrome-Old111" goes; it alone is a real folder with
  // the prefix, old enough and without a lock.
  EXPECT_THAT(
      left, ::testing::UnorderedElementsAre("quorvel-chrome-New222", "quorvel-chrome-Lock33",
                                            "quorvel-chrome-Lock44", "quorvel-chrome-Futur5", "other-Old666",
                                            "target-old", "quorvel-chrome-Link77", "quorvel-chrome-file88"));
  EXPECT_TRUE(fs::exists(folder_ / "target-old" / "Preferences"));
}

// Starts with stand-ins for Chrome: shell scripts that write DevToolsActivePort for a scripted
// DevTools peer, or fail the ways Chrome can.
class LocalBrowserStartTest : public ChromeFilesTest {
 protected:
  // `behaviour` is the script text that decides how the fake Chrome acts. The first candidate does
  // not exist, so each start also has to search past it. Each call replaces `stop_`, so the
  // counter belongs to the browser made last.
  std::shared_ptr<LocalBrowser> make_browser(const std::string& behaviour, std::uint16_t devtools_port,
                                             std::chrono::milliseconds endpoint_deadline = 10s) {
    ChromeLaunchSettings settings;
    settings.candidates = {folder_ / "no-such-chrome",
                           testing::write_fake_chrome(folder_, "chrome", behaviour)};
    settings.temp_folder = folder_;
    // PATH lets the script find `sleep`. FAKE_CHROME_RECORD is the path to which the tests add
    // ".pid", ".args" and ".env" when they read the record. QUORVEL_SECRET is there to be filtered
    // out.
    settings.environment = {{"PATH", "/usr/bin:/bin"},
                            {"FAKE_DEVTOOLS_PORT", std::to_string(devtools_port)},
                            {"FAKE_CHROME_RECORD", (folder_ / "record").string()},
                            {"QUORVEL_SECRET", "not for chrome"}};
    settings.timings.endpoint_deadline = endpoint_deadline;
    settings.timings.close_grace = 2s;
    settings.timings.close_extra = 1s;
    base::async::WatchSender<LocalBrowserState> state(LocalBrowserState{});
    stop_ = std::make_unique<base::async::CounterWatch>(0);
    return std::make_shared<LocalBrowser>(system_host_resolver(), state, *stop_,
                                          std::move(settings));
  }

  // Two results are nested: the outer one tells whether the runtime finished the coroutine, the
  // inner one is the start's own. The snapshot is the current generation, so the page counts as
  // present.
  base::Result<void> start(const std::shared_ptr<LocalBrowser>& browser) {
    auto done = runtime_.block_on(start_local_browser(browser, page_generation_, page_generation_->load()));
    EXPECT_TRUE(done.has_value());
    return done ? *done : base::fail(base::ErrorKind::Protocol, "the start did not finish");
  }

  // std::stoi throws on empty text, so call this only once the script has written its pid.
  int fake_pid() { return std::stoi(read_file(folder_ / "record.pid")); }

  // Nothing of the start is left: no profile folder, no process of the fake.
  void expect_nothing_left(const char* what) {
    // The profile must be gone by the time of the call, while the process is given time to end. A
    // script that never ran leaves no pid file, and then there is no process to look for.
    EXPECT_THAT(testing::chrome_profiles_in(folder_), ::testing::IsEmpty()) << what;
    if (fs::exists(folder_ / "record.pid")) {
      EXPECT_TRUE(eventually([&] { return testing::process_ended(fake_pid()); })) << what;
    }
  }

  // A start receives this counter and a snapshot of it; the page counts as gone when the two
  // differ.
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  std::unique_ptr<base::async::CounterWatch> stop_;
  // Declared last and so destroyed first, while the counters above still exist.
  base::async::Runtime runtime_{base::async::RuntimeOptions{.task_threads = 2, .blocking_threads = 4}};
};

TEST_F(LocalBrowserStartTest, StartsConnectsAndStopsWithoutLeavingAnything) {
  // Echoes the method under the request's id, so the test can tell that the answer belongs to its
  // own command.
  ScriptedPeer peer([](std::uint64_t id, const std::string& method) {
    return std::vector<std::string>{"{\"id\":" + std::to_string(id) + ",\"result\":{\"asked\":\"" + method +
                                    "\"}}"};
  });
  auto browser = make_browser(testing::kServeDevTools, peer.port());
  ASSERT_TRUE(start(browser).has_value());
  EXPECT_EQ(snapshot_local_browser_state(*browser).state, BrowserStateCode::Ready);
  std::shared_ptr<ChromeSession> session;
  {
    // Both fields are read under the session's mutex, which is released at the end of the block,
    // before anything is awaited.
    std::lock_guard lock(browser->session_mutex);
    session = browser->session;
    EXPECT_FALSE(browser->starting);
  }
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->profile);
  EXPECT_EQ(session->profile->parent_path(), folder_);
  EXPECT_EQ(fs::status(*session->profile).permissions(), fs::perms::owner_all);
  auto answered = runtime_.block_on(
      send_devtools_command(*session->wire, "Browser.getVersion", base::JsonValue::object()));
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((**answered)["asked"], "Browser.getVersion");

  // Chrome got the ten arguments and the environment without the application's variables.
  std::vector<std::string> args;
  std::istringstream lines(read_file(folder_ / "record.args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // Compares with the session's own profile, which also proves that Chrome was given the very
  // folder the session holds.
  EXPECT_EQ(args, chrome_launch_args(*session->profile));
  const std::string env = read_file(folder_ / "record.env");
  EXPECT_THAT(env, ::testing::HasSubstr("FAKE_DEVTOOLS_PORT="));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("QUORVEL_SECRET")));

  const std::uint64_t stops = *stop_->borrow();
  // Gives up the test's share first, since a held session keeps Chrome's exited process from being
  // reaped.
  session.reset();
  ASSERT_TRUE(runtime_.block_on(stop_local_browser(*browser)));
  EXPECT_EQ(snapshot_local_browser_state(*browser).state, BrowserStateCode::Off);
  EXPECT_EQ(*stop_->borrow(), stops + 1);
  expect_nothing_left("after the stop");
}

TEST_F(LocalBrowserStartTest, EachFailedLaunchReportsItsCauseAndLeavesNothing) {
  // Takes the port of a peer that is destroyed at the end of the block, to get a number on which
  // nobody listens any more.
  std::uint16_t closed_port = 0;
  {
    ScriptedPeer gone(ScriptedPeer::answer_all());
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string behaviour;
    const char* message;
  };
  // A missing port file and one holding port 0 look the same to the launch: not ready until the
  // 500 ms deadline passes. The last case writes a valid file, so it gets past that wait and fails
  // on connecting. `exec` lets `sleep` take over the shell's process instead of running as its
  // child.
  const Case cases[] = {
      {"exits at once", "exit 1", "Chrome closed before it was ready"},
      {"writes no port file", "exec sleep 600", "Chrome did not start in time"},
      {"writes a broken port file", "echo 0 > \"$profile/DevToolsActivePort\"; exec sleep 600",
       "Chrome did not start in time"},
      {"nobody listens on its port", testing::kServeDevTools, "the local browser has closed"},
  };
  for (const Case& c : cases) {
    // Removes the pid of the previous case, which would otherwise be checked again if this script
    // never ran.
    fs::remove(folder_ / "record.pid");
    auto browser = make_browser(c.behaviour, closed_port, 500ms);
    auto started = start(browser);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), base::fail(base::ErrorKind::Unavailable, c.message).error()) << c.name;
    EXPECT_EQ(snapshot_local_browser_state(*browser).state, BrowserStateCode::Off) << c.name;
    EXPECT_FALSE(browser->session) << c.name;
    expect_nothing_left(c.name);
  }

  // A program that cannot be run at all.
  auto browser = make_browser("exit 0", closed_port);
  ::chmod((folder_ / "chrome").c_str(), 0644);
  // Mode 0644 still leaves a regular file, so the search picks it and the failure comes from
  // running it.
  auto started = start(browser);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Chrome could not be started");
  expect_nothing_left("not executable");

  // No candidate at all.
  ChromeLaunchSettings nothing;
  nothing.candidates = {folder_ / "none"};
  nothing.temp_folder = folder_;
  auto without = std::make_shared<LocalBrowser>(
      system_host_resolver(), base::async::WatchSender<LocalBrowserState>(LocalBrowserState{}),
      base::async::CounterWatch(0), nothing);
  auto not_found = start(without);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().message, "Chrome or Chromium is not installed");
  EXPECT_EQ(snapshot_local_browser_state(*without).state, BrowserStateCode::Off);
}

TEST_F(LocalBrowserStartTest, AStopDuringTheLaunchWinsAndTheStartCleansUp) {
  ScriptedPeer peer(ScriptedPeer::answer_all());
  // The pause delays the port file and so keeps the start in the Starting state long enough for
  // the steps below.
  auto browser = make_browser(std::string("sleep 0.3\n") + testing::kServeDevTools, peer.port());
  // Spawned, not blocked on, so the test thread can act while the launch is under way.
  auto starting = runtime_.spawn(start_local_browser(browser, page_generation_, page_generation_->load()));
  ASSERT_TRUE(
      eventually([&] { return snapshot_local_browser_state(*browser).state == BrowserStateCode::Starting; }));

  // A second start cannot launch meanwhile.
  auto second = start(browser);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            base::fail(base::ErrorKind::Unavailable, "the local browser is already starting").error());

  // The state is Off as soon as the stop returns, though the first start may still be cleaning up.
  // Its outcome is awaited next, and the state is then checked again to show that the late start
  // did not publish Ready over the stop.
  ASSERT_TRUE(runtime_.block_on(stop_local_browser(*browser)));
  EXPECT_EQ(snapshot_local_browser_state(*browser).state, BrowserStateCode::Off);
  auto outcome = starting.wait();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(
      outcome->error(),
      base::fail(base::ErrorKind::ToolDenied, "the local browser was stopped while it started").error());
  EXPECT_EQ(snapshot_local_browser_state(*browser).state, BrowserStateCode::Off);
  EXPECT_FALSE(browser->session);
  expect_nothing_left("stopped while starting");
}

TEST_F(LocalBrowserStartTest, ChromeEndingByItselfTurnsTheBrowserOff) {
  ScriptedPeer peer(ScriptedPeer::answer_all());
  auto browser = make_browser(testing::kServeDevTools, peer.port());
  ASSERT_TRUE(start(browser).has_value());
  const std::uint64_t stops = *stop_->borrow();
  // Kills the process behind the browser's back, so the end can only be noticed by watching the
  // process.
  ASSERT_EQ(::kill(fake_pid(), SIGKILL), 0);
  EXPECT_TRUE(
      eventually([&] { return snapshot_local_browser_state(*browser).state == BrowserStateCode::Off; }));
  // Nobody waits for this close, so the state and the folder are each polled. It still counts as
  // exactly one stop.
  EXPECT_TRUE(eventually([&] { return testing::chrome_profiles_in(folder_).empty(); }));
  std::lock_guard lock(browser->session_mutex);
  EXPECT_FALSE(browser->session);
  EXPECT_EQ(*stop_->borrow(), stops + 1);
}

TEST_F(LocalBrowserStartTest, APageThatWentAwayStopsTheStart) {
  ScriptedPeer peer(ScriptedPeer::answer_all());
  // Gone before the start.
  auto browser = make_browser(testing::kServeDevTools, peer.port());
  // A snapshot one behind the counter stands for a page already replaced. The absent pid file
  // below shows that no program was run.
  auto gone_before =
      runtime_.block_on(start_local_browser(browser, page_generation_, page_generation_->load() - 1));
  ASSERT_TRUE(gone_before && !*gone_before);
  EXPECT_EQ(
      gone_before->error(),
      base::fail(base::ErrorKind::InvalidRequest, "the page that asked for the browser is gone").error());
  EXPECT_FALSE(fs::exists(folder_ / "record.pid"));

  // Gone while Chrome started: the new Chrome is stopped again.
  auto slow = make_browser(std::string("sleep 0.3\n") + testing::kServeDevTools, peer.port());
  auto starting = runtime_.spawn(start_local_browser(slow, page_generation_, page_generation_->load()));
  ASSERT_TRUE(
      eventually([&] { return snapshot_local_browser_state(*slow).state == BrowserStateCode::Starting; }));
  // Raised only after Starting was seen, so the page goes away during the launch and not before
  // it.
  page_generation_->fetch_add(1);
  auto outcome = starting.wait();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message, "the page that asked for the browser is gone");
  EXPECT_EQ(snapshot_local_browser_state(*slow).state, BrowserStateCode::Off);
  expect_nothing_left("page gone while starting");
}

TEST_F(LocalBrowserStartTest, TheExitKillsChromeAndRemovesTheProfileAtOnce) {
  ScriptedPeer peer(ScriptedPeer::answer_all());
  auto browser = make_browser(testing::kServeDevTools, peer.port());
  ASSERT_TRUE(start(browser).has_value());
  // An ordinary call that needs no runtime. The profile must be gone when it returns, so that is
  // checked without polling; only the killed process is given a moment to disappear.
  stop_local_browser_at_exit(*browser);
  EXPECT_EQ(snapshot_local_browser_state(*browser).state, BrowserStateCode::Off);
  EXPECT_THAT(testing::chrome_profiles_in(folder_), ::testing::IsEmpty());
  EXPECT_TRUE(eventually([&] { return testing::process_ended(fake_pid()); }));
}

}  // namespace
}  // namespace quorvel::cdp
