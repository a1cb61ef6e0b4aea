// The real executable on a display and a session bus of the test's own (no keychain answers on
// it), started with exactly the environment each case gives it, its requests for the chat host
// kept on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>

#include "base/build_settings.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testing/services.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private scratch folder (mode 0700, so it serves as the temporary base as it is), a display and
// a session bus.
class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb here";
    std::string pattern = (fs::temp_directory_path() / "qv-exe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    auto display = platform::testing::VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb could not be started";
    display_.emplace(std::move(*display));
    fs::create_directory(scratch_ / "bus");
    auto bus = platform::testing::PrivateBus::start(scratch_ / "bus");
    ASSERT_TRUE(bus) << "dbus-daemon could not be started";
    bus_.emplace(std::move(*bus));
  }
  void TearDown() override {
    bus_.reset();
    display_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // What every start gets besides `extra`: the display, the bus, the scratch as TMPDIR.
  [[nodiscard]] std::vector<std::string> environment(std::vector<std::string> extra) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "TMPDIR=" + scratch_.string(),
                                    "DISPLAY=" + display_->name(),
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                    // The toolkit's caches are never freed.
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    // The update check and the chat origin's probe follow the
                                    // environment's proxy: a loopback port where nothing listens,
                                    // so no request leaves the machine.
                                    "https_proxy=http://127.0.0.1:1", "http_proxy=http://127.0.0.1:1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  [[nodiscard]] pid_t start(std::vector<std::string> env_text, std::vector<std::string> args = {}) const {
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (args.empty()) args.emplace_back(QV_APP_EXE);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string exe = args.front();
    const auto err_path = scratch_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }
  [[nodiscard]] std::string error_output() const {
    std::ifstream in(scratch_ / "stderr");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Past setup once its window's web view has started the browser engine's processes.
  [[nodiscard]] static bool window_open(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
      if (!platform::proc::ProcessTable::read().children(pid).empty()) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path scratch_;
  std::optional<platform::testing::VirtualDisplay> display_;
  std::optional<platform::testing::PrivateBus> bus_;
};

// Exit status, or -1 when it was still running after `limit` (then it is ended with SIGKILL).
int status_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, &status, 0);
  return -1;
}

// The application's top-level window on the test's display, seen as another X client sees it.
class WindowProbe {
 public:
  explicit WindowProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~WindowProbe() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;

  // The largest top-level window named `title`, or 0.
  [[nodiscard]] Window find(const std::string& title) const {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (display_ == nullptr || XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                                          &count) == 0) {
      return 0;
    }
    Window best = 0;
    long best_area = 0;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      const bool named = XFetchName(display_, children[i], &name) != 0 && name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      XWindowAttributes attributes{};
      if (!named || XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (area > best_area) {
        best = children[i];
        best_area = area;
      }
    }
    if (children != nullptr) XFree(children);
    return best;
  }
  [[nodiscard]] bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }
  // The number of distinct pixel values on the window: 1 for a blank one.
  [[nodiscard]] std::size_t colours(Window window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) return 0;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < attributes.height; y += 2) {
      for (int x = 0; x < attributes.width; x += 2) seen.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return seen.size();
  }
  // What a window manager's close button sends.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred holds) {
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (holds()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return holds();
}

// The offline page is drawn (the chat host cannot be reached here); closing only hides the
// window; a link opened through the desktop's own handler (the entry `make run` installs) goes
// to the running instance, which shows its window again.
TEST_F(Executable, ShowsTheOfflinePageHidesOnCloseAndTakesLinksFromTheDesktop) {
  const fs::path home = scratch_ / "home";
  fs::create_directories(home);
  const std::vector<std::string> env = environment({"HOME=" + home.string()});
  const std::string install = std::string("env -i PATH=/usr/bin:/bin HOME=") + home.string() + " bash " +
                              QV_SOURCE_DIR "/scripts/install-desktop-entry " + QV_APP_EXE;
  ASSERT_EQ(std::system(install.c_str()), 0);
  const std::string entry = [&] {
    std::ifstream in(home / ".local/share/applications/quorvel-desktop.desktop");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quorvel;"), std::string::npos) << entry;

  const pid_t pid = start(env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(window_open(pid)) << error_output();
  WindowProbe probe(display_->name());
  Window window = 0;
  ASSERT_TRUE(within(20s, [&] { return (window = probe.find("Quorvel")) != 0 && probe.viewable(window); }));
  // Text on a background: many shades, where a blank window has one.
  EXPECT_TRUE(within(30s, [&] { return probe.colours(window) > 8; })) << probe.colours(window);

  probe.request_close(window);
  EXPECT_TRUE(within(10s, [&] { return !probe.viewable(window); }));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "closing the window keeps the application running";

  // The desktop starts the handler with the link; that second process hands it over and ends.
  // It is a grandchild: kept as our child here, so that none can be left behind.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t opener = start(env, {"gio", "open", "quorvel://chat/settings?tab=keys"});
  ASSERT_GT(opener, 0);
  EXPECT_EQ(status_within(opener, 20s), 0) << error_output();
  EXPECT_TRUE(within(20s, [&] { return probe.viewable(window); }));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(status_within(pid, 20s), 0) << error_output();
  // The handover process ended by itself; one still running would be a second instance.
  const auto instances = [] {
    std::vector<pid_t> found;
    for (const pid_t child : platform::proc::ProcessTable::read().children(::getpid())) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == fs::path(QV_APP_EXE)) {
        found.push_back(child);
      }
    }
    return found;
  };
  EXPECT_TRUE(within(10s, [&] { return instances().empty(); }));
  for (const pid_t left : instances()) {
    ::kill(left, SIGKILL);
    (void)::waitpid(left, nullptr, 0);
  }
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Executable, RunsUntilAskedToStop) {
  fs::create_directories(scratch_ / "home");
  for (const int sig : {SIGTERM, SIGINT}) {
    const pid_t pid = start(environment({"HOME=" + (scratch_ / "home").string()}));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(window_open(pid)) << error_output();
    ::kill(pid, sig);
    EXPECT_EQ(status_within(pid, 20s), 0) << sig << error_output();
  }
}

// With no XDG_* variable the folders come from HOME or the account; setup's HOME check decides.
TEST_F(Executable, FatalHomeAndSilentBrokenFiles) {
  const std::string fatal = "Failed to setup app: Sandbox: the home directory is unknown\n";
  for (const auto& home_var : std::vector<std::string>{"", "HOME=", "HOME=relative/home"}) {
    std::vector<std::string> extra;
    if (!home_var.empty()) extra.push_back(home_var);
    const pid_t pid = start(environment(extra));
    ASSERT_GT(pid, 0);
    const int status = status_within(pid, 20s);
    EXPECT_GT(status, 0) << home_var;
    EXPECT_EQ(error_output(), fatal) << home_var;
  }

  const fs::path home = scratch_ / "home";
  const fs::path data = home / ".local/share" / std::string(base::build::kAppIdentifier);
  fs::create_directories(data);
  std::ofstream(data / "desktop-providers.json") << R"({"binaries":{"codex":"relative/codex"}})";
  std::ofstream(data / "preferences.json") << "{broken";
  // A FIFO with no writer where a file is read at start would hold a blocking open forever.
  ASSERT_EQ(::mkfifo((data / ".window-state.json").c_str(), 0600), 0);
  const pid_t pid = start(environment({"HOME=" + home.string()}));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(window_open(pid)) << error_output();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(status_within(pid, 20s), 0);
  EXPECT_EQ(error_output(), "");
}

}  // namespace
}  // namespace quorvel::app
