// Confined launches in an opened folder: which folders may be a sandbox at all, the person's home
// and login shell, a terminal's launch record with its scratch folder, the terminal's child
// command under the sandbox tool with the terminal profile, and the launcher's container form.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "launch.hpp"
#include "scratch.hpp"
#include "workspace.hpp"

namespace quorvel::workspace {

inline constexpr std::string_view kHomeUnknown = "the home folder is unknown";
inline constexpr std::string_view kNotASandboxFolder = "this folder cannot be the terminal's sandbox";
inline constexpr std::string_view kNoTerminalSandbox = "this system has no sandbox for a terminal";
inline constexpr std::string_view kCannotConfine = "the terminal's folder cannot be confined safely";
// Inside the private temporary base.
inline constexpr std::string_view kTerminalScratchRoot = "quorvel-desktop-terminals";

using Environment = std::vector<std::pair<std::string, std::string>>;

// The canonical folder when it may be a sandbox: absolute and plain, free of control characters,
// reached without links from two levels below "/" down, an existing folder, neither the home
// folder nor above it, and not a dot folder, bin, Library or AppData directly below home.
// Otherwise Sandbox "this folder cannot be the terminal's sandbox".
[[nodiscard]] base::Result<std::filesystem::path> check_terminal_sandbox_folder(const std::filesystem::path& folder,
                                                                                const std::filesystem::path& home);

struct HomeAndShell {
  std::filesystem::path home;
  std::filesystem::path shell;
};

// HOME from `env` (absolute, else Sandbox "the home folder is unknown") and the login shell: SHELL
// when it is text naming an executable file, else the account's shell when executable, else /bin/sh.
[[nodiscard]] base::Result<HomeAndShell> home_folder(const Environment& env);

// What a terminal's child needs until it runs; dropping it removes the scratch folder.
struct TerminalLaunch {
  LaunchMode mode;
  std::filesystem::path shell;
  std::filesystem::path home;
  std::filesystem::path folder;  // canonical
  providers::ScratchDir scratch;
  std::optional<std::string> command;  // for "-c": a command run from an answer
};

// Checks the folder and makes the terminal's scratch folder in `temp_base`/quorvel-desktop-terminals.
[[nodiscard]] base::Result<TerminalLaunch> make_terminal_scratch(LaunchMode mode, std::filesystem::path shell,
                                                                 std::filesystem::path home,
                                                                 const std::filesystem::path& folder,
                                                                 std::optional<std::string> command,
                                                                 const std::filesystem::path& temp_base);

// The child of a terminal: what the pseudo-terminal starts, with its whole environment.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
  Environment env;
  std::filesystem::path cwd;
};

// The terminal profile: everything allowed but the two security services, user preference writes,
// reading the protected home roots and `denied` folders, and writing anywhere but the folder, the
// scratch folder, the shell history files and the terminal's devices. The folder and the scratch
// folder stay readable where a denied one holds them. A path that cannot be quoted fails the build.
[[nodiscard]] base::Result<std::string> terminal_sandbox_profile(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& scratch,
                                                                 const std::filesystem::path& home,
                                                                 const std::optional<std::filesystem::path>& device,
                                                                 std::span<const std::filesystem::path> denied = {});

// Folders outside home that no terminal reads. On Linux the per-user runtime folder (XDG_RUNTIME_DIR
// in `env`, else /run/user/UID): its session bus and service manager start programs outside any
// sandbox, and it holds the keyring's and agents' sockets.
[[nodiscard]] std::vector<std::filesystem::path> terminal_denied_folders(const Environment& env);

// The home-relative roots a terminal may not read, in profile order.
[[nodiscard]] std::vector<std::string_view> terminal_protected_roots();

// The login shell of `launch` confined by its mode, in the canonical folder, with the application's
// environment `env` less the QUORVEL_ variables, plus TERM, COLORTERM and the scratch temporaries.
// `device` is the pseudo-terminal's device when it can be named.
[[nodiscard]] base::Result<ChildCommand> build_terminal_command(const TerminalLaunch& launch,
                                                                const std::optional<std::filesystem::path>& device,
                                                                const Environment& env);

// A grant of `path` for the launcher's container: absolute and plain, not home nor above it.
[[nodiscard]] base::Result<providers::Grant> confine_terminal_path(std::string_view home, std::string_view path,
                                                                   bool write);

struct ContainerRequest {
  std::string folder{};
  std::string scratch{};
  std::string home{};
  std::string program{};
  std::string launcher{};
  std::optional<std::string> command{};
  bool agent = false;  // an assistant command; a terminal otherwise
};

// The launcher's description of a terminal or an assistant command.
[[nodiscard]] base::Result<providers::ContainerLaunch> build_container_launch(const ContainerRequest& request);

}  // namespace quorvel::workspace
