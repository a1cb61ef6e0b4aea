// Folder search beside ripgrep. Generates a tree of 50,000 entries (about 1 GB: source-like text,
// binary files, a few files over 1 MiB, nested dependency and build folders) in a temporary
// folder, times our text and name search on it against `rg` with one thread and with all threads,
// and removes the tree. A timed harness: it prints a report, it checks nothing.
//
//   bench_search [--runs N] [--keep] [--tree DIR] [--no-rg]
//
// --keep leaves the tree in place; --tree searches one left by an earlier --keep; --no-rg times
// ours alone (for a profiler).
//
// `rg` comes from Debian's ripgrep package, which scripts/run-benchmarks (make bench) installs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "workspace/agent/search.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = quorvel::workspace;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTextQuery = "Quorvel_Needle_7731";
constexpr std::string_view kNameQuery = "wdgtcfg";
constexpr int kNeedleFiles = 40;

// A small, fast, reproducible generator.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

constexpr const char* kWords[] = {
    "let",    "const",  "return", "widget", "config", "value",  "handler", "buffer", "index",  "parse",
    "result", "error",  "match",  "struct", "impl",   "self",   "async",   "await",  "string", "vector",
    "count",  "render", "layout", "module", "export", "import", "default", "option", "event",  "stream",
    "client", "server", "token",  "node",   "tree",   "path",   "folder",  "file",   "line",   "query",
};

// About 8 MiB of source-like lines that files take slices of.
std::string make_text_pool(Random& random) {
  std::string pool;
  pool.reserve(8 << 20);
  while (pool.size() < (8U << 20)) {
    const std::size_t indent = random.below(4) * 2;
    pool.append(indent, ' ');
    const std::size_t words = 3 + random.below(9);
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) pool += random.below(5) == 0 ? "_" : " ";
      std::string word = kWords[random.below(std::size(kWords))];
      if (random.below(7) == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      pool += word;
    }
    pool += random.below(3) == 0 ? "();\n" : "\n";
  }
  return pool;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Tree {
  fs::path root;
  std::size_t folders = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t walked = 0;  // the entries our walk counts: all but those below the folders it never enters
};

// `count` folders below `top`, each under a random earlier one, at most 7 levels down.
std::vector<fs::path> make_folders(Tree& tree, Random& random, const fs::path& top, std::size_t count,
                                   const std::function<std::string(std::size_t)>& name) {
  std::vector<std::pair<fs::path, int>> made = {{top, 0}};
  fs::create_directories(top);
  if (top != tree.root) ++tree.folders;
  for (std::size_t i = 1; i < count; ++i) {
    auto [parent, depth] = made[random.below(made.size())];
    if (depth >= 7) std::tie(parent, depth) = made[0];
    fs::path folder = parent / name(i);
    fs::create_directory(folder);
    made.emplace_back(folder, depth + 1);
    ++tree.folders;
  }
  std::vector<fs::path> out;
  for (auto& [path, depth] : made) out.push_back(path);
  return out;
}

enum class Content { Text, Binary, Large };

void make_files(Tree& tree, Random& random, const std::vector<fs::path>& folders, std::size_t count,
                std::size_t mean_text, std::size_t binary_percent, const std::string& pool, const char* extension) {
  static const std::string noise = [] {
    Random r{0x1234567ULL};
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(r.next() & 0xFF);
    return bytes;
  }();
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path& folder = folders[random.below(folders.size())];
    std::string bytes;
    if (random.below(100) < binary_percent) {
      const std::size_t size = 8'192 + random.below(112 * 1024);
      bytes.assign(noise, random.below(noise.size() - size), size);
      bytes[random.below(4'096)] = '\0';
      write_bytes(folder / ("blob" + std::to_string(i) + ".bin"), bytes);
    } else {
      const std::size_t size = 512 + random.below(2 * mean_text);
      const std::size_t at = random.below(pool.size() - size);
      bytes.assign(pool, at, size);
      write_bytes(folder / ("f" + std::to_string(i) + extension), bytes);
    }
    ++tree.files;
    tree.bytes += bytes.size();
  }
}

Tree generate(const fs::path& root) {
  Random random;
  const std::string pool = make_text_pool(random);
  Tree tree;
  tree.root = root;
  fs::create_directories(root);
  const auto app_name = [&](std::size_t i) {
    return std::string(kWords[i % std::size(kWords)]) + std::to_string(i);
  };
  // The project: 2,000 folders and 30,000 files (40 more below), some binary, 60 over 1 MiB.
  const std::vector<fs::path> app = make_folders(tree, random, root, 2'001, app_name);
  make_files(tree, random, app, 29'900, 18 * 1024, 10, pool, ".rs");
  for (int i = 0; i < 60; ++i) {
    const std::size_t size = (2U << 20) + random.below(4U << 20);
    std::string big;
    while (big.size() < size) big += pool.substr(random.below(pool.size() - 65'536), 65'536);
    write_bytes(app[random.below(app.size())] / ("big" + std::to_string(i) + ".log"), big);
    ++tree.files;
    tree.bytes += big.size();
  }
  tree.walked = tree.folders + tree.files + 2 + kNeedleFiles;
  // Dependency and build folders, nested, as package managers and compilers leave them.
  const auto package = [](std::size_t i) { return "pkg" + std::to_string(i); };
  const std::vector<fs::path> deps = make_folders(tree, random, root / "node_modules", 1'000, package);
  make_files(tree, random, deps, 12'000, 6 * 1024, 0, pool, ".js");
  const std::vector<fs::path> build = make_folders(tree, random, root / "target", 500, package);
  make_files(tree, random, build, 4'500, 20 * 1024, 50, pool, ".o");
  // The text query on a few lines of a few project files; a widget_config-like name for the
  // name query in many.
  for (int i = 0; i < kNeedleFiles; ++i) {
    const fs::path& folder = app[static_cast<std::size_t>(i) * 37 % app.size()];
    std::ofstream(folder / ("note" + std::to_string(i) + ".md")) << pool.substr(static_cast<std::size_t>(i) * 9'000, 9'000)
                                                                  << "see " << (i % 2 == 0 ? "quorvel_needle_7731" : kTextQuery)
                                                                  << " here\n" << pool.substr(0, 4'000);
    tree.files += 1;
    tree.bytes += 13'000;
  }
  return tree;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Runs a program with its output in a pipe; the number of lines it printed, or none.
std::optional<std::size_t> run_counting_lines(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  quorvel::base::UniqueFd read_end(fds[0]);
  quorvel::base::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;
  std::size_t lines = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // rg ends with 1 when nothing matched; that is an answer too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return lines;
}

struct Timing {
  double seconds = 0;
  std::size_t found = 0;
};

std::optional<Timing> time_rg(const std::vector<std::string>& argv, int runs) {
  if (!run_counting_lines(argv)) return std::nullopt;  // warm-up, and the check that it runs
  std::vector<double> times;
  std::size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    found = run_counting_lines(argv).value_or(0);
    times.push_back(seconds_since(start));
  }
  return Timing{median(times), found};
}

struct Ours {
  double seconds = 0;
  ws::SearchResult result;
  double unbounded_seconds = 0;  // the same search without the entry and time limits
  std::size_t unbounded_hits = 0;
};

Ours time_ours(const ws::OpenFolder& folder, std::string_view query, ws::SearchMode mode, int runs) {
  Ours ours;
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    auto result = ws::search_folder_blocking(folder, query, mode);
    const double took = seconds_since(start);
    if (i > 0) times.push_back(took);  // the first run warms the caches
    ours.result = std::move(*result);
  }
  ours.seconds = median(times);
  const auto start = Clock::now();
  auto unbounded = ws::search_folder_blocking(folder, query, mode, {.entries = SIZE_MAX, .time = std::chrono::hours(1)});
  ours.unbounded_seconds = seconds_since(start);
  ours.unbounded_hits = unbounded->hits.size();
  return ours;
}

void report_rg(const char* what, const std::optional<Timing>& rg, double ours) {
  if (!rg) {
    std::printf("  %-34s not run (rg is not installed: make bench installs it)\n", what);
    return;
  }
  std::printf("  %-34s %7.3f s  %6zu lines   ours / rg = %5.2f\n", what, rg->seconds, rg->found, ours / rg->seconds);
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  bool with_rg = true;
  int runs = 5;
  std::optional<fs::path> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") keep = true;
    if (arg == "--no-rg") with_rg = false;
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (arg == "--tree" && i + 1 < argc) given = argv[++i];
  }
  fs::path base;
  Tree tree;
  if (given) {
    keep = true;
    tree.root = fs::canonical(*given);
    std::printf("tree: %s\n", tree.root.c_str());
  } else {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-search-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    base = fs::canonical(tmpl);
    const auto start = Clock::now();
    tree = generate(base / "project");
    std::printf("tree: %zu entries (%zu folders, %zu files), %.2f GB, made in %.1f s in %s\n",
                tree.folders + tree.files, tree.folders, tree.files, static_cast<double>(tree.bytes) / 1e9,
                seconds_since(start), tree.root.c_str());
    const ws::SearchLimits limits;
    std::printf("our walk counts %zu of them (limit %zu) and stops after %.0f s\n", tree.walked, limits.entries,
                std::chrono::duration<double>(limits.time).count());
  }

  ws::OpenFolder folder;
  folder.id = 1;
  folder.root = tree.root;
  const std::string threads = std::to_string(std::max(1U, std::thread::hardware_concurrency()));
  const std::string root = tree.root.string();
  // What our walk leaves out, for the runs of rg on the same work.
  const std::vector<std::string> same_work = {"--max-filesize", "1M",
                                              "-g", "!{node_modules,target,dist,.venv,__pycache__,.next,.turbo}"};
  const auto rg = [&](std::vector<std::string> args, const std::string& jobs, bool same) {
    std::vector<std::string> command = {"rg", "-j", jobs, "--no-messages"};
    if (same) command.insert(command.end(), same_work.begin(), same_work.end());
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(root);
    return with_rg ? time_rg(command, runs) : std::nullopt;
  };

  const Ours text = time_ours(folder, kTextQuery, ws::SearchMode::Text, runs);
  std::printf("\ntext search for \"%.*s\" (any case), median of %d runs\n", static_cast<int>(kTextQuery.size()),
              kTextQuery.data(), runs);
  std::printf("  %-34s %7.3f s  %6zu hits    truncated: %s (without the limits: %.3f s, %zu hits)\n", "ours, one thread",
              text.seconds, text.result.hits.size(), text.result.truncated ? "yes" : "no", text.unbounded_seconds,
              text.unbounded_hits);
  const std::vector<std::string> text_args = {"-i", "-F", "-n", std::string(kTextQuery)};
  report_rg("rg -j1 (whole tree)", rg(text_args, "1", false), text.seconds);
  report_rg(("rg -j" + threads + " (whole tree)").c_str(), rg(text_args, threads, false), text.seconds);
  report_rg("rg -j1 (same work)", rg(text_args, "1", true), text.seconds);
  report_rg(("rg -j" + threads + " (same work)").c_str(), rg(text_args, threads, true), text.seconds);

  const Ours names = time_ours(folder, kNameQuery, ws::SearchMode::Files, runs);
  std::printf("\nname search for \"%.*s\" (rg lists every file; it has no ranked name match)\n",
              static_cast<int>(kNameQuery.size()), kNameQuery.data());
  std::printf("  %-34s %7.3f s  %6zu hits    truncated: %s (without the limits: %.3f s)\n", "ours, one thread",
              names.seconds, names.result.hits.size(), names.result.truncated ? "yes" : "no", names.unbounded_seconds);
  report_rg("rg --files -j1 (whole tree)", rg({"--files"}, "1", false), names.seconds);
  report_rg(("rg --files -j" + threads + " (whole tree)").c_str(), rg({"--files"}, threads, false), names.seconds);
  report_rg("rg --files -j1 (same work)", rg({"--files"}, "1", true), names.seconds);
  report_rg(("rg --files -j" + threads + " (same work)").c_str(), rg({"--files"}, threads, true), names.seconds);

  std::printf("\n\"whole tree\": rg also reads the dependency and build folders and the files over 1 MiB, which our\n"
              "walk leaves out, so it does more work; \"same work\" leaves them out of rg's walk too. A walk that\n"
              "stopped at the entry or time limit (truncated without 100 hits) compares less of our work.\n");
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  } else {
    std::printf("the tree stays in %s\n", tree.root.c_str());
  }
  return 0;
}
