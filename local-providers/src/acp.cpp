#include "acp.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "antigravity.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "host.hpp"
#include "process.hpp"

// g++ 12 takes the frames of this file's coroutines, which Asio allocates and frees through its
// own frame allocator, for a mismatched new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

// Built outside the coroutines: g++ 12 cannot keep a braced list's array in a coroutine frame.
JsonValue initialize_params(const ProviderHost& host) {
  return {
      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"clientInfo", host_client_info(host)},
      {"protocolVersion", kAcpProtocolVersion},
  };
}
JsonValue new_session_params(std::string cwd) { return {{"cwd", std::move(cwd)}, {"mcpServers", JsonValue::array()}}; }
JsonValue set_model_params(const std::string& session_id, const std::string& model) {
  return {{"modelId", model}, {"sessionId", session_id}};
}
JsonValue prompt_params(const std::string& session_id, std::string prompt) {
  return {{"prompt", JsonValue::array({{{"text", std::move(prompt)}, {"type", "text"}}})}, {"sessionId", session_id}};
}

base::Result<std::string> session_id_of(const JsonValue& created) {
  const std::string* id = base::json_find_text(created, {"sessionId"});
  if (id == nullptr) return base::fail(ErrorKind::Protocol, "the agent returned no session");
  return *id;
}
std::string stop_reason_of(const JsonValue& done) {
  const std::string* stop = base::json_find_text(done, {"stopReason"});
  return stop != nullptr ? *stop : std::string("end_turn");
}

// Runs the started agent's exchange; the session goes (the agent's input closes) on return.
asio::awaitable<base::Result<std::string>> run_acp_protocol(ProviderProcess& process, const ProviderHost& host,
                                                            std::string cwd, std::span<const ChatMessage> messages,
                                                            const std::optional<std::string>& model,
                                                            const DeltaFn& delta, bool antigravity) {
  AcpPeerHandler handler(&delta);
  QV_CO_TRY(AcpStart start, co_await acp_initialize(process, host, handler));
  if (antigravity) QV_CO_TRY_VOID(check_antigravity_version(start.initialize_result));
  co_return co_await acp_run_session(start.session, messages, model, std::move(cwd), handler);
}

}  // namespace

RpcReply AcpPeerHandler::on_request(std::string_view method, const JsonValue& /*params*/) {
  failure_ = base::engine_error_new(ErrorKind::ToolDenied, "the agent asked for " + std::string(method));
  if (method == "session/request_permission") return JsonValue{{"outcome", {{"outcome", "cancelled"}}}};
  return std::unexpected(refuse_peer_request(method));
}

base::Result<void> AcpPeerHandler::on_notification(std::string_view method, const JsonValue& params) {
  if (method != "session/update") return {};
  const JsonValue* update = base::json_find(params, {"update"});
  if (update == nullptr) return {};
  const std::string* kind = base::json_find_text(*update, {"sessionUpdate"});
  if (kind == nullptr) return {};
  if (*kind == "tool_call" || *kind == "tool_call_update")
    return base::fail(ErrorKind::ToolDenied, "the agent started a tool; Chat Mode runs none");
  if (*kind == "agent_message_chunk" && sink_ != nullptr) {
    const std::string* type = base::json_find_text(*update, {"content", "type"});
    const std::string* text = base::json_find_text(*update, {"content", "text"});
    if (type != nullptr && *type == "text" && text != nullptr && !text->empty()) (*sink_)(*text);
  }
  return {};
}

std::optional<base::EngineError> AcpPeerHandler::take_failure() { return std::exchange(failure_, std::nullopt); }

asio::awaitable<base::Result<AcpStart>> acp_initialize(ProviderProcess& process, const ProviderHost& host,
                                                       AcpPeerHandler& handler) {
  QV_CO_TRY(ChildStdio stdio, take_child_stdio(process, "the agent"));
  JsonRpcSession session = new_jsonrpc_session(co_await asio::this_coro::executor, std::move(stdio));
  QV_CO_TRY(JsonValue result,
            rpc_result(co_await jsonrpc_request(session, "initialize", initialize_params(host), handler)));
  co_return AcpStart{.session = std::move(session), .initialize_result = std::move(result)};
}

asio::awaitable<base::Result<std::string>> acp_run_session(JsonRpcSession& session,
                                                           std::span<const ChatMessage> messages,
                                                           const std::optional<std::string>& model, std::string cwd,
                                                           AcpPeerHandler& handler) {
  QV_CO_TRY(JsonValue created, rpc_result(co_await jsonrpc_request(session, "session/new",
                                                                 new_session_params(std::move(cwd)), handler)));
  QV_CO_TRY(std::string session_id, session_id_of(created));
  if (model) {
    QV_CO_TRY_VOID(rpc_result(co_await jsonrpc_request(session, "session/set_model",
                                                     set_model_params(session_id, *model), handler)));
  }
  QV_CO_TRY(JsonValue done, rpc_result(co_await jsonrpc_request(session, "session/prompt",
                                                              prompt_params(session_id, transcript_prompt(messages)),
                                                              handler)));
  co_return stop_reason_of(done);
}

asio::awaitable<base::Result<std::string>> run_acp_turn(const ProviderHost& host, const ProviderEntry& entry,
                                                        std::span<const ChatMessage> messages,
                                                        const std::optional<std::string>& model,
                                                        const DeltaFn& delta) {
  const auto* acp = std::get_if<driver::Acp>(&entry.driver);
  QV_CO_TRY(AgentRun run, start_agent_run(host, entry, acp != nullptr ? acp->args : std::vector<std::string>{}));
  base::Result<std::string> outcome = co_await run_acp_protocol(
      run.process, host, base::decode_utf8_lossy(run.scratch.path().string()), messages, model, delta, false);
  co_return co_await acp_finish_process(std::move(outcome), run.process);
}

asio::awaitable<base::Result<std::string>> run_antigravity_turn(const ProviderHost& host, const ProviderEntry& entry,
                                                                std::span<const ChatMessage> messages,
                                                                const std::optional<std::string>& model,
                                                                const DeltaFn& delta) {
  QV_CO_TRY(AgentRun run, start_agent_run_with(host, [&](const std::string& scratch) {
              return prepare_antigravity_launch(host, entry, scratch);
            }));
  base::Result<std::string> outcome = co_await run_acp_protocol(
      run.process, host, base::decode_utf8_lossy(run.scratch.path().string()), messages, model, delta, true);
  co_return co_await acp_finish_process(std::move(outcome), run.process);
}

}  // namespace quorvel::providers
