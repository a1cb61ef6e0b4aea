/*
 * Runs one shell command under a sandbox and returns its captured output. run_exec_tool checks the
 * input, makes a scratch directory and builds the launch before it asks for approval, so a command
 * that can't be launched is refused without a dialog. Once the child runs, one reader task for
 * each pipe fills an ExecCapture under its mutex while the tool waits for the exit or the timeout.
 * The process tree is ended before the readers are collected, since a leftover process would hold
 * the pipes open. The scratch directory goes last.
 */
#include "workspace/agent/exec.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "launch.hpp"
#include "platform/proc/child.hpp"
#include "process.hpp"
#include "scratch.hpp"
#include "tree_guard.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = platform::proc;
using base::ErrorKind;

// Entries must be in upper case, because name_in raises the variable's name before comparing.
// Being listed isn't enough: is_passed_env_name also drops reserved and secret names, and
// command_environment takes the proxy and tool home names out again.
constexpr std::array<std::string_view, 32> kPassedNames = {
    "PATH",          "HOME",          "USER",         "LOGNAME",    "SHELL",       "LANG",
    "LC_ALL",        "LC_CTYPE",      "TZ",           "TERM",       "HTTPS_PROXY", "HTTP_PROXY",
    "ALL_PROXY",     "NO_PROXY",      "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "CODEX_HOME",
    "CLAUDE_CONFIG_DIR", "SYSTEMROOT", "WINDIR",      "APPDATA",    "LOCALAPPDATA", "USERPROFILE",
    "PROGRAMDATA",   "PROGRAMFILES",  "PATHEXT",      "COMSPEC",    "HOMEDRIVE",   "HOMEPATH",
    "USERNAME",      "NUMBER_OF_PROCESSORS",
};
// All six are also in kPassedNames, so they pass the first filter and are removed by the last step
// of command_environment.
constexpr std::array<std::string_view, 6> kNeverPassed = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                          "NO_PROXY",   "CODEX_HOME",  "CLAUDE_CONFIG_DIR"};

// The profile denies every Mach lookup and then allows just these names.
constexpr std::array<std::string_view, 7> kMachServices = {
    "com.apple.system.opendirectoryd.libinfo", "com.apple.system.opendirectoryd.membership",
    "com.apple.system.DirectoryService.libinfo_v1", "com.apple.system.notification_center",
    "com.apple.system.logger", "com.apple.logd", "com.apple.diagnosticd",
};
// Written into the profile as literal rules, so each entry is a full path and not a bare program
// name.
constexpr std::array<std::string_view, 12> kMacDeniedPrograms = {
    "/usr/bin/open",      "/bin/launchctl", "/usr/bin/osascript", "/usr/bin/osacompile",
    "/usr/bin/automator", "/usr/bin/shortcuts", "/usr/bin/security", "/usr/bin/sudo",
    "/usr/bin/su",        "/usr/bin/login", "/usr/bin/pbcopy",    "/usr/bin/pbpaste",
};
// The same doors out on Linux: opening files and addresses in the person's programs, the session
// bus and service manager, the keyring, becoming someone else, the clipboard.
constexpr std::array<std::string_view, 17> kLinuxDeniedPrograms = {
    "/usr/bin/xdg-open", "/usr/bin/gio",      "/usr/bin/gdbus",       "/usr/bin/dbus-send", "/usr/bin/busctl",
    "/usr/bin/systemd-run", "/usr/bin/systemctl", "/usr/bin/loginctl", "/usr/bin/secret-tool", "/usr/bin/sudo",
    "/usr/bin/su",       "/usr/bin/pkexec",   "/usr/bin/login",       "/usr/bin/xclip",     "/usr/bin/xsel",
    "/usr/bin/wl-copy",  "/usr/bin/wl-paste",
};
// Stay writable although the profile denies writing outside the folder and the scratch directory.
constexpr std::array<std::string_view, 3> kDevices = {"/dev/null", "/dev/zero", "/dev/dtracehelper"};

// Ends inside an open mach-lookup rule. Whoever appends to it must add the service names and then
// the closing bracket, as command_sandbox_profile does.
constexpr std::string_view kProfileHead =
    "(version 1)\n(allow default)\n(deny network*)\n(deny signal)\n(allow signal (target same-sandbox))\n"
    "(deny mach-lookup)\n(allow mach-lookup\n";

// Raising the name to upper case makes http_proxy match HTTP_PROXY. A name that isn't valid UTF-8
// matches no list.
bool name_in(std::string_view name, std::span<const std::string_view> names) {
  if (!base::is_valid_utf8(name)) return false;
  const std::string upper = base::to_upper_ascii(name);
  return std::ranges::find(names, upper) != names.end();
}

// Appends without looking for an earlier entry, so the caller has to make sure the name isn't
// there yet.
void set_variable(Environment& env, std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
}

// Whether `path` is `base` or lies below it, part by part as written.
bool lies_below(const fs::path& path, const fs::path& base) {
  auto part = path.begin();
  // Comparing whole parts keeps "/a/bc" from counting as below "/a/b", which a comparison of text
  // would allow. Equal paths do count as below.
  for (const fs::path& base_part : base) {
    if (part == path.end() || *part != base_part) return false;
    ++part;
  }
  return true;
}

// The shell of a container launch: cmd.exe as COMSPEC names it, else below SystemRoot.
base::Result<std::string> container_shell(const Environment& env) {
  // The first match wins, and the returned pointer leads into env, so it is valid only as long as
  // that list is unchanged.
  const auto value_of = [&](std::string_view wanted) -> const std::string* {
    for (const auto& [name, value] : env) {
      if (providers::os_text_eq_ignore_case(name, wanted)) return &value;
    }
    return nullptr;
  };
  // Wants a drive letter, a colon and a separator: "C:\x" passes, while "C:cmd.exe" and "cmd.exe"
  // don't, as they depend on a current directory.
  const auto is_absolute = [](std::string_view path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
  };
  if (const std::string* comspec = value_of("COMSPEC"); comspec != nullptr && is_absolute(*comspec)) {
    // A separator is certain to be found, because is_absolute has just seen one at the third
    // character.
    const std::size_t cut = comspec->find_last_of("\\/");
    // A COMSPEC that names some other shell is passed over, and SystemRoot decides instead.
    if (providers::os_text_eq_ignore_case(std::string_view(*comspec).substr(cut + 1), "cmd.exe")) return *comspec;
  }
  if (const std::string* root = value_of("SystemRoot"); root != nullptr && is_absolute(*root)) {
    std::string shell = *root;
    // "C:\Windows" gives "C:\Windows\System32\cmd.exe", and a root that already ends in a
    // backslash doesn't get a second one.
    if (!shell.ends_with('\\')) shell += '\\';
    return shell + "System32\\cmd.exe";
  }
  return base::fail(ErrorKind::Sandbox, kShellUnknown);
}

asio::awaitable<void> read_exec_pipe(base::UniqueFd pipe, std::shared_ptr<ExecCapture> capture) {
  // release hands the descriptor over to the stream, which closes it when the coroutine ends.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, kExecReadPiece> piece{};
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    // The end of the pipe also arrives as an error, so either way the reader stops quietly and
    // what it has gathered stays in the capture.
    if (error || n == 0) co_return;
    std::lock_guard lock(capture->mutex);
    // The buffer never grows past the cap, so the subtraction can't wrap. With room for 10 bytes
    // and a piece of 64, ten are kept and truncated is set. Reading goes on after the cap and
    // drops the rest; if it stopped, the command would block on a full pipe.
    const std::size_t room = kExecOutputCap - capture->bytes.size();
    capture->bytes.append(piece.data(), std::min(room, n));
    if (n > room) capture->truncated = true;
  }
}

// The started command. Released before it was waited for, it ends the whole tree, then the child.
struct RunningCommand {
  proc::Child child;
  providers::ProcessTreeGuard guard;
  RunningCommand(proc::Child c, providers::ProcessTreeGuard g) : child(std::move(c)), guard(std::move(g)) {}
  // With copying deleted and a destructor declared there is no move either, so the tree is ended
  // from exactly one place.
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
  ~RunningCommand() { providers::kill_process_tree(guard, true); }
};

struct CommandLaunch {
  std::string program;
  std::vector<std::string> args;
};

// Turns the command into a program and its arguments for the folder's launch mode, and refuses a
// folder that has no sandbox.
base::Result<CommandLaunch> build_command_launch(const std::string& command, const OpenFolder& folder,
                                                 const fs::path& canonical, const fs::path& home,
                                                 const providers::ScratchDir& scratch, const Environment& env) {
  if (std::holds_alternative<NoSandbox>(folder.launch_mode)) return base::fail(ErrorKind::Sandbox, kNoCommandSandbox);
  if (const auto* sandbox = std::get_if<providers::SandboxExecMode>(&folder.launch_mode)) {
    CommandSandboxTable table = command_table(env);
    std::vector<fs::path> denied{home};
    denied.insert(denied.end(), table.denied_roots.begin(), table.denied_roots.end());
    // The profile allows the folder and the scratch directory after denying these roots, so a
    // denied root inside either would be opened again. With home at /Users/p, the folder /Users is
    // refused for that reason.
    for (const fs::path& root : denied) {
      if (providers::path_starts_with(root.native(), canonical.native()) ||
          providers::path_starts_with(root.native(), scratch.path().native())) {
        return base::fail(ErrorKind::Sandbox, kDeniedRootInside);
      }
    }
    QV_TRY(std::string profile, command_sandbox_profile(home, canonical, scratch.path(), table));
    // The profile and the command each travel as one argument, so neither needs quoting for a
    // shell on the way.
    return CommandLaunch{sandbox->tool, {"-p", std::move(profile), "/bin/sh", "-c", command}};
  }
  const auto& container = std::get<providers::ContainerMode>(folder.launch_mode);
  QV_TRY(std::string shell, container_shell(env));
  QV_TRY(providers::ContainerLaunch description, build_container_launch(ContainerRequest{
                                                     .folder = canonical.string(),
                                                     .scratch = scratch.path().string(),
                                                     .home = home.string(),
                                                     .program = std::move(shell),
                                                     .launcher = container.launcher,
                                                     .command = command,
                                                     .agent = true,
                                                 }));
  // The whole description becomes a single encoded argument for the launcher.
  QV_TRY(std::string payload, providers::encode_container_launch(description));
  return CommandLaunch{container.launcher, {"--quorvel-sandbox", std::move(payload)}};
}

}  // namespace

base::EngineError read_only_refusal() { return base::engine_error_new(ErrorKind::ToolDenied, kReadOnlyFolder); }

bool is_passed_env_name(std::string_view name) {
  return name_in(name, kPassedNames) && !providers::is_reserved_or_secret_env_name(name);
}

bool is_not_proxy_or_tool_home_var(std::string_view name) { return !name_in(name, kNeverPassed); }

// Starts from an empty list and copies only names that pass, so an unknown variable of the
// application stays out. TMPDIR, TMP, TEMP and NO_COLOR aren't in kPassedNames, so the values
// added here are the only ones.
Environment command_environment(const Environment& app, const fs::path& scratch) {
  Environment env;
  for (const auto& pair : app) {
    if (is_passed_env_name(pair.first)) env.push_back(pair);
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_variable(env, name, scratch.string());
  set_variable(env, "NO_COLOR", "1");
  std::erase_if(env, [](const auto& pair) { return base::to_upper_ascii(pair.first) == "GIT_CONFIG_GLOBAL"; });
  // Points git at an empty global configuration; its usual place is in the home folder, which the
  // sandbox profile makes unreadable.
  set_variable(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  // Must follow the copying loop, which lets these names in: an HTTPS_PROXY from the application
  // is copied above and erased here.
  std::erase_if(env, [](const auto& pair) { return !is_not_proxy_or_tool_home_var(pair.first); });
  return env;
}

CommandSandboxTable macos_command_table() {
  // On macOS /tmp and /var are links into /private, and sandbox rules match the resolved path.
  return {{"/private/tmp", "/private/var/tmp", "/private/var/folders"}, kMachServices, kMacDeniedPrograms, kDevices};
}

CommandSandboxTable command_table([[maybe_unused]] const Environment& env) {
#if defined(__linux__)
  CommandSandboxTable table{{"/tmp", "/var/tmp"}, kMachServices, kLinuxDeniedPrograms, kDevices};
  // Adds denied folders that depend on the environment to the two fixed ones.
  for (fs::path& runtime : terminal_denied_folders(env)) table.denied_roots.push_back(std::move(runtime));
  return table;
#else
  return macos_command_table();
#endif
}

std::string_view exec_profile_head() noexcept { return kProfileHead; }

// Finds the folders on the way from a denied root down to an allowed path. With /Users/p denied
// and /Users/p/code/app allowed, the result is /Users/p and /Users/p/code; app itself is left out
// because it gets a full read rule.
std::vector<fs::path> collect_parent_folders(std::span<const fs::path> denied, std::span<const fs::path> allowed) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& path) {
    // The folder and the scratch directory can share parents, and each parent should be listed
    // once.
    if (std::ranges::none_of(out, [&](const fs::path& p) { return providers::paths_equal(p.native(), path.native()); })) {
      out.push_back(path);
    }
  };
  for (const fs::path& root : denied) {
    for (const fs::path& kept : allowed) {
      if (!lies_below(kept, root)) continue;
      add(root);
      fs::path between = root;
      auto part = kept.begin();
      // Skips the parts that belong to the root. The check above proved that kept has at least
      // that many, so the iterator can't run past the end.
      std::advance(part, std::distance(root.begin(), root.end()));
      for (; part != kept.end() && std::next(part) != kept.end(); ++part) {
        between /= *part;
        add(between);
      }
    }
  }
  return out;
}

// The order of the rules matters, because a later matching rule overrides an earlier one: home and
// the other roots are denied first, the folder and scratch directory are then allowed, and the
// .git rule comes at the end to limit that permission. Moving a block changes what a command may
// do.
base::Result<std::string> command_sandbox_profile(const fs::path& home, const fs::path& folder, const fs::path& scratch,
                                                  const CommandSandboxTable& table) {
  // The quoted form brings its own quotation marks, so the rules add none round it, unlike those
  // for services, programs and devices. A path that can't be quoted ends the function with an
  // error.
  QV_TRY(const std::string q_home, providers::quote_sandbox_path(home.native()));
  QV_TRY(const std::string q_folder, providers::quote_sandbox_path(folder.native()));
  QV_TRY(const std::string q_scratch, providers::quote_sandbox_path(scratch.native()));
  std::string profile(kProfileHead);
  const auto line = [&](std::string_view open, std::string_view value, std::string_view close) {
    profile.append(open).append(value).append(close).push_back('\n');
  };
  for (std::string_view service : table.mach_services) line("  (global-name \"", service, "\")");
  profile +=
      ")\n(deny appleevent-send)\n(deny lsopen)\n(deny user-preference-read)\n(deny user-preference-write)\n"
      "(deny process-exec*\n";
  for (std::string_view program : table.denied_programs) line("  (literal \"", program, "\")");
  profile += ")\n(deny file-read*\n";
  line("  (subpath ", q_home, ")");
  for (const fs::path& root : table.denied_roots) {
    QV_TRY(const std::string quoted, providers::quote_sandbox_path(root.native()));
    line("  (subpath ", quoted, ")");
  }
  profile += ")\n";

  std::vector<fs::path> denied{home};
  denied.insert(denied.end(), table.denied_roots.begin(), table.denied_roots.end());
  const std::array<fs::path, 2> allowed = {folder, scratch};
  // Lets a command look up the parents of its folder without reading what they hold. The test for
  // an empty list matters because a rule with no path in it would apply to every path.
  if (const std::vector<fs::path> parents = collect_parent_folders(denied, allowed); !parents.empty()) {
    profile += "(allow file-read-metadata\n";
    for (const fs::path& parent : parents) {
      QV_TRY(const std::string quoted, providers::quote_sandbox_path(parent.native()));
      line("  (literal ", quoted, ")");
    }
    profile += ")\n";
  }
  // Has to stand after the read denial, since the folder and the scratch directory may lie below
  // home.
  profile += "(allow file-read*\n";
  line("  (subpath ", q_folder, ")");
  line("  (subpath ", q_scratch, ")");
  profile += "  (regex #\"^/private/var/folders/[^/]+/[^/]+/T/xcrun_db$\")\n)\n(deny file-write*\n  (require-all\n";
  // The denial holds only if every condition does. A path in the folder fails the first
  // require-not and stays writable, while /etc/x meets them all and is denied.
  line("    (require-not (subpath ", q_folder, "))");
  line("    (require-not (subpath ", q_scratch, "))");
  for (std::string_view device : table.devices) line("    (require-not (literal \"", device, "\"))");
  profile += "    (require-not (regex #\"^/dev/fd/\"))))\n(deny file-write-unlink\n";
  // Covers the two directories themselves, not their contents: files inside can be deleted, but
  // the directory can't be.
  line("  (literal ", q_folder, ")");
  line("  (literal ", q_scratch, ")");
  profile += ")\n(deny file-write*\n";
  // Matches .git in any letter case as a whole path part, so a/.git/config is denied and
  // .gitignore isn't. The raw string needs its own delimiter because the pattern contains a
  // bracket followed by a quotation mark, which would end a plain one.
  profile += R"re(  (regex #"/\.[Gg][Ii][Tt](/|$)")))re";
  profile += "\n";
  return profile;
}

ExecReader spawn_exec_reader(base::UniqueFd pipe) {
  // Without a pipe the reader has no task, which collect_exec_output turns into empty output.
  if (!pipe) return {};
  auto capture = std::make_shared<ExecCapture>();
  // The task and the reader share the capture, so what was read so far survives an abort of the
  // task.
  ExecReader reader{base::async::spawn(read_exec_pipe(std::move(pipe), capture)), capture};
  // An early return that drops the reader also stops the task.
  reader.task->abort_on_drop();
  return reader;
}

asio::awaitable<CollectedOutput> collect_exec_output(ExecReader reader) {
  if (!reader.task) co_return CollectedOutput{};
  bool abandoned = false;
  // A process that escaped the ending of the tree can hold the pipe open, and its end would then
  // never come. After the grace time the reader is aborted, and what it got is returned marked as
  // truncated.
  auto joined = co_await base::async::with_timeout(kExecGrace, reader.task->join());
  if (!joined) {
    reader.task->abort();
    abandoned = true;
  }
  std::string bytes;
  bool truncated = false;
  {
    // Still needed after an abort, as the task may be in the middle of adding a piece.
    std::lock_guard lock(reader.capture->mutex);
    bytes = std::move(reader.capture->bytes);
    truncated = reader.capture->truncated;
  }
  CollectedOutput out;
  out.truncated = truncated || abandoned;
  // The raw bytes are checked before decoding, and one key found replaces the whole text and not
  // just the part that holds it.
  out.text = holds_private_key(bytes) ? std::string(kOutputHoldsKey) : base::decode_utf8_lossy(bytes);
  co_return out;
}

asio::awaitable<base::Result<ExecResult>> run_exec_tool(ExecInput input, const OpenFolder& folder, GrantMode mode,
                                                       const ExecSetup& setup) {
  if (mode == GrantMode::ReadOnly) co_return std::unexpected(read_only_refusal());
  const std::string& command = input.command;
  // The limit counts bytes, not characters, and a command made only of whitespace counts as empty.
  if (base::trim_unicode_whitespace(command).empty() || command.size() > kMaxCommandBytes) {
    co_return base::fail(ErrorKind::InvalidRequest, kBadCommand);
  }
  const std::uint64_t seconds = input.timeout_seconds.value_or(kDefaultCommandSeconds);
  // Zero is refused, not read as unlimited. The upper bound also keeps a huge 64-bit value, which
  // the call reader accepts, from reaching the conversion to chrono seconds.
  if (seconds < 1 || seconds > kMaxCommandSeconds) co_return base::fail(ErrorKind::InvalidRequest, kBadTimeout);

  // Made before the launch because the profile and the environment both name its path.
  QV_CO_TRY(providers::ScratchDir scratch, providers::create_scratch_dir(setup.scratch_root));
  QV_CO_TRY(const fs::path canonical, check_terminal_sandbox_folder(folder.root, folder.home));
  // Falls back to the path as written if home can't be resolved.
  const fs::path home = base::fs::canonical_path(folder.home).value_or(folder.home);
  Environment env = command_environment(setup.environment, scratch.path());
  // Gets the application's full environment, not the filtered one, as it looks up the shell and
  // the folders to deny there.
  QV_CO_TRY(CommandLaunch launch, build_command_launch(command, folder, canonical, home, scratch, setup.environment));
  // Named: g++ 12 destroys a temporary written inside a co_await twice.
  boost::asio::awaitable<base::Result<void>> approval = setup.approve(CommandRun{command, seconds});
  // Nothing has been started up to this point, so a refusal needs no process to be ended.
  QV_CO_TRY_VOID(co_await std::move(approval));

  proc::ChildOptions options;
  options.program = launch.program;
  options.args = std::move(launch.args);
  options.env = std::move(env);
  options.cwd = canonical;
  options.out = proc::Stdio::pipe();
  options.err = proc::Stdio::pipe();
  // A session of its own separates the command and its children from the application's process
  // group.
  options.grouping = proc::Grouping::NewSession;
  proc::ProcResult<proc::Child> started = proc::spawn_child(options);
  if (!started) co_return base::fail(ErrorKind::Sandbox, kCommandNotStarted);
  const std::optional<pid_t> pid = started->id();
  auto guard = providers::guard_started_process(pid ? std::optional<std::int64_t>(*pid) : std::nullopt);
  if (!guard) co_return std::unexpected(std::move(guard).error());  // the child is killed on release
  // From here on, each way out of the function ends the process tree through the destructor.
  RunningCommand running(std::move(*started), std::move(*guard));
  // Reading starts before the wait for the exit; a command that fills a pipe nobody empties would
  // otherwise hang until its timeout.
  ExecReader out_reader = spawn_exec_reader(running.child.take_stdout());
  ExecReader err_reader = spawn_exec_reader(running.child.take_stderr());

  ExecResult result;
  auto ended = co_await base::async::with_timeout(std::chrono::seconds(seconds),
                                                  providers::wait_provider_exit(running.child));
  if (!ended) {
    // After the timeout the tree is killed and the child gets a short time to be waited for. The
    // output gathered so far is still returned, with timed_out set.
    providers::kill_process_tree(running.guard, true);
    (void)co_await base::async::with_timeout(kExecGrace, providers::wait_provider_exit(running.child));
    result.timed_out = true;
  } else if (!*ended) {
    // The wait itself failed, so the state of the command is unknown; the tree is ended and an
    // error takes the place of a result.
    providers::kill_process_tree(running.guard, true);
    co_return base::fail(ErrorKind::Unavailable, kCommandEndUnread);
  } else {
    // What the command left running in its group ends now.
    providers::kill_process_tree(running.guard, false);
    if (const std::optional<int> code = (*ended)->code()) result.exit_code = *code;
  }

  // Both readers have been running since the start, so collecting them in turn loses nothing, and
  // each gets its own grace time.
  auto collect_out = collect_exec_output(std::move(out_reader));
  CollectedOutput out = co_await std::move(collect_out);
  auto collect_err = collect_exec_output(std::move(err_reader));
  CollectedOutput err = co_await std::move(collect_err);
  result.stdout_text = std::move(out.text);
  result.stderr_text = std::move(err.text);
  result.truncated = out.truncated || err.truncated;
  // A path comes back when the directory was kept. The note goes to the end of stderr on its own
  // line, which is why a missing line break is added first. It is added after truncation, so the
  // output cap doesn't cut it.
  if (const std::optional<fs::path> kept = providers::remove_scratch_tree(scratch)) {
    if (!result.stderr_text.empty() && !result.stderr_text.ends_with('\n')) result.stderr_text += '\n';
    result.stderr_text += "[scratch preserved at " + kept->string() +
                          " because it contains a .git entry or could not be verified safely]";
  }
  providers::drop_scratch_dir(std::move(scratch));
  co_return result;
}

}  // namespace quorvel::workspace
