#include "workspace/git.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "platform/proc/child.hpp"
#include "scratch.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;

constexpr auto kTimeLimit = 2s;
constexpr auto kPollInterval = 10ms;

// Switched off whatever the configuration says: attributes, submodules, file-system monitors,
// hooks and external diffs; an empty or broken ".git" is never taken for a bare repository in
// the folder itself, whose configuration nobody has read.
constexpr std::array<std::string_view, 8> kFixedOverrides = {
    "core.attributesFile=/dev/null", "submodule.recurse=false", "core.fsmonitor=false",
    "core.untrackedCache=false",     "core.hooksPath=/dev/null", "core.quotePath=false",
    "diff.external=",                "safe.bareRepository=explicit",
};

struct DriverKeys {
  std::string_view section;
  std::array<std::string_view, 4> keys;
  std::size_t count;
};
constexpr std::array<DriverKeys, 3> kDriverKeys = {{
    {"filter", {"clean=", "smudge=", "process=", "required=false"}, 4},
    {"diff", {"command=", "textconv=", "cachetextconv=false"}, 3},
    {"merge", {"driver="}, 1},
}};

#if defined(__APPLE__)
const std::vector<GitInstall> kGitInstalls = {
    {"/opt/homebrew/bin/git", "/opt/homebrew"},
    {"/usr/local/bin/git", "/usr/local"},
    {"/Library/Developer/CommandLineTools/usr/bin/git", "/Library/Developer/CommandLineTools"},
    {"/Applications/Xcode.app/Contents/Developer/usr/bin/git", "/Applications/Xcode.app/Contents/Developer"},
};
#else
// The same places, then the distribution's git, whose helpers lie in /usr/lib/git-core.
const std::vector<GitInstall> kGitInstalls = {
    {"/opt/homebrew/bin/git", "/opt/homebrew"},
    {"/usr/local/bin/git", "/usr/local"},
    {"/Library/Developer/CommandLineTools/usr/bin/git", "/Library/Developer/CommandLineTools"},
    {"/Applications/Xcode.app/Contents/Developer/usr/bin/git", "/Applications/Xcode.app/Contents/Developer"},
    {"/usr/bin/git", "/usr", "/usr/lib/git-core"},
};
#endif

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

enum class Scan : std::uint8_t { Next, Refuse };

struct Header {
  std::string section;
  std::string subsection;
  bool dotted = false;
  std::size_t end = std::string_view::npos;  // just after the closing "]", npos when there is none
};

// One header at the start of `line` (which begins with "["); nothing when the line is to be
// ignored (a backslash ending it inside a quoted name).
std::optional<Header> read_header(std::string_view line) {
  Header h;
  std::size_t i = 1;
  while (i < line.size() && !is_space(line[i]) && line[i] != '"' && line[i] != '.' && line[i] != ']') ++i;
  h.section = lower(line.substr(1, i - 1));
  std::size_t rest = i;
  while (rest < line.size() && is_space(line[rest])) ++rest;
  if (rest < line.size() && line[rest] == '.') {
    const std::size_t close = line.find(']', rest + 1);
    h.subsection = lower(line.substr(rest + 1, close == std::string_view::npos ? std::string_view::npos : close - rest - 1));
    h.dotted = true;
    h.end = close == std::string_view::npos ? close : close + 1;
  } else if (rest < line.size() && line[rest] == '"') {
    std::size_t j = rest + 1;
    for (; j < line.size() && line[j] != '"'; ++j) {
      if (line[j] == '\\') {
        if (j + 1 == line.size()) return std::nullopt;
        ++j;
      }
      h.subsection.push_back(line[j]);
    }
    const std::size_t close = j < line.size() ? line.find(']', j + 1) : std::string_view::npos;
    h.end = close == std::string_view::npos ? close : close + 1;
  } else {
    const std::size_t close = line.find(']', i);
    h.end = close == std::string_view::npos ? close : close + 1;
  }
  return h;
}

bool is_driver_section(std::string_view section) {
  return section == "filter" || section == "diff" || section == "merge";
}

Scan take_header(const Header& h, std::vector<GitDriver>& drivers) {
  if (h.section == "include" || h.section == "includeif") return Scan::Refuse;
  if (!is_driver_section(h.section) || h.subsection.empty()) return Scan::Next;
  // git reads [filter.a "b"] as the driver "a.b": a name we would not override.
  if (h.dotted && std::ranges::any_of(h.subsection, [](char c) { return c == '"' || is_space(c); })) {
    return Scan::Refuse;
  }
  if (std::ranges::any_of(h.subsection, [](char c) { return c == '=' || c == '\0' || c == '\n' || c == '\r'; })) {
    return Scan::Refuse;
  }
  if (drivers.size() == kMaxGitDrivers) return Scan::Refuse;
  GitDriver driver{h.section, h.subsection};
  if (!has_driver_entry(driver, drivers)) drivers.push_back(std::move(driver));
  return Scan::Next;
}

// The configuration files git reads from the repository, joined; nothing when one that is
// there cannot be read whole as text.
std::optional<std::string> read_repository_config(const fs::path& git_dir) {
  std::string text;
  for (const char* name : {"config", "config.worktree"}) {
    const fs::path path = git_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kGitConfigLimit)) {
      return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    if (::read(fd.get(), &extra, 1) != 0 || !base::is_valid_utf8(content)) return std::nullopt;
    text += content;
    text += '\n';
  }
  return text;
}

struct FoundGit {
  fs::path git;
  fs::path git_core;
  fs::path root;
};

std::optional<FoundGit> find_git(std::span<const GitInstall> installs) {
  for (const GitInstall& install : installs) {
    std::error_code error;
    const fs::path git = fs::canonical(install.git, error);
    if (error || !fs::is_regular_file(git, error)) continue;
    fs::path core = install.git_core.empty() ? git.parent_path().parent_path() / "libexec/git-core" : install.git_core;
    core = fs::canonical(core, error);
    if (error || !fs::is_directory(core, error)) return std::nullopt;
    return FoundGit{git, core, install.root};
  }
  return std::nullopt;
}

std::string ceiling_of(const fs::path& root) {
  const fs::path parent = root.parent_path();
  return (parent.empty() ? root : parent).string();
}

// What the reader thread hands over: the first cap + 1 bytes git wrote.
struct Collected {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> bytes;
};

void read_all(base::UniqueFd fd, std::size_t keep, const std::shared_ptr<Collected>& collected) {
  ::pthread_setname_np(::pthread_self(), "workspace-git");
  std::string kept;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = keep - kept.size();
    kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  std::lock_guard lock(collected->mutex);
  collected->bytes = std::move(kept);
  collected->ready.notify_all();
}

void kill_git_on_drop(proc::Child& child, pid_t pid) {
  if (pid > 1) ::kill(-pid, SIGKILL);
  (void)child.signal(SIGKILL);
  (void)child.wait();
}

}  // namespace

bool has_driver_entry(const GitDriver& driver, std::span<const GitDriver> drivers) {
  return std::ranges::find(drivers, driver) != drivers.end();
}

std::optional<std::vector<GitDriver>> scan_git_config(std::string_view text) {
  std::vector<GitDriver> drivers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = trim(line);
    // git takes several headers on one line ("[core] [include]"): each is looked at.
    while (line.starts_with('[')) {
      const std::optional<Header> header = read_header(line);
      if (!header) break;
      if (take_header(*header, drivers) == Scan::Refuse) return std::nullopt;
      if (header->end == std::string_view::npos) break;
      line = trim(line.substr(header->end));
    }
  }
  return drivers;
}

GitSetup system_git_setup() {
  return GitSetup{.installs = kGitInstalls, .scratch_root = base::fs::temp_base_path() / kGitScratchRoot};
}

std::optional<std::string> git_sandbox_profile(const fs::path& git, const fs::path& git_core, const fs::path& install_root,
                                               const fs::path& folder, const fs::path& scratch) {
  auto quote = [](const fs::path& path) { return providers::quote_sandbox_path(path.string()); };
  const auto q_git = quote(git);
  const auto q_core = quote(git_core);
  const auto q_folder = quote(folder);
  const auto q_scratch = quote(scratch);
#if defined(__APPLE__)
  const std::array<fs::path, 4> code_roots = {"/System", "/usr/lib", "/private/var/db/dyld", install_root};
  const std::string read_root;
#else
  // Only the library folders may map code: Linux keeps programs and libraries side by side, and
  // the loader would run any program it may map. The install root stays readable.
  const std::array<fs::path, 4> code_roots = {"/usr/lib", "/lib", "/lib64", install_root / "lib"};
  const auto q_install = quote(install_root);
  if (!q_install) return std::nullopt;
  const std::string read_root = " (subpath " + *q_install + ")";
#endif
  if (!q_git || !q_core || !q_folder || !q_scratch) return std::nullopt;
  std::string profile = "(version 1)\n(deny default)\n(allow process-fork)\n";
  profile += "(allow process-exec (literal " + *q_git + ") (subpath " + *q_core + "))\n";
  profile += "(allow signal (target same-sandbox))\n(allow sysctl-read)\n(allow file-read-metadata)\n";
  profile += "(allow file-read* file-map-executable";
  for (const fs::path& root : code_roots) {
    const auto q_root = quote(root);
    if (!q_root) return std::nullopt;
    profile += " (subpath " + *q_root + ")";
  }
  profile += ")\n(allow file-read* (subpath \"/usr/share\")" + read_root + " (subpath " + *q_folder + ") (subpath " +
             *q_scratch + ")\n";
  profile += "  (literal \"/\") (literal \"/dev/null\") (literal \"/dev/urandom\") (literal \"/dev/random\"))\n";
  profile += "(allow file-write* (subpath " + *q_scratch + ") (literal \"/dev/null\"))\n";
  profile += "(allow file-ioctl (literal \"/dev/null\"))\n";
  return profile;
}

std::optional<GitOutput> run_git(const OpenFolder& folder, std::span<const std::string> args, std::size_t cap,
                                 const GitSetup& setup) {
  const auto* sandbox = std::get_if<providers::SandboxExecMode>(&folder.launch_mode);
  if (sandbox == nullptr) return std::nullopt;
  const fs::path git_dir = folder.root / ".git";
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::error_code error;
  if (fs::exists(git_dir / "commondir", error) || error) return std::nullopt;
  const std::optional<std::string> config = read_repository_config(git_dir);
  if (!config) return std::nullopt;
  const std::optional<std::vector<GitDriver>> drivers = scan_git_config(*config);
  if (!drivers) return std::nullopt;
  const std::optional<FoundGit> git = find_git(setup.installs);
  if (!git) return std::nullopt;

  auto scratch = providers::create_scratch_dir(setup.scratch_root);
  if (!scratch) return std::nullopt;
  const fs::path& scratch_path = scratch->path();
  const std::optional<std::string> profile =
      git_sandbox_profile(git->git, git->git_core, git->root, folder.root, scratch_path);
  if (!profile) return std::nullopt;

  proc::ChildOptions options;
  options.program = sandbox->tool;
  options.args = {"-p", *profile, git->git.string()};
  for (std::string_view setting : kFixedOverrides) options.args.insert(options.args.end(), {"-c", std::string(setting)});
  for (const GitDriver& driver : *drivers) {
    const auto keys = std::ranges::find(kDriverKeys, driver.section, &DriverKeys::section);
    for (std::size_t k = 0; k < keys->count; ++k) {
      options.args.push_back("-c");
      options.args.push_back(driver.section + "." + driver.name + "." + std::string(keys->keys[k]));
    }
  }
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", scratch_path.string()},
      {"TMPDIR", scratch_path.string()},
      {"LC_ALL", "C"},
      {"GIT_CEILING_DIRECTORIES", ceiling_of(folder.root)},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_ATTR_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_LITERAL_PATHSPECS", "1"},
      {"GIT_PAGER", "cat"},
  };
  options.cwd = folder.root;
  options.out = proc::Stdio::pipe();
  options.grouping = proc::Grouping::NewProcessGroup;
  auto child = proc::spawn_child(options);
  if (!child) return std::nullopt;
  const pid_t pid = child->id().value_or(-1);
  base::UniqueFd out = child->take_stdout();
  if (!out) {
    kill_git_on_drop(*child, pid);
    return std::nullopt;
  }

  auto collected = std::make_shared<Collected>();
  try {
    std::thread(read_all, std::move(out), cap + 1, collected).detach();
  } catch (const std::system_error&) {
    kill_git_on_drop(*child, pid);
    return std::nullopt;
  }

  const auto start = std::chrono::steady_clock::now();
  std::optional<proc::ExitStatus> status;
  for (;;) {
    auto polled = child->try_wait();
    if (!polled) break;
    if (*polled) {
      status = **polled;
      break;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() > 1) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  std::optional<std::string> bytes;
  {
    std::unique_lock lock(collected->mutex);
    collected->ready.wait_until(lock, start + kTimeLimit, [&] { return collected->bytes.has_value(); });
    bytes = std::move(collected->bytes);
  }
  if (!status || !bytes) {
    kill_git_on_drop(*child, pid);
    return std::nullopt;
  }
  GitOutput result;
  result.success = status->success();
  result.truncated = bytes->size() > cap;
  if (result.truncated) bytes->resize(cap);
  result.output = std::move(*bytes);
  return result;
}

}  // namespace quorvel::workspace
