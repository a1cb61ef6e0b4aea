#include "jsonrpc.hpp"

#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "host.hpp"
#include "process.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

constexpr std::string_view kVersion = "2.0";

base::EngineError protocol(std::string_view message) { return base::engine_error_new(ErrorKind::Protocol, message); }

std::string_view role_label(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "System";
    case ChatRole::User:
      return "User";
    case ChatRole::Assistant:
      return "Assistant";
  }
  return "User";
}

}  // namespace

RpcError refuse_peer_request(std::string_view method) {
  return RpcError{.code = -32601, .message = std::string(method) + " is refused: Quorvel Chat Mode runs no tools"};
}

RpcReply NoopPeerHandler::on_request(std::string_view method, const JsonValue& /*params*/) {
  return std::unexpected(refuse_peer_request(method));
}
base::Result<void> NoopPeerHandler::on_notification(std::string_view /*method*/, const JsonValue& /*params*/) {
  return {};
}
std::optional<base::EngineError> NoopPeerHandler::take_failure() { return std::nullopt; }

base::Result<ChildStdio> take_child_stdio(ProviderProcess& process, std::string_view name) {
  ChildStdio stdio{.stdin_pipe = std::move(process.stdin_pipe), .stdout_pipe = std::move(process.stdout_pipe)};
  if (!stdio.stdin_pipe || !stdio.stdout_pipe) return std::unexpected(protocol(std::string(name) + "'s stdio is unavailable"));
  return stdio;
}

JsonRpcSession new_jsonrpc_session(const asio::any_io_executor& executor, ChildStdio stdio) {
  return JsonRpcSession{
      .stdin_pipe = asio::posix::stream_descriptor(executor, stdio.stdin_pipe.release()),
      .reader = LineReader(asio::posix::stream_descriptor(executor, stdio.stdout_pipe.release())),
  };
}

asio::awaitable<base::Result<void>> jsonrpc_write_line(asio::posix::stream_descriptor& stdin_pipe,
                                                       const JsonValue& value) {
  std::string line = base::write_json_value(value);
  line += '\n';
  auto [error, n] = co_await asio::async_write(stdin_pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::unexpected(protocol("the provider closed its input"));
  co_return base::Result<void>{};
}

std::optional<JsonValue> jsonrpc_line_message(std::string_view line) {
  const std::string text = base::decode_utf8_lossy(line);
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  auto value = base::parse_json_value(trimmed);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

asio::awaitable<base::Result<JsonValue>> jsonrpc_read_message(JsonRpcSession& session) {
  for (;;) {
    auto line = co_await session.reader.read_line();
    if (!line) co_return std::unexpected(protocol("the provider output could not be read"));
    if (line->empty()) co_return std::unexpected(protocol("the provider exited before it answered"));
    if (is_oversized_line(*line, session.reader.limit()))
      co_return std::unexpected(protocol("the provider sent an oversized message"));
    if (std::optional<JsonValue> message = jsonrpc_line_message(*line)) co_return std::move(*message);
  }
}

asio::awaitable<base::Result<void>> jsonrpc_dispatch_peer(JsonRpcSession& session, PeerHandler& handler,
                                                          const JsonValue& message) {
  const auto method_at = message.find("method");
  const std::string method =
      method_at != message.end() && method_at->is_string() ? method_at->get<std::string>() : std::string();
  const auto params_at = message.find("params");
  const JsonValue params = params_at != message.end() ? *params_at : JsonValue(nullptr);
  const auto id_at = message.find("id");
  if (id_at == message.end()) co_return handler.on_notification(method, params);

  RpcReply reply = handler.on_request(method, params);
  JsonValue answer = {{"id", *id_at}, {"jsonrpc", kVersion}};
  if (reply) {
    answer["result"] = std::move(*reply);
  } else {
    answer["error"] = {{"code", reply.error().code}, {"message", reply.error().message}};
  }
  QV_CO_TRY_VOID(co_await jsonrpc_write_line(session.stdin_pipe, answer));
  if (std::optional<base::EngineError> failure = handler.take_failure()) co_return std::unexpected(std::move(*failure));
  co_return base::Result<void>{};
}

bool is_answer_to(const JsonValue& message, std::uint64_t id) {
  const auto id_at = message.find("id");
  if (id_at == message.end()) return false;
  if (id_at->is_number_unsigned()) return id_at->get<std::uint64_t>() == id;
  if (id_at->is_number_integer()) {
    const auto signed_id = id_at->get<std::int64_t>();
    return signed_id >= 0 && static_cast<std::uint64_t>(signed_id) == id;
  }
  return false;
}

RpcReply parse_jsonrpc_reply(const JsonValue& message) {
  if (const auto error_at = message.find("error"); error_at != message.end()) {
    RpcError error;
    if (error_at->is_object()) {
      if (const auto code = error_at->find("code"); code != error_at->end()) {
        if (code->is_number_unsigned()) {
          const auto value = code->get<std::uint64_t>();
          if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            error.code = static_cast<std::int64_t>(value);
        } else if (code->is_number_integer()) {
          error.code = code->get<std::int64_t>();
        }
      }
      if (const auto text = error_at->find("message"); text != error_at->end() && text->is_string())
        error.message = text->get<std::string>();
    }
    return std::unexpected(std::move(error));
  }
  const auto result_at = message.find("result");
  return result_at != message.end() ? *result_at : JsonValue(nullptr);
}

asio::awaitable<base::Result<RpcReply>> jsonrpc_request(JsonRpcSession& session, std::string_view method,
                                                        JsonValue params, PeerHandler& handler) {
  const std::uint64_t id = session.next_id++;
  const JsonValue request = {{"id", id}, {"jsonrpc", kVersion}, {"method", method}, {"params", std::move(params)}};
  QV_CO_TRY_VOID(co_await jsonrpc_write_line(session.stdin_pipe, request));
  for (;;) {
    QV_CO_TRY(JsonValue message, co_await jsonrpc_read_message(session));
    if (message.contains("method")) {
      QV_CO_TRY_VOID(co_await jsonrpc_dispatch_peer(session, handler, message));
    } else if (is_answer_to(message, id)) {
      co_return parse_jsonrpc_reply(message);
    }
  }
}

asio::awaitable<base::Result<void>> jsonrpc_notify(JsonRpcSession& session, std::string_view method,
                                                   JsonValue params) {
  const JsonValue notification = {{"jsonrpc", kVersion}, {"method", method}, {"params", std::move(params)}};
  co_return co_await jsonrpc_write_line(session.stdin_pipe, notification);
}

asio::awaitable<base::Result<void>> jsonrpc_pump(JsonRpcSession& session, PeerHandler& handler) {
  QV_CO_TRY(JsonValue message, co_await jsonrpc_read_message(session));
  if (message.contains("method")) co_return co_await jsonrpc_dispatch_peer(session, handler, message);
  co_return base::Result<void>{};
}

base::EngineError engine_error_from_rpc_error(const RpcError& error) {
  if (error.code == -32000) return base::engine_error_new(ErrorKind::AuthRequired, error.message);
  ErrorKind kind = base::classify_provider_error(error.message, std::nullopt);
  if (kind == ErrorKind::Protocol && error.code == -32601) kind = ErrorKind::Unavailable;
  return base::engine_error_new(kind, error.message);
}

base::Result<JsonValue> rpc_result(base::Result<RpcReply> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!*reply) return std::unexpected(engine_error_from_rpc_error(reply->error()));
  return std::move(**reply);
}

JsonValue host_client_info(const ProviderHost& host) {
  return {{"name", "quorvel-desktop"}, {"title", "Quorvel Desktop"}, {"version", host.app_version}};
}

std::string transcript_prompt(std::span<const ChatMessage> messages) {
  if (messages.size() == 1 && messages.front().role == ChatRole::User) return messages.front().content;
  std::string prompt =
      "Continue this conversation. Answer the last user message as the assistant, in plain text, without tools.\n";
  for (const ChatMessage& message : messages) {
    const std::string_view label = role_label(message.role);
    prompt.append("\n<").append(label).append(">\n").append(message.content);
    prompt.append("\n</").append(label).append(">\n");
  }
  return prompt;
}

}  // namespace quorvel::providers
