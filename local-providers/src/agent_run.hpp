// The frame every agent-program run follows: a private scratch folder, the program found and
// started confined in it, the driver's protocol on its standard streams, the outcome settled
// from its standard error, then its whole tree killed and the folder removed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace quorvel::providers {

struct ProviderEntry;
struct ProviderHost;

// Where a driver gives the answer's text, piece by piece, in the program's order.
using DeltaFn = std::function<void(std::string text)>;

// A started agent program and its folder. Members go in reverse order: the process (its tree
// killed) before the scratch folder, also when a cancelled run unwinds.
struct AgentRun {
  ScratchDir scratch;
  ProviderProcess process;
};

// The scratch folder under the host's turn scratch root, the entry's program found along the
// search path, its launch with `args` and its confined start in the folder. Nothing is left
// behind when a step fails.
[[nodiscard]] base::Result<AgentRun> start_agent_run(const ProviderHost& host, const ProviderEntry& entry,
                                                     std::vector<std::string> args);

// The scratch folder, then the launch of the entry's program as `launch` builds it from the
// scratch folder's path (its environment, arguments and folders), then its confined start.
[[nodiscard]] base::Result<AgentRun> start_agent_run_with(
    const ProviderHost& host, const std::function<base::Result<ProviderLaunch>(const std::string& scratch)>& launch);

// What a program said on its standard output before it ended, and whether it ended with 0.
struct ProviderRunOutput {
  bool success = false;
  std::string output;  // decoded as UTF-8 with U+FFFD for invalid bytes
  friend bool operator==(const ProviderRunOutput&, const ProviderRunOutput&) = default;
};

// Runs the entry's program with `args` in its own scratch folder with its input closed, and
// collects its output until it ends, within `limit` ("the provider did not answer in time").
// Whatever it started is gone when this returns.
[[nodiscard]] boost::asio::awaitable<base::Result<ProviderRunOutput>> run_with_deadline(
    const ProviderHost& host, const ProviderEntry& entry, std::vector<std::string> args,
    std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kProtocolFailureSettle{300};

// A protocol failure gives the program 300 ms to end (what it left running is then killed) and
// takes the kind its standard error names (a usage limit, a sign-in), keeping its own message.
// Stop reasons and other failures pass unchanged.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> acp_finish_process(base::Result<std::string> outcome,
                                                                                 ProviderProcess& process);

}  // namespace quorvel::providers
