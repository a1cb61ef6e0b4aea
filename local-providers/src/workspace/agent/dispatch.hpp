// The assistant's folder-tool calls from the relay: the folder a call runs in, one call at a time
// across the application, the tool run (with the person's confirmation where the grant asks for
// it), an early end when the person turns the folder's grant off, and exactly one final answer.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "relay/answer.hpp"
#include "workspace/agent.hpp"
#include "workspace/agent/call.hpp"
#include "workspace/agent/exec.hpp"
#include "workspace/agent/write.hpp"

namespace quorvel::workspace {

inline constexpr std::string_view kFolderNotGranted = "the person has not opened this folder to the assistant";
inline constexpr std::string_view kNoFolderGranted = "the person has not opened any folder to the assistant";
inline constexpr std::string_view kSeveralFolders = "several folders are open to the assistant; name one as workspace: ";
inline constexpr std::string_view kFolderUnreachable = "the folder could not be reached";

// What the folder tools run with: the shared agent and the application's environment, which
// commands inherit from.
struct AgentTools {
  std::shared_ptr<WorkspaceAgent> agent;
  Environment environment;
};

// The grant a call runs under, copied out of the registry; `workspace` names it, or is the only one.
[[nodiscard]] base::Result<FolderGrant> choose_grant(WorkspaceAgent& agent, std::optional<std::uint32_t> workspace);

// The person's confirmation of a prepared change, then its commit on the blocking pool.
[[nodiscard]] boost::asio::awaitable<base::Result<FileWritten>> ask_approval(PreparedChange change,
                                                                            const WorkspaceAgent& agent,
                                                                            const FolderGrant& grant);

// Runs one tool in the granted folder: reads on the blocking pool; writes, edits and commands only
// where the grant asks for confirmation, after the person gave it.
[[nodiscard]] boost::asio::awaitable<base::Result<AgentResult>> run_agent_tool(AgentInput input, const AgentTools& tools,
                                                                              const FolderGrant& grant);

// A relayed call's task: finishes `request` with the workspace reply or an error, unless aborted.
[[nodiscard]] boost::asio::awaitable<void> handle_agent_call(std::shared_ptr<relay::RelayRequest> request,
                                                             AgentTools tools, AgentCall call);

}  // namespace quorvel::workspace
