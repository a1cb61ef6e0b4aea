#include "agent_run.hpp"

#include <optional>
#include <utility>

#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "host.hpp"

namespace quorvel::providers {

namespace asio = boost::asio;
using base::ErrorKind;

base::Result<AgentRun> start_agent_run(const ProviderHost& host, const ProviderEntry& entry,
                                       std::vector<std::string> args) {
  QV_TRY(ScratchDir scratch, create_scratch_dir(host.turn_scratch_root));
  QV_TRY(std::string program, require_provider_binary(host, entry));
  QV_TRY(ProviderLaunch launch, build_provider_launch_env(host, entry, std::move(program), std::move(args),
                                                          scratch.path().string(), {}));
  QV_TRY(ProviderProcess process, spawn_provider_process(std::move(launch), host));
  return AgentRun{.scratch = std::move(scratch), .process = std::move(process)};
}

asio::awaitable<base::Result<std::string>> acp_finish_process(base::Result<std::string> outcome,
                                                              ProviderProcess& process) {
  if (outcome || outcome.error().kind != ErrorKind::Protocol) co_return outcome;
  const auto deadline = base::async::Clock::now() + kProtocolFailureSettle;
  const auto ended = co_await base::async::with_deadline(deadline, wait_provider_exit(process.child));
  if (ended && *ended) {
    kill_process_tree(process.guard, false);
    // Once the program and what it left are gone, the tail's reader meets the end of the pipe
    // and holds the last of what was written.
    (void)co_await base::async::with_deadline(deadline, process.stderr_tail->finished());
  }
  const std::string said = base::decode_utf8_lossy(process.stderr_tail->copy());
  const ErrorKind kind = base::classify_provider_error(said, std::nullopt);
  if (kind == ErrorKind::Protocol) co_return outcome;
  co_return std::unexpected(base::engine_error_new(kind, outcome.error().message));
}

}  // namespace quorvel::providers
