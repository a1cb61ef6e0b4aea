// Start-up cost of a confined /bin/true: through our sandbox tool (provider profile, so
// namespaces, masks, the runtime folder kept out and Landlock), against a plain spawn and
// against bubblewrap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "platform/sandbox/test_profiles.hpp"

namespace {

// Times short commands from spawn to reaped exit, one per iteration, and compares their medians.
// spawn_and_wait succeeds only if the command starts and exits with status 0, and run() turns a
// failure into a skipped benchmark. MedianReporter keeps the medians as the library reports them,
// and main divides them once all benchmarks are done.
bool spawn_and_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  // argv was taken by value, so these writable pointers stay valid until the child has been waited
  // for.
  for (std::string& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's stderr to /dev/null, so that its messages do not mix with the results.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid is only meaningful after a successful spawn. A child killed by a signal
  // fails WIFEXITED and counts as a failure.
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!spawn_and_wait(argv)) {
      state.SkipWithError("the command failed");
      return;
    }
  }
}

void BM_PlainSpawn(benchmark::State& state) { run(state, {"/bin/true"}); }

void BM_SandboxTool(benchmark::State& state) {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "/root";
  const std::string scratch = std::filesystem::temp_directory_path();
  const std::string runtime = "/run/user/" + std::to_string(::getuid());
  // Built before run(), so the time to write the profile is not measured. For user id 1000,
  // runtime is "/run/user/1000".
  const std::string profile = quorvel::platform::sandbox::testing::provider_profile(home, scratch, {}, {}, {runtime});
  run(state, {std::string(quorvel::base::build::kSandboxToolPath), "-p", profile, "/bin/true"});
}

// With the network denied, as bubblewrap's --unshare-net: the network namespace dominates.
void BM_SandboxToolNoNetwork(benchmark::State& state) {
  run(state, {std::string(quorvel::base::build::kSandboxToolPath), "-p",
              "(version 1)\n(allow default)\n(deny network*)\n", "/bin/true"});
}

void BM_Bubblewrap(benchmark::State& state) {
  // Checked first, so that a missing bubblewrap is reported by name and not as a failed command.
  if (::access("/usr/bin/bwrap", X_OK) != 0) {
    state.SkipWithError("bubblewrap is not installed");
    return;
  }
  run(state, {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-net", "/bin/true"});
}

// The median of nine repetitions is the fifth in order. Real time is needed because the work
// happens in child processes, whose CPU time is not in this process's own.
BENCHMARK(BM_PlainSpawn)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SandboxTool)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SandboxToolNoNetwork)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Bubblewrap)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// Prints like the console reporter and also remembers each benchmark's median for main.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median" && !r.error_occurred) {
        // Keyed by the bare function name, without suffixes such as "/real_time", so main can look
        // it up by that name. The value is in the benchmark's own time unit; all four use the
        // default, so the ratios hold.
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& m = reporter.medians;
  // Prints nothing if either median is missing, as when bubblewrap was skipped. Medians of 3000
  // and 1000 print 3.00, meaning the first takes three times as long.
  auto ratio = [&](const char* a, const char* b) {
    if (m.contains(a) && m.contains(b) && m.at(b) > 0) {
      std::printf("median %s / %s: %.2f\n", a, b, m.at(a) / m.at(b));
    }
  };
  ratio("BM_SandboxTool", "BM_PlainSpawn");
  ratio("BM_SandboxTool", "BM_Bubblewrap");
  ratio("BM_SandboxToolNoNetwork", "BM_Bubblewrap");
  return 0;
}
