// The driver of agents that speak the Agent Client Protocol: one session per turn, the whole
// conversation as one prompt, the agent's message chunks streamed as the answer. The agent is
// offered no file system, terminal or MCP server; a permission request is cancelled and any
// request or started tool ends the turn.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_run.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "jsonrpc.hpp"
#include "turn.hpp"

namespace quorvel::providers {

struct ProviderEntry;
struct ProviderHost;

inline constexpr int kAcpProtocolVersion = 1;

class AcpPeerHandler final : public PeerHandler {
 public:
  // Without a sink (a sign-in) the agent's text goes nowhere.
  explicit AcpPeerHandler(const DeltaFn* sink) : sink_(sink) {}

  RpcReply on_request(std::string_view method, const base::JsonValue& params) override;
  base::Result<void> on_notification(std::string_view method, const base::JsonValue& params) override;
  std::optional<base::EngineError> take_failure() override;

 private:
  const DeltaFn* sink_;
  std::optional<base::EngineError> failure_;
};

// The spelled-out names of the handler's operations.
[[nodiscard]] inline RpcReply acp_refuse_request(AcpPeerHandler& handler, std::string_view method,
                                                 const base::JsonValue& params) {
  return handler.on_request(method, params);
}
[[nodiscard]] inline base::Result<void> acp_on_notification(AcpPeerHandler& handler, std::string_view method,
                                                            const base::JsonValue& params) {
  return handler.on_notification(method, params);
}
[[nodiscard]] inline std::optional<base::EngineError> acp_take_failure(AcpPeerHandler& handler) {
  return handler.take_failure();
}

struct AcpStart {
  JsonRpcSession session;
  base::JsonValue initialize_result;
};

// Takes the agent's streams and sends "initialize" with the abilities this client offers (none).
[[nodiscard]] boost::asio::awaitable<base::Result<AcpStart>> acp_initialize(ProviderProcess& process,
                                                                          const ProviderHost& host,
                                                                          AcpPeerHandler& handler);

// The session of one turn in `cwd`: a new session, the model when the turn names one, the
// prompt; the stop reason the agent gives, or "end_turn".
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> acp_run_session(
    JsonRpcSession& session, std::span<const ChatMessage> messages, const std::optional<std::string>& model,
    std::string cwd, AcpPeerHandler& handler);

// A turn on an ACP entry: its program with the entry's arguments.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_acp_turn(const ProviderHost& host,
                                                                           const ProviderEntry& entry,
                                                                           std::span<const ChatMessage> messages,
                                                                           const std::optional<std::string>& model,
                                                                           const DeltaFn& delta);

// A turn on Antigravity: started in its private home, held to its minimum version.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_antigravity_turn(
    const ProviderHost& host, const ProviderEntry& entry, std::span<const ChatMessage> messages,
    const std::optional<std::string>& model, const DeltaFn& delta);

}  // namespace quorvel::providers
