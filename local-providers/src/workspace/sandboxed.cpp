/*
 * Prepares a shell confined to one folder. home_folder finds the home and shell,
 * make_terminal_scratch checks the folder and creates a scratch directory, and
 * build_terminal_command turns the resulting TerminalLaunch into a program, arguments, environment
 * and working directory. The launch mode picks the form: a sandbox profile passed as text, or an
 * encoded container description handed to a launcher; with NoSandbox the build fails. Both forms
 * give write access to the folder and the scratch directory. Paths are compared as text, so folder
 * and home are made canonical first, and failures come back as errors.
 */
#include "workspace/sandboxed.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/expected.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "process.hpp"

namespace quorvel::workspace {
namespace {

using base::ErrorKind;
namespace fs = std::filesystem;

// The person's own documents stay readable in a terminal; every other protected root does not.
constexpr std::array<std::string_view, 4> kTerminalReadable = {"Documents", "Desktop", "Downloads", "Pictures"};
// The keychains, added after the engine's roots: macOS's, and where Linux desktops keep theirs.
#if defined(__linux__)
constexpr std::array<std::string_view, 2> kKeychainRoots = {"Library/Keychains", ".local/share/keyrings"};
#else
constexpr std::array<std::string_view, 1> kKeychainRoots = {"Library/Keychains"};
#endif
// Shell history lies in home, outside the writable folder, so the profile exempts these names one
// by one from its write ban.
constexpr std::array<std::string_view, 5> kHistoryFiles = {".zsh_history", ".zsh_history.new", ".zsh_history.LOCK",
                                                            ".bash_history", ".sh_history"};
constexpr std::array<std::string_view, 5> kTerminalDevices = {"/dev/null", "/dev/zero", "/dev/dtracehelper",
                                                              "/dev/tty", "/dev/ptmx"};
// First components below home that hold the person's tools and settings.
constexpr std::array<std::string_view, 3> kHomeToolFolders = {"bin", "library", "appdata"};

// One error for all the refusals in check_terminal_sandbox_folder, so the caller does not learn
// which test failed.
auto not_a_sandbox() { return base::fail(ErrorKind::Sandbox, kNotASandboxFolder); }


// stat follows links, so a link to a program passes. The regular-file test is needed because a
// directory can carry the execute bit as well.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The account's login shell from the user database when it is executable, else /bin/sh.
std::string account_shell() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested. An
  // entry too large for the buffer is an error and leads to /bin/sh.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && is_executable_file(found->pw_shell)) {
    // pw_shell points into `buffer`; the returned string copies it before the buffer goes away.
    return found->pw_shell;
  }
  return "/bin/sh";
}

// The pointer leads into `env` and must not be kept across a change to it, since adding a variable
// can move the entries.
const std::string* find_variable(const Environment& env, std::string_view name) {
  const auto found = std::ranges::find(env, name, &Environment::value_type::first);
  return found == env.end() ? nullptr : &found->second;
}

void set_variable(Environment& env, std::string name, std::string value) {
  const auto found = std::ranges::find(env, name, &Environment::value_type::first);
  if (found != env.end()) {
    found->second = std::move(value);
  } else {
    env.emplace_back(std::move(name), std::move(value));
  }
}

// `relative` must not start with a slash: path's operator/ would then drop `home` and return the
// second part alone.
std::string joined(const fs::path& home, std::string_view relative) { return (home / relative).string(); }

// The container form's grant of the folder holding a program, read-only, when it lies in home.
base::Result<void> grant_program_folder(std::string_view home, std::string_view program,
                                        std::vector<providers::Grant>& grants) {
  // A bare name such as "sh" has no parent path and is an error. A program outside home adds no
  // grant and still succeeds.
  const std::string folder = fs::path(program).parent_path().string();
  if (folder.empty()) return base::fail(ErrorKind::Sandbox, "a binary has no folder");
  if (providers::path_starts_with(folder, home)) {
    QV_TRY(providers::Grant grant, confine_terminal_path(home, folder, false));
    grants.push_back(std::move(grant));
  }
  return {};
}

}  // namespace

base::Result<fs::path> check_terminal_sandbox_folder(const fs::path& folder, const fs::path& home) {
  const std::string& text = folder.native();
  if (!providers::is_absolute_plain_path(text) || base::has_control_character(base::decode_utf8_lossy(text))) {
    return not_a_sandbox();
  }
  // Every path from two levels below "/" down to the folder is no link: a link higher up, such
  // as /tmp on some systems, is the system's own.
  std::vector<std::string_view> parts;
  // Starts at 1 to skip the leading slash; empty pieces are left out.
  for (std::size_t start = 1; start < text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) parts.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  std::string walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked.append("/").append(parts[i]);
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. For /home/p/app this tests
    // /home/p and /home/p/app but not /home. A component that does not exist is refused as well.
    if (i >= 1 && (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode))) return not_a_sandbox();
  }
  auto canonical = base::fs::canonical_path(folder);
  struct stat st {};
  // The canonical path can differ from the text tested above, because a link in the first
  // component has been resolved, so its form is tested again.
  if (!canonical || !providers::is_absolute_plain_path(canonical->native()) || ::stat(canonical->c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return not_a_sandbox();
  }
  // Home is resolved too, as the prefix tests below would miss a match between a resolved and an
  // unresolved path. If that fails, home is used as given.
  const std::string home_text = base::fs::canonical_path(home).value_or(home).string();
  // Refuses a folder that contains home, such as /home for /home/p, because write access to it
  // would take in the whole home.
  if (providers::path_starts_with(home_text, canonical->native())) return not_a_sandbox();
  if (providers::path_starts_with(canonical->native(), home_text)) {
    const std::vector<std::string> below = providers::path_components(canonical->native());
    const std::size_t at = providers::path_components(home_text).size();
    // The component count of home is the index of the first one below it: with home /home/p, the
    // folder /home/p/.config/x gives ".config" and is refused.
    const std::string first = at < below.size() ? below[at] : "";
    // The name is lowered before the lookup, so the entries of kHomeToolFolders must be lower
    // case; "Library" matches "library". Deeper components are not compared, so /home/p/app/bin
    // passes this test.
    if (first.starts_with('.') || std::ranges::find(kHomeToolFolders, base::to_lower_ascii(first)) != kHomeToolFolders.end()) {
      return not_a_sandbox();
    }
  }
  return *canonical;
}

base::Result<HomeAndShell> home_folder(const Environment& env) {
  const std::string* home = find_variable(env, "HOME");
  if (home == nullptr || !home->starts_with('/')) return base::fail(ErrorKind::Sandbox, kHomeUnknown);
  const std::string* shell = find_variable(env, "SHELL");
  // The tests run left to right, so SHELL is not dereferenced when it is unset. If it is unset,
  // not UTF-8 or not executable, the account's shell takes its place.
  std::string chosen =
      shell != nullptr && base::is_valid_utf8(*shell) && is_executable_file(*shell) ? *shell : account_shell();
  return HomeAndShell{*home, std::move(chosen)};
}

base::Result<TerminalLaunch> make_terminal_scratch(LaunchMode mode, fs::path shell, fs::path home, const fs::path& folder,
                                                   std::optional<std::string> command, const fs::path& temp_base) {
  // Runs before the scratch directory is created, so a refused folder leaves nothing on disk. It
  // also reads `home`, which is moved away below.
  QV_TRY(fs::path canonical, check_terminal_sandbox_folder(folder, home));
  QV_TRY(providers::ScratchDir scratch, providers::create_scratch_dir(temp_base / kTerminalScratchRoot));
  return TerminalLaunch{
      .mode = std::move(mode),
      .shell = std::move(shell),
      .home = std::move(home),
      .folder = std::move(canonical),
      .scratch = std::move(scratch),
      .command = std::move(command),
  };
}

std::vector<std::string_view> terminal_protected_roots() {
  std::vector<std::string_view> roots = providers::protected_home_roots();
  // Erases from the local list, so the engine's own roots keep these four folders.
  std::erase_if(roots, [](std::string_view root) { return std::ranges::find(kTerminalReadable, root) != kTerminalReadable.end(); });
  roots.insert(roots.end(), kKeychainRoots.begin(), kKeychainRoots.end());
  return roots;
}

std::vector<fs::path> terminal_denied_folders([[maybe_unused]] const Environment& env) {
#if defined(__linux__)
  const std::string* runtime = find_variable(env, "XDG_RUNTIME_DIR");
  // An unset, relative or otherwise odd value falls back to the usual place, which is
  // /run/user/1000 for user 1000.
  if (runtime != nullptr && providers::is_absolute_plain_path(*runtime)) return {fs::path(*runtime)};
  return {fs::path("/run/user") / std::to_string(::getuid())};
#else
  return {};
#endif
}

base::Result<std::string> terminal_sandbox_profile(const fs::path& folder, const fs::path& scratch, const fs::path& home,
                                                   const std::optional<fs::path>& device,
                                                   std::span<const fs::path> denied) {
  std::string profile =
      "(version 1)\n(allow default)\n(deny mach-lookup\n"
      "  (global-name \"com.apple.SecurityServer\")\n"
      "  (global-name \"com.apple.securityd.xpc\"))\n"
      "(deny user-preference-write)\n(deny file-read*\n";
  // Paths enter the profile through this helper, which quotes them so that a quote or bracket in a
  // name cannot end the rule early. If quoting fails, the whole profile fails.
  const auto add = [&](std::string_view open, const std::string& path, std::string_view close) -> base::Result<void> {
    QV_TRY(std::string quoted, providers::quote_sandbox_path(path));
    profile.append(open).append(quoted).append(close);
    return {};
  };
  // Collected once because the list is used twice: for the read ban and for finding out whether
  // folder or scratch falls under it.
  std::vector<std::string> unreadable;
  for (std::string_view root : terminal_protected_roots()) unreadable.push_back(joined(home, root));
  for (const fs::path& folder_denied : denied) unreadable.push_back(folder_denied.string());
  // These filters limit the ban opened above; without any, it would cover all reads.
  // terminal_protected_roots adds the keychains itself, so there is at least one.
  for (const std::string& path : unreadable) QV_TRY_VOID(add("  (subpath ", path, ")\n"));
  profile += ")\n";
  for (const fs::path* kept : {&folder, &scratch}) {
    if (std::ranges::any_of(unreadable, [&](const std::string& path) { return providers::path_starts_with(kept->native(), path); })) {
      // Later rules win in a sandbox profile, so this must follow the read ban. It gives back a
      // folder inside a denied root, while the rest of that root stays unreadable.
      QV_TRY_VOID(add("(allow file-read* (subpath ", kept->string(), "))\n"));
    }
  }
  // The ban applies when all the conditions hold, so each require-not is an exemption. A write to
  // a file in the folder fails the first condition, the ban does not match, and the default allow
  // decides.
  profile += "(deny file-write*\n  (require-all\n";
  QV_TRY_VOID(add("    (require-not (subpath ", folder.string(), "))\n"));
  QV_TRY_VOID(add("    (require-not (subpath ", scratch.string(), "))\n"));
  for (std::string_view file : kHistoryFiles) QV_TRY_VOID(add("    (require-not (literal ", joined(home, file), "))\n"));
  for (std::string_view dev : kTerminalDevices) QV_TRY_VOID(add("    (require-not (literal ", std::string(dev), "))\n"));
  if (device) QV_TRY_VOID(add("    (require-not (literal ", device->string(), "))\n"));
  // The four closing brackets end the regex, the require-not, the require-all and the deny, so an
  // exemption added later must go before this line.
  profile += "    (require-not (regex #\"^/dev/fd/\"))))\n";
  return profile;
}

base::Result<ChildCommand> build_terminal_command(const TerminalLaunch& launch, const std::optional<fs::path>& device,
                                                  const Environment& env) {
  // make_terminal_scratch ran the same check, but the folder can be moved or replaced by a link
  // before the command is built.
  QV_TRY(const fs::path folder, check_terminal_sandbox_folder(launch.folder, launch.home));
  const fs::path home = base::fs::canonical_path(launch.home).value_or(launch.home);
  const std::string scratch = launch.scratch.path().string();

  ChildCommand child;
  if (std::holds_alternative<NoSandbox>(launch.mode)) return base::fail(ErrorKind::Sandbox, kNoTerminalSandbox);
  if (const auto* sandbox = std::get_if<providers::SandboxExecMode>(&launch.mode)) {
    const std::vector<fs::path> denied = terminal_denied_folders(env);
    QV_TRY(std::string profile, terminal_sandbox_profile(folder, launch.scratch.path(), home, device, denied));
    child.program = sandbox->tool;
    child.args = {"-p", std::move(profile), launch.shell.string(), "-l"};
    // The command stays a single argument after -c, so the shell parses it and it needs no quoting
    // here.
    if (launch.command) child.args.insert(child.args.end(), {"-c", *launch.command});
  } else {
    const auto& container = std::get<providers::ContainerMode>(launch.mode);
    // Here the shell is part of the description, and the process started is the launcher. `folder`
    // and `home` are canonical by now, which the prefix tests in confine_terminal_path rely on.
    QV_TRY(providers::ContainerLaunch description, build_container_launch(ContainerRequest{
                                                       .folder = folder.string(),
                                                       .scratch = scratch,
                                                       .home = home.string(),
                                                       .program = launch.shell.string(),
                                                       .launcher = container.launcher,
                                                       .command = launch.command,
                                                       .agent = false,
                                                   }));
    QV_TRY(std::string payload, providers::encode_container_launch(description));
    child.program = container.launcher;
    child.args = {"--quorvel-sandbox", std::move(payload)};
  }

  child.env = env;
  if (find_variable(child.env, "SHELL") == nullptr) child.env.emplace_back("SHELL", account_shell());
  // Drops this program's own variables from the child. It works on the copy in `child.env`, so the
  // caller's environment is unchanged.
  std::erase_if(child.env, [](const auto& pair) { return base::decode_utf8_lossy(pair.first).starts_with("QUORVEL_"); });
  set_variable(child.env, "TERM", "xterm-256color");
  set_variable(child.env, "COLORTERM", "truecolor");
  // Temporary files must land in scratch, because the usual temporary folder is not among the
  // writable places. All three names are set as programs differ in which they read.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_variable(child.env, name, scratch);
  child.cwd = folder;
  return child;
}

base::Result<providers::Grant> confine_terminal_path(std::string_view home, std::string_view path, bool write) {
  // The arguments are in this order on purpose: the test is whether home lies under `path`. For
  // home /home/p, the path /home is refused and /home/p/app is not.
  if (!providers::is_absolute_plain_path(path) || providers::path_starts_with(home, path)) {
    return base::fail(ErrorKind::Sandbox, kCannotConfine);
  }
  QV_TRY(std::string text, providers::launch_text(path));
  return providers::Grant{std::move(text), write};
}

base::Result<providers::ContainerLaunch> build_container_launch(const ContainerRequest& request) {
  providers::ContainerLaunch launch;
  QV_TRY(providers::Grant folder, confine_terminal_path(request.home, request.folder, true));
  QV_TRY(providers::Grant scratch, confine_terminal_path(request.home, request.scratch, true));
  launch.grants = {std::move(folder), std::move(scratch)};
  // The program and the launcher must be readable inside the container, so their folders are added
  // without write access when they lie in home.
  QV_TRY_VOID(grant_program_folder(request.home, request.program, launch.grants));
  QV_TRY_VOID(grant_program_folder(request.home, request.launcher, launch.grants));
  if (request.command) {
    launch.args = {"/d", "/s", "/c"};
    // With /s, cmd strips the first and last quote and leaves the rest alone: echo "a b" is passed
    // as "echo "a b"" and runs as written.
    launch.raw = "\"" + *request.command + "\"";
  }
  // The name is derived from the kind and the folder, so a terminal and an agent in the same
  // folder pass different input.
  const std::array<std::string, 2> named = {request.agent ? "agent" : "terminal", request.folder};
  launch.container = providers::container_name(named);
  QV_TRY(launch.program, providers::launch_text(request.program));
  // A terminal gets a console and the network; an agent's command gets neither.
  launch.console = !request.agent;
  launch.network = !request.agent;
  return launch;
}

}  // namespace quorvel::workspace
