/*
 * Checks the page bridge twice: as script text run by Node.js in a child process, and inside a
 * real GTK window on a virtual X display. The first test feeds in the answers by hand and compares
 * the one line of JSON the script prints. In the second, a scheme handler serves two pages, the
 * later page's calls reach the invoke handler, and the `done` call ends the loop through exit. The
 * test thread sits in run until then, so what the callbacks collected is checked only after run
 * returns.
 */
#include "platform/shell/gtk.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "platform/testing/services.hpp"

namespace quorvel::platform::shell {
namespace {

// The page-side bridge runs in Node.js against a stand-in of the web view's message handler: its
// messages carry the key, calls resolve and reject by id, channels serialise to their marker.
TEST(PageBridge, SpeaksTheShellsProtocolInARealJavaScriptEngine) {
  // A quote, a backslash and a closing script tag could each break a string literal or an inline
  // script, so the output check proves the key arrives unchanged.
  const std::string key = R"(ab"c\d</script>0123456)";
  const auto folder = std::filesystem::temp_directory_path() / ("qv-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto script = folder / "bridge.js";
  std::ofstream(script) << R"(
const sent = [];
globalThis.window = globalThis;
window.webkit = { messageHandlers: { quorvel: { postMessage: (m) => sent.push(JSON.parse(m)) } } };
)" << page_bridge_script(key) << R"(
(async () => {
  const q = window.__QUORVEL__;
  const channel = new q.Channel();
  const got = [];
  channel.onmessage = (m) => got.push(m);
  const first = q.invoke("device_status", { events: channel });
  const second = q.invoke("other");
  q.__message(channel.id, { n: 1 });
  q.__answer(sent[0].id, true, { ok: 1 });
  q.__answer(sent[1].id, false, "Command other not found");
  const a = await first;
  let b = null;
  try { await second; } catch (e) { b = e; }
  const out = { key: sent[0].key, cmd: sent[0].cmd, args: sent[0].args, second: sent[1].args, a, b, got,
                frozen: Object.isFrozen(q) };
  console.log(JSON.stringify(out));
})();
)";
  const std::string command = std::string(QV_NODE) + " " + script.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose waits for Node and returns its exit status, so a script that throws at its top level
  // fails here.
  EXPECT_EQ(::pclose(pipe), 0);
  std::filesystem::remove_all(folder);
  // `{events: channel}` arrives as the marker with id 1, and the call without arguments sends an
  // empty object.
  EXPECT_EQ(output,
            R"({"key":"ab\"c\\d</script>0123456","cmd":"device_status","args":{"events":"__CHANNEL__:1"},)"
            R"("second":{},"a":{"ok":1},"b":"Command other not found","got":[{"n":1}],"frozen":true})"
            "\n");
}

// On a virtual X server of its own: a scheme page refreshes to another, whose script calls the
// application through the bridge and hands the answer back.
TEST(GtkShell, ServesSchemePagesFollowsTheirRefreshAndAnswersPageCalls) {
  auto display = testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb could not be started";
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Comes after the environment is set, since this call initialises GTK, which picks its display
  // from there.
  ASSERT_TRUE(GtkShell::display_available());
  GtkShell shell({"quorvel-desktop"});
  auto builder = Builder::create();
  ASSERT_TRUE(builder);
  std::vector<std::string> navigations;
  std::vector<std::string> loads;
  std::string done_args;
  builder->uri_scheme_async("qvtest", [](UriRequest request, UriResponder responder) {
    std::string body;
    if (request.uri == "qvtest://localhost/start") {
      body = R"(<html><head><meta http-equiv="refresh" content="0; url=qvtest://localhost/page"></head></html>)";
    } else {
      body = R"(<html><body><script>
        window.__QUORVEL__.invoke("ping", {n: 1})
          .then((v) => window.__QUORVEL__.invoke("done", v))
          .catch((e) => window.__QUORVEL__.invoke("done", {error: String(e)}));
      </script></body></html>)";
    }
    // Answers from another thread, possibly after the handler has returned; the copies of
    // responder and body keep it independent of this frame.
    std::thread([responder, body] { responder.respond(UriResponse{200, {{"Content-Type", "text/html"}}, body}); })
        .detach();
  });
  builder->invoke_handler([&](InvokeRequest request) {
    if (request.command == "ping") {
      request.reply->resolve(R"({"pong":2})");
    } else if (request.command == "done") {
      // Ping's answer travels to the page and back as these arguments; a rejected ping would show
      // up here as an `error` field.
      done_args = request.args_json;
      request.reply->resolve("null");
      shell.exit(0);
    }
    return true;
  });
  builder->setup([&]() -> base::Result<void> {
    WindowOptions options;
    options.label = "main";
    options.url = "qvtest://localhost/start";
    options.handlers.navigation = [&](const std::string& url) {
      navigations.push_back(url);
      return true;
    };
    options.handlers.page_load = [&](const std::string&, const PageLoad& load) {
      // One entry per load: recording Finished as well would break the comparison with
      // navigations.
      if (load.phase == PageLoadPhase::Started) loads.push_back(load.url);
    };
    return shell.create_window(std::move(options));
  });
  AppContext context;
  context.package.identifier = "test.quorvel.gtk";
  context.acl.capabilities.push_back(Capability{"test", {"main"}, "qvtest://localhost", {"ping", "done"}});
  ASSERT_TRUE(shell.build(std::move(*builder).take(), std::move(context)));

  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // A hang becomes exit code 2 after 60 seconds; the predicate also covers a notify that came
    // before the wait.
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) shell.exit(2);
  });
  const int code = shell.run([](RunEvent) {});
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  cv.notify_all();
  // Must be joined before the mutex, the condition variable and the shell it refers to are
  // destroyed.
  watchdog.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(done_args, R"({"pong":2})");
  EXPECT_EQ(navigations, (std::vector<std::string>{"qvtest://localhost/start", "qvtest://localhost/page"}));
  EXPECT_EQ(loads, navigations);
}

}  // namespace
}  // namespace quorvel::platform::shell
