// The local browser with Debian's chromium: from the start (after consent) to ready, and one
// DevTools command's round trip; each the median of several runs. The program runs itself in
// a network namespace with only loopback when it can (tests/chrome/in-private-net).
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "cdp.hpp"
#include "cdp/launch.hpp"

namespace {

namespace cdp = quorvel::cdp;
namespace fs = std::filesystem;

// Times Chrome through one shared Bench that bench() builds on its first call, so both benchmarks
// use the same temporary folder, runtime and LocalBrowser. The constructor returns early when the
// folder cannot be made or locked down, and the benchmarks learn of this from a browser pointer
// that is still null. A successful start() is paired with stop(), which leaves the shared browser
// ready for the next start. main may first replace the whole process through a wrapper, before any
// of this state exists.
struct Bench {
  Bench() {
    auto base = quorvel::base::fs::private_temp_base();
    if (!base) return;
    auto made = quorvel::base::fs::make_unique_dir(*base, "quorvel-bench-chrome-");
    if (!made) return;
    // Recorded before the chmod, so that ~Bench still removes the folder if the chmod fails and
    // the constructor returns.
    folder = *made;
    if (::chmod(folder.c_str(), 0700) != 0) return;
    fs::create_directories(folder / "home");
    cdp::ChromeLaunchSettings settings;
    settings.candidates = {fs::path(QV_CHROME_WRAPPER)};
    settings.temp_folder = folder;
    settings.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", (folder / "home").string()}};
    browser = std::make_shared<cdp::LocalBrowser>(
        cdp::system_host_resolver(),
        quorvel::base::async::WatchSender<cdp::LocalBrowserState>(cdp::LocalBrowserState{}),
        quorvel::base::async::CounterWatch(0), std::move(settings));
  }
  // The order matters: the browser is stopped while the runtime and its folder still exist, and
  // the tree is removed last. An empty folder path means none was made, so there is nothing to
  // remove.
  ~Bench() {
    if (browser) cdp::stop_local_browser_at_exit(*browser);
    runtime.shutdown();
    if (!folder.empty()) (void)quorvel::base::fs::remove_tree(folder);
  }

  bool start() {
    // Two layers are tested: whether block_on gave a result at all, and then the result of the
    // start itself.
    auto started = runtime.block_on(cdp::start_local_browser(browser, page, 0));
    return started && *started;
  }
  void stop() { (void)runtime.block_on(cdp::stop_local_browser(*browser)); }

  quorvel::base::async::Runtime runtime;
  fs::path folder;
  std::shared_ptr<cdp::LocalBrowser> browser;
  std::shared_ptr<std::atomic<std::uint64_t>> page = std::make_shared<std::atomic<std::uint64_t>>(0);
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_ChromeStartToReady(benchmark::State& state) {
  Bench& b = bench();
  if (!b.browser) return state.SkipWithError("no private temporary folder");
  for (auto _ : state) {
    // Only start() lies between the two clock readings; the stop further down is left out of the
    // reported time.
    const auto begun = std::chrono::steady_clock::now();
    const bool ready = b.start();
    const auto ended = std::chrono::steady_clock::now();
    if (!ready) return state.SkipWithError("Chrome did not start");
    state.SetIterationTime(std::chrono::duration<double>(ended - begun).count());
    b.stop();
  }
}
// One start per repetition gives seven separate times, of which the median is the fourth in order.
// With more iterations each repetition would give only a mean. Manual time makes the library use
// the values from SetIterationTime.
BENCHMARK(BM_ChromeStartToReady)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_DevToolsRoundTrip(benchmark::State& state) {
  Bench& b = bench();
  if (!b.browser || !b.start()) return state.SkipWithError("Chrome did not start");
  std::shared_ptr<cdp::ChromeSession> session;
  {
    // The lock is held just long enough to copy the pointer. The copy keeps the session alive
    // through the loop, and the commands run without the mutex.
    std::lock_guard lock(b.browser->session_mutex);
    session = b.browser->session;
  }
  for (auto _ : state) {
    auto answered = b.runtime.block_on(
        cdp::send_devtools_command(*session->wire, "Browser.getVersion", quorvel::base::JsonValue::object()));
    if (!answered || !*answered) return state.SkipWithError("Chrome did not answer");
  }
  // Gives up this function's share first, so that it does not keep the session alive while the
  // browser stops.
  session.reset();
  b.stop();
}
BENCHMARK(BM_DevToolsRoundTrip)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

// The mark is set before execv because the new process inherits it; without it the program would
// run itself again without end. execv returns only on failure, and then the benchmarks run in the
// present process.
int main(int argc, char** argv) {
  // Once, into a namespace with only loopback; where there is none the wrapper runs us as we are.
  if (std::getenv("QV_PRIVATE_NET") == nullptr && std::getenv("QV_PRIVATE_NET_TRIED") == nullptr) {
    ::setenv("QV_PRIVATE_NET_TRIED", "1", 1);
    std::error_code error;
    // The link gives the real path of the running program even if argv[0] is relative. The string
    // must outlive args, which points into it: for "bench --x" args becomes wrapper, path, "--x",
    // null.
    std::string self = fs::read_symlink("/proc/self/exe", error).string();
    std::vector<char*> args = {const_cast<char*>(QV_PRIVATE_NET_WRAPPER), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(QV_PRIVATE_NET_WRAPPER, args.data());
  }
  if (!fs::exists("/usr/lib/chromium/chromium")) {
    std::fprintf(stderr, "bench_chrome: Debian's chromium is not installed\n");
    // Zero, so that a machine without Chromium counts as having nothing to measure and not as a
    // failure.
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
