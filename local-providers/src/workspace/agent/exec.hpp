// The assistant's command tool: one shell command line, confirmed by the person, run with /bin/sh
// under the command profile of the sandbox tool in the granted folder, with a private scratch
// folder, a filtered environment, a time limit that ends its whole process tree, no network and
// capped, filtered output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "workspace.hpp"
#include "workspace/agent.hpp"
#include "workspace/agent/call.hpp"
#include "workspace/prompts.hpp"
#include "workspace/sandboxed.hpp"

namespace quorvel::workspace {

inline constexpr std::size_t kMaxCommandBytes = 1'500;
inline constexpr std::uint64_t kDefaultCommandSeconds = 30;
inline constexpr std::uint64_t kMaxCommandSeconds = 120;
inline constexpr std::size_t kExecOutputCap = 65'536;
inline constexpr std::size_t kExecReadPiece = 8'192;
// For the child's end after a kill, and for each reader once collection starts.
inline constexpr std::chrono::seconds kExecGrace{2};
// Inside the private temporary base.
inline constexpr std::string_view kAgentScratchRoot = "quorvel-desktop-agent";

inline constexpr std::string_view kReadOnlyFolder = "the person opened this folder to the assistant read-only";
inline constexpr std::string_view kBadCommand = "the command is empty or too long";
inline constexpr std::string_view kBadTimeout = "timeout_seconds must be 1 to 120";
inline constexpr std::string_view kNoCommandSandbox = "this system has no sandbox for the assistant's commands";
inline constexpr std::string_view kDeniedRootInside = "the sandbox folder cannot contain a denied root";
inline constexpr std::string_view kCommandNotStarted = "the command could not be started in the sandbox";
inline constexpr std::string_view kCommandEndUnread = "the command's end could not be read";
inline constexpr std::string_view kShellUnknown = "the system's shell is unknown";
inline constexpr std::string_view kOutputHoldsKey = "[the output holds a private key and is not shown]";

// The refusal of a change in a read-only grant (ToolDenied).
[[nodiscard]] base::EngineError read_only_refusal();

// One of the 32 names a command may inherit (ASCII case ignored), unless it is reserved or shaped
// like a secret.
[[nodiscard]] bool is_passed_env_name(std::string_view name);
// False for the proxy variables and the agents' home variables, which a command never gets.
[[nodiscard]] bool is_not_proxy_or_tool_home_var(std::string_view name);
// What a command gets: the passed names of `app` in order, the scratch temporaries, NO_COLOR and
// an empty global git configuration.
[[nodiscard]] Environment command_environment(const Environment& app, const std::filesystem::path& scratch);

// The places and programs the command profile names beside the home folder.
struct CommandSandboxTable {
  std::vector<std::filesystem::path> denied_roots;  // after the home folder, in order
  std::span<const std::string_view> mach_services;
  std::span<const std::string_view> denied_programs;
  std::span<const std::string_view> devices;  // writable
};
// The macOS table as the profile was first written for.
[[nodiscard]] CommandSandboxTable macos_command_table();
// This system's: on Linux the shared temporary folders and the per-user runtime folder of `env`.
[[nodiscard]] CommandSandboxTable command_table(const Environment& env);

// The profile's first lines, up to the allowed services.
[[nodiscard]] std::string_view exec_profile_head() noexcept;

// For each denied root holding an allowed one (case counts): the root and each folder between it
// and the allowed one, once each.
[[nodiscard]] std::vector<std::filesystem::path> collect_parent_folders(std::span<const std::filesystem::path> denied,
                                                                        std::span<const std::filesystem::path> allowed);

// The command profile for a canonical home, folder and scratch folder.
[[nodiscard]] base::Result<std::string> command_sandbox_profile(const std::filesystem::path& home,
                                                                const std::filesystem::path& folder,
                                                                const std::filesystem::path& scratch,
                                                                const CommandSandboxTable& table);

// What one output stream kept: at most the cap, read on to the end so the command never blocks.
struct ExecCapture {
  std::mutex mutex;
  std::string bytes;
  bool truncated = false;
};

// A reader task on one pipe, with what it captured; aborted when dropped. An absent pipe has no
// reader.
struct ExecReader {
  std::optional<base::async::Task<void>> task;
  std::shared_ptr<ExecCapture> capture;
};
// Starts the reader on the current run time.
[[nodiscard]] ExecReader spawn_exec_reader(base::UniqueFd pipe);

struct CollectedOutput {
  std::string text;
  bool truncated = false;
};
// Waits at most 2 seconds for the reader, abandons it past that; a private key hides the whole
// stream; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] boost::asio::awaitable<CollectedOutput> collect_exec_output(ExecReader reader);

// The person's confirmation of a command (the approver, limited to 120 seconds).
using CommandApproval = std::function<boost::asio::awaitable<base::Result<void>>(CommandRun)>;

struct ExecSetup {
  std::filesystem::path scratch_root;  // the agent's scratch root
  Environment environment;             // the application's
  CommandApproval approve;
};

// Runs the command tool to its end. Dropping it at any wait removes the scratch folder and ends
// the command's whole process tree.
[[nodiscard]] boost::asio::awaitable<base::Result<ExecResult>> run_exec_tool(ExecInput input, const OpenFolder& folder,
                                                                            GrantMode mode, const ExecSetup& setup);

}  // namespace quorvel::workspace
