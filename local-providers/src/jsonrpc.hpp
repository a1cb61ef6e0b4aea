// JSON-RPC 2.0 over a provider program's standard streams: one compact JSON object per line in
// each direction, answers matched to requests by id, and the program's own requests and
// notifications served by a peer handler in line, before anything further is read.
//
// The layer has no time limits of its own: callers bound a wait by dropping the operation (a
// time limit or a turn's cancellation), which leaves the session unusable; the owner then
// releases the process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/json_value.hpp"
#include "line_reader.hpp"
#include "turn.hpp"

namespace quorvel::providers {

struct ProviderHost;
struct ProviderProcess;

// A JSON-RPC error as the engine keeps it.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// What an answer holds: its result, or the program's error answer.
using RpcReply = std::expected<base::JsonValue, RpcError>;

// How a driver serves what the program asks or tells on its own initiative.
class PeerHandler {
 public:
  PeerHandler() = default;
  PeerHandler(const PeerHandler&) = delete;
  PeerHandler& operator=(const PeerHandler&) = delete;
  virtual ~PeerHandler() = default;

  // The answer to one of the program's requests.
  virtual RpcReply on_request(std::string_view method, const base::JsonValue& params) = 0;
  // An error ends the request that was waiting.
  virtual base::Result<void> on_notification(std::string_view method, const base::JsonValue& params) = 0;
  // A failure that on_request recorded, reported once its answer has been written; forgotten
  // once taken.
  virtual std::optional<base::EngineError> take_failure() = 0;
};

// Code -32601 and "{method} is refused: Quorvel Chat Mode runs no tools".
[[nodiscard]] RpcError refuse_peer_request(std::string_view method);

// Refuses every request, ignores every notification, never fails.
class NoopPeerHandler final : public PeerHandler {
 public:
  RpcReply on_request(std::string_view method, const base::JsonValue& params) override;
  base::Result<void> on_notification(std::string_view method, const base::JsonValue& params) override;
  std::optional<base::EngineError> take_failure() override;
};

struct ChildStdio {
  base::UniqueFd stdin_pipe;
  base::UniqueFd stdout_pipe;
};

// Both streams out of the process, or "{name}'s stdio is unavailable" (Protocol) when either
// is missing; the other one is then closed.
[[nodiscard]] base::Result<ChildStdio> take_child_stdio(ProviderProcess& process, std::string_view name);

// One session per provider process, used by one task at a time.
struct JsonRpcSession {
  boost::asio::posix::stream_descriptor stdin_pipe;
  LineReader reader;
  std::uint64_t next_id = 1;
};

[[nodiscard]] JsonRpcSession new_jsonrpc_session(const boost::asio::any_io_executor& executor, ChildStdio stdio);

// Sends one request and waits for its answer, serving the program's own messages meanwhile.
// The outer error is the layer's failure (or one a peer handler reported).
[[nodiscard]] boost::asio::awaitable<base::Result<RpcReply>> jsonrpc_request(JsonRpcSession& session,
                                                                             std::string_view method,
                                                                             base::JsonValue params,
                                                                             PeerHandler& handler);
[[nodiscard]] boost::asio::awaitable<base::Result<void>> jsonrpc_notify(JsonRpcSession& session,
                                                                        std::string_view method,
                                                                        base::JsonValue params);
// Reads one message: a message with "method" is served, any other is dropped.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> jsonrpc_pump(JsonRpcSession& session, PeerHandler& handler);

// The whole message is encoded before its first byte is written.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> jsonrpc_write_line(
    boost::asio::posix::stream_descriptor& stdin_pipe, const base::JsonValue& value);
// The next JSON object the program wrote; other lines are skipped.
[[nodiscard]] boost::asio::awaitable<base::Result<base::JsonValue>> jsonrpc_read_message(JsonRpcSession& session);
// Serves one message of the program that holds "method".
[[nodiscard]] boost::asio::awaitable<base::Result<void>> jsonrpc_dispatch_peer(JsonRpcSession& session,
                                                                               PeerHandler& handler,
                                                                               const base::JsonValue& message);

// The object a line holds (decoded with U+FFFD for invalid bytes, Unicode white space trimmed),
// or nothing for blank lines, text that is not JSON and JSON that is not an object.
[[nodiscard]] std::optional<base::JsonValue> jsonrpc_line_message(std::string_view line);
// The result or the error of an answer.
[[nodiscard]] RpcReply parse_jsonrpc_reply(const base::JsonValue& message);
// True when `message` is the answer to request `id`: a non-negative integer id equal to it.
[[nodiscard]] bool is_answer_to(const base::JsonValue& message, std::uint64_t id);

// -32000 is a sign-in problem; otherwise the message's class, where a method the program does
// not know counts as unavailable.
[[nodiscard]] base::EngineError engine_error_from_rpc_error(const RpcError& error);

// A request's result, where the program's error answer becomes the failure its message names
// (engine_error_from_rpc_error); the layer's own failures pass unchanged.
[[nodiscard]] base::Result<base::JsonValue> rpc_result(base::Result<RpcReply> reply);

// {"name":"quorvel-desktop","title":"Quorvel Desktop","version":<the application's version>}.
[[nodiscard]] base::JsonValue host_client_info(const ProviderHost& host);

// The conversation as one prompt: a single message of the person as it is, anything else
// framed as a transcript to continue.
[[nodiscard]] std::string transcript_prompt(std::span<const ChatMessage> messages);

}  // namespace quorvel::providers
