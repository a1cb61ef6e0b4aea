// Costs of the process and scratch-folder layers: one /proc scan (a tree-kill pass), one child
// start and reap, and the removal check of a full-sized scratch tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "platform/proc/child.hpp"
#include "platform/proc/proc.hpp"
#include "scratch.hpp"

namespace {

namespace proc = quorvel::platform::proc;
namespace providers = quorvel::providers;

// Times three system-level operations: reading the process table, starting and reaping a trivial
// child, and passing a large scratch tree to remove_scratch_tree. Each benchmark stands alone and
// shares no state with the others.
void BM_ProcessTableRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(proc::ProcessTable::read());
  // Read once more after the timed loop, to show how many processes the measured time belongs to.
  state.counters["processes"] = static_cast<double>(proc::ProcessTable::read().entries().size());
}
BENCHMARK(BM_ProcessTableRead)->Unit(benchmark::kMicrosecond);

void BM_SpawnAndReap(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::spawn_child({.program = "/bin/true"});
    // Waiting inside the loop makes the reaping part of the time and leaves no finished children
    // to pile up.
    if (!child || !child->wait()) state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_SpawnAndReap)->Unit(benchmark::kMicrosecond);

void BM_ScratchCheckOf10000Entries(benchmark::State& state) {
  auto base = quorvel::base::fs::private_temp_base();
  if (!base) return state.SkipWithError("no private temporary base");
  auto scratch = providers::create_scratch_dir(*base / "quorvel-bench-turns");
  if (!scratch) return state.SkipWithError("no scratch folder");
  // 100 folders with 99 files each make 100 + 9900 = 10000 entries, all created before timing
  // starts.
  for (int d = 0; d < 100; ++d) {
    auto dir = scratch->path() / std::to_string(d);
    std::filesystem::create_directory(dir);
    for (int f = 0; f < 99; ++f) std::ofstream(dir / std::to_string(f)) << "x";
  }
  for (auto _ : state) benchmark::DoNotOptimize(providers::remove_scratch_tree(*scratch));
}
BENCHMARK(BM_ScratchCheckOf10000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
