/*
 * Starts an agent program in a scratch folder of its own and settles how its run ended.
 * start_agent_run_with makes the folder, asks a callback for the launch and spawns it, and
 * start_agent_run supplies the usual callback. run_with_deadline builds on that for one-shot runs
 * judged by output and exit status. acp_finish_process instead takes the result of a protocol
 * conversation and may change its error kind from what the program wrote to standard error.
 */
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

base::Result<AgentRun> start_agent_run_with(
    const ProviderHost& host, const std::function<base::Result<ProviderLaunch>(const std::string& scratch)>& launch) {
  // The folder comes first because `launch` needs its path. Each QV_TRY returns a failure at once,
  // and the local `scratch` is then destroyed on the way out.
  QV_TRY(ScratchDir scratch, create_scratch_dir(host.turn_scratch_root));
  QV_TRY(ProviderLaunch built, launch(scratch.path().string()));
  QV_TRY(ProviderProcess process, spawn_provider_process(std::move(built), host));
  return AgentRun{.scratch = std::move(scratch), .process = std::move(process)};
}

base::Result<AgentRun> start_agent_run(const ProviderHost& host, const ProviderEntry& entry,
                                       std::vector<std::string> args) {
  // The callback moves `args` out of this frame, which works because start_agent_run_with calls it
  // at most once and before returning.
  return start_agent_run_with(host, [&](const std::string& scratch) -> base::Result<ProviderLaunch> {
    QV_TRY(std::string program, require_provider_binary(host, entry));
    return build_provider_launch_env(host, entry, std::move(program), std::move(args), scratch, {});
  });
}

asio::awaitable<base::Result<ProviderRunOutput>> run_with_deadline(const ProviderHost& host,
                                                                  const ProviderEntry& entry,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds limit) {
  QV_CO_TRY(AgentRun run, start_agent_run(host, entry, std::move(args)));
  // A program that waits for input ends instead of holding the run until its limit.
  run.process.stdin_pipe.reset();
  if (!run.process.stdout_pipe) co_return base::fail(ErrorKind::Sandbox, "the provider's output is unavailable");
  auto done = co_await base::async::with_timeout(
      limit, read_provider_output(run.process.child, std::move(run.process.stdout_pipe)));
  // On a timeout `run` is destroyed on return, which kills the process tree before its folder
  // goes.
  if (!done) co_return base::fail(ErrorKind::Unavailable, "the provider did not answer in time");
  bool success = false;
  // Without an exit status `success` stays false, but the output collected is still returned.
  if (done->status) {
    kill_process_tree(run.process.guard, false);
    success = done->status->success();
  }
  co_return ProviderRunOutput{.success = success, .output = base::decode_utf8_lossy(done->output)};
}

asio::awaitable<base::Result<std::string>> acp_finish_process(base::Result<std::string> outcome,
                                                              ProviderProcess& process) {
  if (outcome || outcome.error().kind != ErrorKind::Protocol) co_return outcome;
  // Both waits below share this deadline: if the exit takes 200 of the 300 ms, the standard error
  // reader has 100 ms left.
  const auto deadline = base::async::Clock::now() + kProtocolFailureSettle;
  const auto ended = co_await base::async::with_deadline(deadline, wait_provider_exit(process.child));
  // The outer value tells whether the wait met the deadline, the inner one whether the wait itself
  // succeeded.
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
