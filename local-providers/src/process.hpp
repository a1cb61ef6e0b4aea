// How provider programs are started: the program's private environment and folders, its start
// confined in a process group of its own, its output and the tail of its standard error.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "launch_mode.hpp"
#include "platform/proc/child.hpp"
#include "tree_guard.hpp"

namespace quorvel::providers {

struct ProviderHost;
struct ProviderEntry;

// The sandbox-tool mode when `tool` is a regular file (links followed); otherwise
// "sandbox-exec is missing". The application passes base::build::kSandboxToolPath.
[[nodiscard]] base::Result<LaunchMode> find_sandbox_exec(const std::string& tool);

using EnvPair = std::pair<std::string, std::string>;

// The launch of one program. Paths and environment texts are bytes as the system gives them.
struct ProviderLaunch {
  std::string program{};
  std::vector<std::string> args{};
  std::vector<EnvPair> env{};  // the child's whole environment, in order
  std::string cwd{};           // the scratch folder
  std::string home{};
  std::string scratch{};                      // canonical
  std::vector<std::string> own_folders{};     // writable for this provider
  std::vector<std::string> denied_folders{};  // sorted, no duplicates: neither read nor written
  // Where the person's session services listen (Linux: the per-user runtime folders, the ssh
  // agent's socket): neither read nor written, but for the scratch and own folders inside them.
  std::vector<std::string> service_paths{};

  friend bool operator==(const ProviderLaunch&, const ProviderLaunch&) = default;
};

// Home-relative folders no provider may read or write: credentials, browser and mail profiles,
// the person's own documents. Where these live differs by system, so the list is the shared
// entries plus this build's system's own.
inline constexpr std::array<std::string_view, 33> kProtectedHomeRoots = {
    ".ssh",
    ".aws",
    ".gnupg",
    ".kube",
    ".docker",
    ".netrc",
    ".git-credentials",
    ".npmrc",
    ".pypirc",
    ".azure",
    ".password-store",
    ".config/gh",
    ".config/gcloud",
    ".config/glab-cli",
    ".mozilla",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Chromium",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Arc",
    "Library/Application Support/Vivaldi",
    "Library/Application Support/Yandex",
    "Library/Application Support/com.operasoftware.Opera",
    "Library/Application Support/Firefox",
    "Library/Safari",
    "Library/Cookies",
    "Library/Containers/com.apple.Safari",
    "Library/Mail",
    "Library/Messages",
    "Documents",
    "Desktop",
    "Downloads",
    "Pictures",
};
// The same browser and mail profiles where Linux keeps them.
inline constexpr std::array<std::string_view, 10> kLinuxProtectedHomeRoots = {
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/yandex-browser",
    ".config/opera",
    "snap/firefox",
    ".thunderbird",
    ".local/share/evolution",
};
// Further roots of the Windows launcher's containers.
inline constexpr std::array<std::string_view, 16> kWindowsProtectedHomeRoots = {
    "AppData/Local/Google/Chrome",
    "AppData/Local/Chromium",
    "AppData/Local/Microsoft/Edge",
    "AppData/Local/BraveSoftware",
    "AppData/Local/Yandex",
    "AppData/Local/Vivaldi",
    "AppData/Roaming/Opera Software",
    "AppData/Roaming/Mozilla",
    "AppData/Local/Microsoft/Credentials",
    "AppData/Roaming/Microsoft/Credentials",
    "AppData/Roaming/Microsoft/Protect",
    "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
    "AppData/Roaming/GitHub CLI",
    "AppData/Roaming/gcloud",
    "AppData/Local/Packages",
    "OneDrive",
};

// The protected roots of this build: the shared list, then this system's own entries.
[[nodiscard]] std::vector<std::string_view> protected_home_roots();

// The program's path from the catalogue, or "{title} is not installed" (Unavailable).
[[nodiscard]] base::Result<std::string> require_provider_binary(const ProviderHost& host,
                                                                const ProviderEntry& entry);

// The folders the provider keeps its state in (its configuration folders under home, then its
// own home folder when it has one), each canonical when it exists.
[[nodiscard]] std::vector<std::string> provider_needed_folders(const ProviderHost& host,
                                                               const ProviderEntry& entry);

// The launch of `program` for `entry`: its environment from the allow list, the proxy and the
// entry's home, its own and denied folders. Fails only when the proxy setting is in error.
[[nodiscard]] base::Result<ProviderLaunch> build_provider_launch_env(const ProviderHost& host,
                                                                     const ProviderEntry& entry,
                                                                     std::string program,
                                                                     std::vector<std::string> args,
                                                                     std::string scratch,
                                                                     std::vector<EnvPair> extra);

// The sandbox profile of a launch: everything allowed but reading or writing the protected
// roots, denied folders and service paths, and writing anywhere but the scratch and own folders
// and a few devices. A folder that cannot be quoted into the profile is the error.
[[nodiscard]] base::Result<std::string> provider_sandbox_profile(const ProviderLaunch& launch);

// The command line that starts the launch in `mode`: the program first.
[[nodiscard]] base::Result<std::vector<std::string>> provider_command(const ProviderLaunch& launch,
                                                                      const LaunchMode& mode);

inline constexpr std::size_t kStderrTailLimit = 16'384;
inline constexpr std::size_t kStderrPiece = 4'096;
inline constexpr std::size_t kProviderOutputLimit = 1'048'576;

// The last bytes a child wrote to its standard error, shared by its reader and the driver.
class StderrTail {
 public:
  // Appends one piece, then drops bytes from the front beyond the limit.
  void append(std::string_view piece);
  [[nodiscard]] std::string copy() const;

  // The reader has seen the end of the stream: every writer of the pipe is gone.
  void finish();
  // Returns once `finish` has been called; for one waiter.
  [[nodiscard]] boost::asio::awaitable<void> finished() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::atomic<bool> finished_{false};
  base::async::Notify finish_signal_;
};

// A started program. The release (the destructor) ends its whole process tree unless the guard
// was spent already, kills the child if it was not waited for, and closes the streams; the
// tail's reader ends when the last writer of the standard-error pipe is gone.
struct ProviderProcess {
  platform::proc::Child child;
  base::UniqueFd stdin_pipe;   // our end of its standard input; a driver may take it
  base::UniqueFd stdout_pipe;  // our end of its standard output; a driver may take it
  ProcessTreeGuard guard;
  std::shared_ptr<StderrTail> stderr_tail;

  ProviderProcess(platform::proc::Child started, base::UniqueFd in, base::UniqueFd out,
                  ProcessTreeGuard tree_guard, std::shared_ptr<StderrTail> tail) noexcept;
  ProviderProcess(ProviderProcess&&) noexcept = default;
  ProviderProcess& operator=(ProviderProcess&&) = delete;
  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;
  ~ProviderProcess();
};

// Starts the launch in the host's mode, in its scratch folder, in a new process group it leads,
// with exactly its environment and three pipes. Nothing runs when the command cannot be built.
[[nodiscard]] base::Result<ProviderProcess> spawn_provider_process(ProviderLaunch launch,
                                                                   const ProviderHost& host);

struct ProviderOutput {
  platform::proc::ProcResult<platform::proc::ExitStatus> status;
  std::string output;  // the first kProviderOutputLimit bytes of standard output
};

// Reads standard output to its end (the first kProviderOutputLimit bytes; a read failure ends
// the reading; what follows the limit is not read) while waiting for the child's end. Runs on the
// async run time; callers put it under a time limit and release the process when it passes.
// `child` must outlive it; the stream is closed when it ends.
[[nodiscard]] boost::asio::awaitable<ProviderOutput> read_provider_output(platform::proc::Child& child,
                                                                        base::UniqueFd stdout_pipe);

// Waits for the child's end on the async run time (reaping it) without blocking a thread.
[[nodiscard]] boost::asio::awaitable<platform::proc::ProcResult<platform::proc::ExitStatus>> wait_provider_exit(
    platform::proc::Child& child);

// The release, spelled out for call sites. Never fails.
void drop_provider_process(ProviderProcess&& process);

}  // namespace quorvel::providers
