/*
 * Starts provider programs under file access limits and carries their output and exit status back.
 * build_provider_launch_env gathers the environment, the folders a program may use and those it
 * may not into a ProviderLaunch, which provider_command turns into an argument list suited to the
 * host's launch mode. spawn_provider_process runs that list in a new process group, puts the
 * process tree under a guard and leaves a detached thread to collect stderr in a shared
 * StderrTail. read_provider_output then waits for the exit while draining stdout. Releasing a
 * ProviderProcess kills the tree, so it must be kept for as long as the program should run.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "host.hpp"
#include "launch.hpp"
#include "scratch.hpp"

namespace quorvel::providers {
namespace {

using base::ErrorKind;
namespace proc = platform::proc;
namespace asio = boost::asio;

// The names a child may inherit from the application's environment, compared upper-cased.
constexpr std::array<std::string_view, 32> kInheritedNames = {
    "PATH",          "HOME",         "USER",
    "LOGNAME",       "SHELL",        "LANG",
    "LC_ALL",        "LC_CTYPE",     "TZ",
    "TERM",          "HTTPS_PROXY",  "HTTP_PROXY",
    "ALL_PROXY",     "NO_PROXY",     "SSL_CERT_FILE",
    "SSL_CERT_DIR",  "NODE_EXTRA_CA_CERTS", "CODEX_HOME",
    "CLAUDE_CONFIG_DIR", "SYSTEMROOT", "WINDIR",
    "APPDATA",       "LOCALAPPDATA", "USERPROFILE",
    "PROGRAMDATA",   "PROGRAMFILES", "PATHEXT",
    "COMSPEC",       "HOMEDRIVE",    "HOMEPATH",
    "USERNAME",      "NUMBER_OF_PROCESSORS",
};

// Set next to a custom proxy so that requests to the machine itself do not go through it.
constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";
// Exempted by exact path from the write ban in provider_sandbox_profile.
constexpr std::array<std::string_view, 3> kWritableDevices = {"/dev/null", "/dev/zero", "/dev/dtracehelper"};

// An absolute name wins over the folder: "/home/u" with ".x" gives "/home/u/.x", but with "/etc/x"
// it gives "/etc/x". An empty folder gives the name alone, and a trailing slash is not doubled.
std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty() || name.starts_with('/')) return std::string(name);
  if (folder.ends_with('/')) return std::string(folder) + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// Links and dot steps resolved when the path exists; as it is otherwise.
std::string canonical_or_same(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

// The table is searched with the upper-cased name, so "https_proxy" matches "HTTPS_PROXY", while
// the reserved-or-secret check gets the name as spelled and can still refuse a listed one. Names
// that are not valid UTF-8 are dropped before the text helpers see them.
bool is_inherited_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  const std::string upper = base::to_upper_ascii(name);
  return std::ranges::find(kInheritedNames, upper) != kInheritedNames.end() &&
         !is_reserved_or_secret_env_name(name);
}

bool is_antigravity(const ProviderEntry& entry) {
  return std::holds_alternative<driver::Antigravity>(entry.driver);
}

// Removes only neighbouring duplicates, so it relies on path_less placing paths that paths_equal
// treats as the same next to each other. The stable sort means that the spelling added first is
// the one kept.
void sort_unique_paths(std::vector<std::string>& paths) {
  std::ranges::stable_sort(paths, [](const std::string& a, const std::string& b) { return path_less(a, b); });
  const auto dup = std::ranges::unique(paths, [](const std::string& a, const std::string& b) {
    return paths_equal(a, b);
  });
  paths.erase(dup.begin(), dup.end());
}

// On Linux the session bus and the user service manager start programs outside any sandbox,
// and the agents hand out keys: their per-user runtime folder (the account's, and the one the
// environment names) and the ssh agent's socket are kept from providers.
std::vector<std::string> local_service_paths(const ProviderHost& host) {
  std::vector<std::string> paths;
#if defined(__linux__)
  // For user id 1000 this is "/run/user/1000". It is listed even when the environment names no
  // runtime folder, and the sort below folds the two when they are the same path.
  paths.push_back("/run/user/" + std::to_string(::getuid()));
  for (const char* name : {"XDG_RUNTIME_DIR", "SSH_AUTH_SOCK"}) {
    const auto found = std::ranges::find_if(host.environment, [&](const EnvPair& pair) { return pair.first == name; });
    // Values that are not absolute plain paths are ignored. The others have their links resolved,
    // so the rule names the real location.
    if (found != host.environment.end() && is_absolute_plain_path(found->second)) {
      paths.push_back(canonical_or_same(found->second));
    }
  }
  sort_unique_paths(paths);
#else
  (void)host;
#endif
  return paths;
}

bool contains_path(std::span<const std::string> paths, std::string_view path) {
  return std::ranges::any_of(paths, [&](const std::string& p) { return paths_equal(p, path); });
}

// Collects what belongs to the other providers in two passes: their config folders as written,
// then their needed folders with links resolved. `own` must be the resolved list from
// provider_needed_folders, because it is compared with resolved paths at the end.
std::vector<std::string> denied_folders_for(const ProviderHost& host, const ProviderEntry& entry,
                                            std::span<const std::string> own) {
  const Catalogue catalogue = read_provider_catalogue(host);
  std::vector<std::string> mine;
  // Kept unresolved, to match the unresolved paths of the other providers below. A config folder
  // that two providers share is therefore not denied to either of them.
  for (const std::string& folder : entry.config_folders) mine.push_back(join_path(host.home, folder));

  std::vector<std::string> denied;
  for (const ProviderEntry& other : *catalogue) {
    if (other.id == entry.id) continue;
    for (const std::string& folder : other.config_folders) {
      std::string path = join_path(host.home, folder);
      if (!contains_path(mine, path)) denied.push_back(std::move(path));
    }
  }
  // Antigravity's default home is "agy-home" inside the data folder, so denying the data folder
  // would shut it out of its own home.
  if (!is_antigravity(entry)) denied.push_back(canonical_or_same(host.data_folder));
  sort_unique_paths(denied);

  for (const ProviderEntry& other : *catalogue) {
    if (other.id == entry.id) continue;
    std::vector<std::string> theirs = provider_needed_folders(host, other);
    denied.insert(denied.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
  }
  // Runs after both passes, so a folder this provider needs is removed whichever pass added it.
  // Only equal paths go: a denied parent of an own folder stays in the list.
  std::erase_if(denied, [&](const std::string& path) { return contains_path(own, path); });
  sort_unique_paths(denied);
  return denied;
}

std::vector<std::string> joined_roots(std::string_view home, std::span<const std::string_view> roots) {
  std::vector<std::string> paths;
  paths.reserve(roots.size());
  for (std::string_view root : roots) paths.push_back(join_path(home, root));
  return paths;
}

// The folder that holds a program, given read-only when it lies in home.
base::Result<void> grant_binary_folder(const ProviderLaunch& launch, std::span<const std::string> denied_roots,
                                       std::string_view binary, std::vector<Grant>& grants) {
  const std::filesystem::path parent = std::filesystem::path(binary).parent_path();
  if (parent.empty()) return base::fail(ErrorKind::Sandbox, "a binary has no folder");
  const std::string folder = parent.string();
  if (path_starts_with(folder, launch.home)) {
    QV_TRY(Grant grant, confine_provider_folder(launch.home, denied_roots, folder, false));
    grants.push_back(std::move(grant));
  }
  return {};
}

// Describes the launch as one encoded argument for the launcher, which is itself the program that
// gets started. A folder that confine_provider_folder refuses ends the build with its error, so no
// command with fewer grants comes out.
base::Result<std::vector<std::string>> container_command(const ProviderLaunch& launch,
                                                         const std::string& launcher) {
  std::vector<std::string_view> roots = protected_home_roots();
  roots.insert(roots.end(), kWindowsProtectedHomeRoots.begin(), kWindowsProtectedHomeRoots.end());
  // The fixed home roots and this launch's denied folders form one list, which the grants below
  // are checked against.
  std::vector<std::string> denied_roots = joined_roots(launch.home, roots);
  denied_roots.insert(denied_roots.end(), launch.denied_folders.begin(), launch.denied_folders.end());

  ContainerLaunch description;
  QV_TRY(Grant scratch, confine_provider_folder(launch.home, denied_roots, launch.scratch, true));
  description.grants.push_back(std::move(scratch));
  for (const std::string& folder : launch.own_folders) {
    QV_TRY(Grant grant, confine_provider_folder(launch.home, denied_roots, folder, true));
    description.grants.push_back(std::move(grant));
  }
  // Both the provider's program and the launcher may lie in home, so the folder of each is
  // considered.
  QV_TRY_VOID(grant_binary_folder(launch, denied_roots, launch.program, description.grants));
  QV_TRY_VOID(grant_binary_folder(launch, denied_roots, launcher, description.grants));
  // The name is derived from the own folders alone, so the scratch folder and the arguments have
  // no part in it.
  description.container = container_name(launch.own_folders);
  QV_TRY(description.program, launch_text(launch.program));
  QV_TRY(description.args, launch_args(launch.args));
  description.console = false;
  description.network = true;
  QV_TRY(std::string encoded, encode_container_launch(description));
  return std::vector<std::string>{launcher, "--quorvel-sandbox", std::move(encoded)};
}

// Runs until the end of the stream or a read failure; the tail outlives the process if needed.
void read_stderr_tail(base::UniqueFd stream, std::shared_ptr<StderrTail> tail) {
  // Meant for a thread of its own, since read blocks. An interrupted read is retried; the end of
  // the stream and a real failure both lead to finish, so waiters are released either way.
  std::array<char, kStderrPiece> piece{};
  for (;;) {
    const ssize_t n = ::read(stream.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tail->finish();
      return;
    }
    tail->append(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
}

// Reads into `output` up to its limit; the end of the stream or a read failure ends it quietly.
asio::awaitable<void> read_output(asio::posix::stream_descriptor& stream, std::string& output) {
  std::vector<char> buffer(65'536);
  while (output.size() < kProviderOutputLimit) {
    // Caps the last read at what is left: with 100 bytes to go, at most 100 are requested, so the
    // output cannot pass the limit.
    const std::size_t room = std::min(buffer.size(), kProviderOutputLimit - output.size());
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), room), asio::as_tuple(asio::use_awaitable));
    // Cancellation is passed on as an exception, unlike the end of the stream, so that a caller
    // does not mistake a cut-off read for complete output.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);  // the time limit
    if (error) co_return;
    output.append(buffer.data(), n);
  }
}

// A missing file is reported as not installed and other errors as a sandbox failure. The name
// shown is the provider program's, even when the command began with a sandbox tool.
base::EngineError start_failure(const ProviderLaunch& launch, std::error_code error) {
  const std::string name = base::decode_utf8_lossy(path_file_name(launch.program));
  if (error == std::errc::no_such_file_or_directory)
    return base::engine_error_new(ErrorKind::Unavailable, name + " is not installed");
  return base::engine_error_new(ErrorKind::Sandbox, name + " could not be started in the sandbox");
}

}  // namespace

// Checks that the path leads to a regular file, following links; whether it can be executed is not
// checked.
base::Result<LaunchMode> find_sandbox_exec(const std::string& tool) {
  struct stat st {};
  if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(ErrorKind::Sandbox, "sandbox-exec is missing");
  }
  return LaunchMode{SandboxExecMode{tool}};
}

std::vector<std::string_view> protected_home_roots() {
  std::vector<std::string_view> roots(kProtectedHomeRoots.begin(), kProtectedHomeRoots.end());
#if defined(__linux__)
  roots.insert(roots.end(), kLinuxProtectedHomeRoots.begin(), kLinuxProtectedHomeRoots.end());
#endif
  return roots;
}

base::Result<std::string> require_provider_binary(const ProviderHost& host, const ProviderEntry& entry) {
  std::optional<std::string> program = resolve_provider_binary(host, entry);
  if (!program) return base::fail(ErrorKind::Unavailable, entry.title + " is not installed");
  return std::move(*program);
}

// Lists the config folders under home plus at most one home folder of the provider's own, with
// links resolved where the paths exist. It serves both sides: the result is writable for this
// provider and denied to the others.
std::vector<std::string> provider_needed_folders(const ProviderHost& host, const ProviderEntry& entry) {
  std::vector<std::string> folders;
  for (const std::string& folder : entry.config_folders) folders.push_back(join_path(host.home, folder));

  std::string own_home;
  // The first case that applies decides: an explicit override, then Antigravity's folder in the
  // application's data, then the value of the provider's home variable in the host environment.
  if (entry.home_override) {
    own_home = *entry.home_override;
  } else if (is_antigravity(entry)) {
    own_home = join_path(host.data_folder, "agy-home");
  } else if (entry.home_variable) {
    const auto found = std::ranges::find_if(host.environment, [&](const EnvPair& pair) {
      return base::is_valid_utf8(pair.first) && os_text_eq_ignore_case(pair.first, *entry.home_variable);
    });
    if (found != host.environment.end()) own_home = found->second;
  }
  // Drops an empty or relative value; only an absolute path names a definite folder.
  if (own_home.starts_with('/')) folders.push_back(std::move(own_home));

  for (std::string& folder : folders) folder = canonical_or_same(folder);
  return folders;
}

base::Result<ProviderLaunch> build_provider_launch_env(const ProviderHost& host, const ProviderEntry& entry,
                                                       std::string program, std::vector<std::string> args,
                                                       std::string scratch, std::vector<EnvPair> extra) {
  // Later entries win, because the merge below removes an earlier entry of the same name. `extra`
  // is added last and so can replace even PATH or the proxy settings.
  std::vector<EnvPair> overrides;
  overrides.emplace_back("PATH", host.search_path);
  QV_TRY(const ProxySetting proxy, read_proxy_setting(host));
  if (const auto* custom = std::get_if<CustomProxy>(&proxy)) {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}) overrides.emplace_back(name, custom->full_url);
    overrides.emplace_back("NO_PROXY", kNoProxy);
  }
  if (entry.home_variable && entry.home_override) overrides.emplace_back(*entry.home_variable, *entry.home_override);
  overrides.insert(overrides.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));

  std::vector<EnvPair> env;
  std::ranges::copy_if(host.environment, std::back_inserter(env),
                       [](const EnvPair& pair) { return is_inherited_name(pair.first); });
  // These names are not among the inherited ones, so adding them directly creates no duplicates.
  // They send temporary files to the scratch folder, which the sandbox profile leaves writable.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, scratch);
  env.emplace_back("NO_COLOR", "1");
  for (EnvPair& pair : overrides) {
    // Compares without case, so a custom HTTPS_PROXY also removes an inherited "https_proxy" that
    // would otherwise stand beside it with another value.
    std::erase_if(env, [&](const EnvPair& kept) { return os_text_eq_ignore_case(kept.first, pair.first); });
    env.push_back(std::move(pair));
  }

  std::vector<std::string> own = provider_needed_folders(host, entry);
  // Needs `own` intact, so it has to come before the move into the launch below.
  std::vector<std::string> denied = denied_folders_for(host, entry, own);
  return ProviderLaunch{
      .program = std::move(program),
      .args = std::move(args),
      .env = std::move(env),
      .cwd = scratch,
      .home = host.home,
      .scratch = scratch,
      .own_folders = std::move(own),
      .denied_folders = std::move(denied),
      .service_paths = local_service_paths(host),
  };
}

// Starts from allowing everything and adds three kinds of denial: reading and writing in protected
// and denied folders, writing outside the permitted places, and access to the service paths. A
// path that cannot be quoted fails the whole profile rather than leaving its rule out.
base::Result<std::string> provider_sandbox_profile(const ProviderLaunch& launch) {
  std::string profile = "(version 1)\n(allow default)\n(deny file-read* file-write*\n";
  // Writes one line around the quoted path; `close` must balance the parentheses that `open`
  // leaves open.
  const auto add_folder = [&](std::string_view indent, std::string_view open, const std::string& folder,
                              std::string_view close) -> base::Result<void> {
    QV_TRY(std::string quoted, quote_sandbox_path(folder));
    profile.append(indent).append(open).append(quoted).append(close).append("\n");
    return {};
  };
  for (const std::string& folder : joined_roots(launch.home, protected_home_roots()))
    QV_TRY_VOID(add_folder("  ", "(subpath ", folder, ")"));
  for (const std::string& folder : launch.denied_folders) QV_TRY_VOID(add_folder("  ", "(subpath ", folder, ")"));
  // The ban applies only where every require-not holds, that is, outside all the listed places. A
  // write to a file in the scratch folder fails the first condition, so this rule does not match
  // it.
  profile += ")\n(deny file-write*\n  (require-all\n";
  QV_TRY_VOID(add_folder("    ", "(require-not (subpath ", launch.scratch, "))"));
  for (const std::string& folder : launch.own_folders)
    QV_TRY_VOID(add_folder("    ", "(require-not (subpath ", folder, "))"));
  for (std::string_view device : kWritableDevices)
    profile.append("    (require-not (literal \"").append(device).append("\"))\n");
  // Covers terminals such as /dev/ttys001 and descriptors such as /dev/fd/1. The four closing
  // parentheses end regex, require-not, require-all and deny.
  profile += "    (require-not (regex #\"^/dev/(tty|fd/)\"))))\n";
  // One rule per service path, with scratch and the own folders exempt, so that they stay usable
  // when they lie inside a runtime folder.
  for (const std::string& service : launch.service_paths) {
    profile += "(deny file-read* file-write*\n  (require-all\n";
    QV_TRY_VOID(add_folder("    ", "(subpath ", service, ")"));
    QV_TRY_VOID(add_folder("    ", "(require-not (subpath ", launch.scratch, "))"));
    for (const std::string& folder : launch.own_folders)
      QV_TRY_VOID(add_folder("    ", "(require-not (subpath ", folder, "))"));
    // The last line already ends in a newline, so the parentheses that close require-all and deny
    // go in just before it.
    profile.insert(profile.size() - 1, "))");
  }
  return profile;
}

// The first element is what gets executed. With sandbox-exec the profile travels as a single
// argument after "-p", ahead of the program and its arguments; a mode that is neither of the two
// tested runs the program directly.
base::Result<std::vector<std::string>> provider_command(const ProviderLaunch& launch, const LaunchMode& mode) {
  if (const auto* sandbox = std::get_if<SandboxExecMode>(&mode)) {
    QV_TRY(std::string profile, provider_sandbox_profile(launch));
    std::vector<std::string> command = {sandbox->tool, "-p", std::move(profile), launch.program};
    command.insert(command.end(), launch.args.begin(), launch.args.end());
    return command;
  }
  if (const auto* container = std::get_if<ContainerMode>(&mode)) return container_command(launch, container->launcher);
  std::vector<std::string> command = {launch.program};
  command.insert(command.end(), launch.args.begin(), launch.args.end());
  return command;
}

void StderrTail::append(std::string_view piece) {
  const std::lock_guard lock(mutex_);
  bytes_.append(piece);
  // Drops the oldest bytes: with a limit of 10, 8 bytes held and 5 added, the first 3 go. The cut
  // counts bytes, so the tail can begin in the middle of a UTF-8 character.
  if (bytes_.size() > kStderrTailLimit) bytes_.erase(0, bytes_.size() - kStderrTailLimit);
}

std::string StderrTail::copy() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

void StderrTail::finish() {
  // Set before the signal, so a waiter that wakes, or a caller that arrives later, finds the flag
  // already true.
  finished_.store(true, std::memory_order_release);
  finish_signal_.notify_one();
}

asio::awaitable<void> StderrTail::finished() const {
  if (finished_.load(std::memory_order_acquire)) co_return;
  co_await finish_signal_.notified();
}

ProviderProcess::ProviderProcess(proc::Child started, base::UniqueFd in, base::UniqueFd out,
                                 ProcessTreeGuard tree_guard, std::shared_ptr<StderrTail> tail) noexcept
    : child(std::move(started)),
      stdin_pipe(std::move(in)),
      stdout_pipe(std::move(out)),
      guard(std::move(tree_guard)),
      stderr_tail(std::move(tail)) {}

// A destructor's body runs before its members are destroyed, which is what puts the kill ahead of
// the child's release.
ProviderProcess::~ProviderProcess() {
  // Before the child's own release, which reaps it: a reaped pid may name another group.
  kill_process_tree(guard, true);
}

// Takes the launch by value and moves the environment out of it, but leaves `program` in place
// because start_failure still needs it for the message.
base::Result<ProviderProcess> spawn_provider_process(ProviderLaunch launch, const ProviderHost& host) {
  QV_TRY(std::vector<std::string> command, provider_command(launch, host.launch_mode));
  // Taking the front is sound because each branch of provider_command returns at least one
  // element.
  proc::ChildOptions options{
      .program = std::move(command.front()),
      .args = std::vector<std::string>(std::make_move_iterator(command.begin() + 1),
                                       std::make_move_iterator(command.end())),
      .env = std::move(launch.env),
      .cwd = launch.cwd,
      .in = proc::Stdio::pipe(),
      .out = proc::Stdio::pipe(),
      .err = proc::Stdio::pipe(),
      .grouping = proc::Grouping::NewProcessGroup,
  };
  proc::ProcResult<proc::Child> started = proc::spawn_child(options);
  if (!started) return std::unexpected(start_failure(launch, started.error()));
  proc::Child child = std::move(*started);

  const std::optional<pid_t> pid = child.id();
  QV_TRY(ProcessTreeGuard guard,
         guard_started_process(pid ? std::optional<std::int64_t>(*pid) : std::nullopt));

  // Shared with the reader thread, which is detached and may still be appending after the
  // ProviderProcess is gone.
  auto tail = std::make_shared<StderrTail>();
  try {
    // Stderr is drained from the start, since a program that fills an unread pipe would block on
    // its next write.
    std::thread(read_stderr_tail, child.take_stderr(), tail).detach();
  } catch (const std::system_error& error) {
    // No ProviderProcess exists yet to do this in its destructor, so the tree that is already
    // running has to be killed here.
    kill_process_tree(guard, true);
    return std::unexpected(start_failure(launch, error.code()));
  }
  // Both pipes are taken before the return statement, because the order in which its arguments are
  // evaluated is unspecified and the child might be moved from first.
  base::UniqueFd in = child.take_stdin();
  base::UniqueFd out = child.take_stdout();
  return ProviderProcess(std::move(child), std::move(in), std::move(out), std::move(guard), std::move(tail));
}

// Waits without blocking the executor's thread, using the process descriptor, which becomes
// readable when the process ends.
asio::awaitable<proc::ProcResult<proc::ExitStatus>> wait_provider_exit(proc::Child& child) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A duplicate is needed because the stream descriptor closes what it holds, while the child
  // keeps its own. The 3 asks for a number of at least 3, clear of the standard streams.
  const int watched = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
  if (watched < 0) co_return std::unexpected(std::error_code(errno, std::generic_category()));
  asio::posix::stream_descriptor exit_watch(executor, watched);
  for (;;) {
    // Asked before waiting, so a child that has already exited returns at once; after a wake-up
    // the loop asks again to collect the status.
    proc::ProcResult<std::optional<proc::ExitStatus>> now = child.try_wait();
    if (!now) co_return std::unexpected(now.error());
    if (*now) co_return **now;
    auto [error] = co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);  // the time limit
    if (error) co_return std::unexpected(std::error_code(error.value(), std::generic_category()));
  }
}

asio::awaitable<ProviderOutput> read_provider_output(proc::Child& child, base::UniqueFd stdout_pipe) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string output;
  // Without a stdout pipe there is nothing to read, so only the exit status is filled in.
  if (!stdout_pipe.valid()) co_return ProviderOutput{.status = co_await wait_provider_exit(child), .output = {}};
  asio::posix::stream_descriptor stream(executor, stdout_pipe.release());
  // Both run together: waiting for the exit first could hang, as a program with a full stdout pipe
  // cannot finish. A failed wait comes back as a value in `status`, so the output read is still
  // returned; an exception in one cancels the other.
  auto status = co_await (wait_provider_exit(child) && read_output(stream, output));
  co_return ProviderOutput{.status = std::move(status), .output = std::move(output)};
}

// The local object takes over the process and is destroyed at the closing brace, so the tree is
// killed before this returns.
void drop_provider_process(ProviderProcess&& process) { ProviderProcess released(std::move(process)); }

}  // namespace quorvel::providers
