// The Codex driver. The program runs twice: first to list the MCP servers the person set up for
// it, so that the second run, its app server over JSON-RPC, can switch every enabled one off.
// The app server gets an ephemeral read-only thread whose approvals are untrusted, one turn with
// the conversation as a single prompt, and a refusal for every tool it reaches for.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_run.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "jsonrpc.hpp"
#include "turn.hpp"

namespace quorvel::providers {

struct ProviderEntry;
struct ProviderHost;

inline constexpr std::chrono::seconds kCodexListingLimit{15};
inline constexpr std::string_view kCodexInstructions =
    "You are answering in a chat. You have no tools, no shell, no files and no network access: answer from your own "
    "knowledge in plain text.";

// The listing's arguments: the five feature switches, then "mcp list --json".
[[nodiscard]] std::vector<std::string> codex_mcp_list_args();

// The names of the enabled servers of a listing, in its order; each must be safe to write into
// the app server's settings.
[[nodiscard]] base::Result<std::vector<std::string>> read_codex_mcp_servers(std::string_view output);

// The name as a JSON string, then "={enabled=false}".
[[nodiscard]] base::Result<std::string> quote_mcp_server_entry(std::string_view name);

// "app-server", the inline table switching every named server off, the feature switches, then a
// dotted switch for each name a dotted key can hold.
[[nodiscard]] base::Result<std::vector<std::string>> codex_app_server_args(std::span<const std::string> names);

// The failure an error value of Codex (an object or null) stands for, its kind by classification.
[[nodiscard]] base::EngineError codex_failure_text(const base::JsonValue& value);

// Serves the app server's messages during one turn: every request refused (approvals declined),
// message deltas to the sink, the turn's end or failure kept as the outcome.
class CodexPeerHandler final : public PeerHandler {
 public:
  explicit CodexPeerHandler(const DeltaFn& sink) : sink_(sink) {}

  RpcReply on_request(std::string_view method, const base::JsonValue& params) override;
  base::Result<void> on_notification(std::string_view method, const base::JsonValue& params) override;
  std::optional<base::EngineError> take_failure() override;

  // The turn's end once a notification has given it; taken once.
  [[nodiscard]] std::optional<base::Result<std::string>> take_outcome();

 private:
  const DeltaFn& sink_;
  std::optional<base::EngineError> failure_;
  std::optional<base::Result<std::string>> outcome_;
};

// {"clientInfo": the host's client info}.
[[nodiscard]] base::JsonValue codex_initialize_params(const ProviderHost& host);

// The listing run, then the app server started in a scratch folder of its own with every enabled
// server switched off.
[[nodiscard]] boost::asio::awaitable<base::Result<AgentRun>> start_codex_app_server(const ProviderHost& host,
                                                                                   const ProviderEntry& entry);

// A turn on the entry's program: the listing run, then the app server in a scratch folder of its
// own, the outcome settled from its standard error.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_codex_turn(const ProviderHost& host,
                                                                             const ProviderEntry& entry,
                                                                             std::span<const ChatMessage> messages,
                                                                             const std::optional<std::string>& model,
                                                                             const DeltaFn& delta);

// The app server's exchange of one turn on the started program, working in `cwd`.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_codex_protocol(
    ProviderProcess& process, const ProviderHost& host, std::string cwd, std::string prompt,
    const std::optional<std::string>& model, const DeltaFn& delta);

}  // namespace quorvel::providers
