/*
 * Takes a relayed call from the choice of a folder to its final answer. handle_agent_call copies
 * the grant out of the registry, then races the tool against the moment the grant is turned off,
 * and answers from whichever ends first. The tool side holds the application's call lock and the
 * acting mark while run_agent_tool works. File work goes to the blocking pool and commands to
 * run_exec_tool, while writes and edits are prepared first, confirmed through ask_approval and
 * only then committed.
 */
#include "workspace/agent/dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "workspace/agent/files.hpp"
#include "workspace/agent/search.hpp"

namespace quorvel::workspace {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;

base::EngineError unreachable() { return base::engine_error_new(ErrorKind::Unavailable, kFolderUnreachable); }

// Runs blocking file work on the pool; a task lost there is an unreachable folder.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F work) {
  auto done = co_await base::async::run_blocking(std::move(work));
  if (!done) co_return std::unexpected(unreachable());
  co_return std::move(*done);
}

// Widens one tool's own result to the variant that all tools share, passing an error through
// unchanged.
template <class T>
base::Result<AgentResult> as_result(base::Result<T> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return AgentResult(std::move(*outcome));
}

std::optional<std::uint32_t> named_workspace(const AgentInput& input) {
  return std::visit([](const auto& record) { return record.workspace; }, input);
}

// Clears the acting mark however the tool branch ends, before the call lock is released.
struct ActingMark {
  // A reference, so the agent has to outlive the mark; handle_agent_call keeps it alive through
  // its own copy of the tools.
  const WorkspaceAgent& agent;
  ~ActingMark() { clear_acting_folder(agent); }
};

}  // namespace

// Returns a copy made under the registry lock, so the lock isn't held while the tool runs and
// later changes to the registry don't disturb the call. A named workspace must match exactly and
// doesn't fall back on the only grant.
base::Result<FolderGrant> choose_grant(WorkspaceAgent& agent, std::optional<std::uint32_t> workspace) {
  std::lock_guard lock(agent.registry_mutex);
  if (workspace) {
    const auto it = agent.registry.find(*workspace);
    if (it == agent.registry.end()) return base::fail(ErrorKind::ToolDenied, kFolderNotGranted);
    return it->second;
  }
  if (agent.registry.empty()) return base::fail(ErrorKind::ToolDenied, kNoFolderGranted);
  if (agent.registry.size() == 1) return agent.registry.begin()->second;
  std::vector<std::string> items;
  for (const auto& [id, grant] : agent.registry) items.push_back(std::to_string(id) + " (" + grant.folder->name + ")");
  // Sorts the finished strings, not the numbers, so "10 (a)" comes before "2 (b)". The message
  // then doesn't depend on the registry's own order.
  std::ranges::sort(items);
  std::string message(kSeveralFolders);
  for (std::size_t i = 0; i < items.size(); ++i) message.append(i == 0 ? "" : ", ").append(items[i]);
  return base::fail(ErrorKind::InvalidRequest, message);  // cut to 400 bytes at a character boundary
}

asio::awaitable<base::Result<FileWritten>> ask_approval(PreparedChange change, const WorkspaceAgent& agent,
                                                        const FolderGrant& grant) {
  // Named: g++ 12 destroys a temporary written inside a co_await twice.
  auto approval = wait_for_approval(*agent.approver(), *grant.folder, approval_change(change));
  // A refusal leaves here with its error, before the commit has been handed to the pool.
  QV_CO_TRY_VOID(co_await std::move(approval));
  // The job owns the change and its share of the folder, so it needs nothing from this coroutine's
  // frame. It takes the revocation state along because the grant can go off between the
  // confirmation and the commit.
  auto commit = [change = std::move(change), folder = grant.folder, revoked = grant.revoked]() {
    return commit_change_blocking(change, *folder, revoked);
  };
  co_return co_await on_blocking_pool(std::move(commit));
}

asio::awaitable<base::Result<AgentResult>> run_agent_tool(AgentInput input, const AgentTools& tools,
                                                          const FolderGrant& grant) {
  // Every callable and argument is a named local: g++ 12 destroys a temporary written inside a
  // co_await twice.
  const std::shared_ptr<const OpenFolder> folder = grant.folder;
  // Each branch moves its fields out of the input and returns, so no later branch sees a record
  // that was emptied.
  if (auto* list = std::get_if<ListInput>(&input)) {
    auto work = [folder, path = std::move(list->path)] { return list_folder(*folder, path); };
    co_return as_result(co_await on_blocking_pool(std::move(work)));
  }
  if (auto* search = std::get_if<SearchInput>(&input)) {
    auto work = [folder, search = std::move(*search)] {
      return search_folder_blocking(*folder, search.query, search.mode);
    };
    co_return as_result(co_await on_blocking_pool(std::move(work)));
  }
  if (auto* read = std::get_if<PathInput>(&input)) {
    auto work = [folder, path = std::move(read->path)] { return read_file_blocking(*folder, path); };
    co_return as_result(co_await on_blocking_pool(std::move(work)));
  }
  if (auto* exec = std::get_if<ExecInput>(&input)) {
    // Stays in this frame until the command has ended, as run_exec_tool takes the setup by
    // reference.
    const ExecSetup setup{
        .scratch_root = tools.agent->scratch_root(),
        .environment = tools.environment,
        .approve = [agent = tools.agent, folder](CommandRun run) {
          return wait_for_approval(*agent->approver(), *folder, std::move(run));
        },
    };
    ExecInput command = std::move(*exec);
    co_return as_result(co_await run_exec_tool(std::move(command), *folder, grant.mode, setup));
  }
  // Only writes and edits get this far. The check comes before any preparation, so a read-only
  // folder raises no dialog; run_exec_tool makes the same check for commands.
  if (grant.mode == GrantMode::ReadOnly) co_return std::unexpected(read_only_refusal());
  auto prepare = [folder, input = std::move(input)] {
    if (const auto* write = std::get_if<WriteInput>(&input)) return prepare_write_blocking(*folder, *write);
    return prepare_edit_blocking(*folder, std::get<EditInput>(input));
  };
  // A change that can't be prepared, such as an edit with an outdated hash, is answered here
  // without asking the person.
  auto prepared = co_await on_blocking_pool(std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  co_return as_result(co_await ask_approval(std::move(*prepared), *tools.agent, grant));
}

// Takes its arguments by value because the task runs on after the function that spawned it has
// returned.
asio::awaitable<void> handle_agent_call(std::shared_ptr<relay::RelayRequest> request, AgentTools tools, AgentCall call) {
  auto chosen = choose_grant(*tools.agent, named_workspace(call.input));
  if (!chosen) {
    (void)relay::finish_relay_request(*request, relay::answer_from_error(chosen.error()));
    co_return;
  }
  const FolderGrant grant = std::move(*chosen);
  const WorkspaceAgent& agent = *tools.agent;

  // Both branches are named closures that capture by reference: the coroutines read the captures
  // through the closure, so it must live until the race is over.
  const auto tool_branch = [&]() -> asio::awaitable<base::Result<AgentResult>> {
    const base::async::AsyncMutex::Guard held = co_await agent.call_lock().lock();
    // Declared after the lock guard and so destroyed before it, which keeps the next call from
    // having its own mark cleared.
    const ActingMark acting{agent};
    // The wait for the lock can be long, and the grant may have been turned off meanwhile.
    if (!is_grant_active(grant)) co_return std::unexpected(access_turned_off());
    set_acting_folder(agent, grant.folder_id);
    auto run = run_agent_tool(std::move(call.input), tools, grant);
    co_return co_await std::move(run);
  };
  const auto revocation_branch = [&]() -> asio::awaitable<void> {
    auto revoked = grant.revoked.subscribe();
    (void)co_await revoked.wait_for([](bool is_revoked) { return is_revoked; });
  };
  auto won = co_await base::async::race(tool_branch(), revocation_branch());

  // Starts from the refusal and replaces it only if the tool branch won and the grant is still
  // active. A result that arrives just as access is turned off is therefore not sent.
  relay::RelayAnswer answer = relay::answer_from_error(access_turned_off());
  if (is_grant_active(grant) && won.index() == 0) {
    base::Result<AgentResult>& outcome = std::get<0>(won);
    if (!outcome) {
      answer = relay::answer_from_error(outcome.error());
    } else {
      answer = relay::answer::Workspace{WorkspaceReply{grant.folder_id, grant.folder->name, std::move(*outcome)}};
    }
  }
  (void)relay::finish_relay_request(*request, answer);
}

}  // namespace quorvel::workspace
