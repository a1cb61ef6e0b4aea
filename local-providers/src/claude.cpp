#include "claude.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/expected.hpp"
#include "jsonrpc.hpp"
#include "line_reader.hpp"
#include "process.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

constexpr std::array<std::string_view, 16> kFixedArgs = {
    "-p",
    "--output-format",
    "stream-json",
    "--verbose",
    "--include-partial-messages",
    "--tools",
    "",
    "--setting-sources",
    "",
    "--settings",
    R"({"disableAllHooks":true})",
    "--disable-slash-commands",
    "--strict-mcp-config",
    "--permission-mode",
    "dontAsk",
    "--no-session-persistence",
};

constexpr std::string_view kToolRefused = "Claude started a tool; Chat Mode runs none";

std::unexpected<base::EngineError> protocol(std::string_view message) {
  return base::fail(ErrorKind::Protocol, message);
}

base::Result<std::string> result_outcome(const JsonValue& event) {
  const std::string* subtype_text = base::json_find_text(event, {"subtype"});
  const std::string subtype = subtype_text != nullptr ? *subtype_text : std::string();
  const JsonValue* is_error = base::json_find(event, {"is_error"});
  if ((is_error != nullptr && *is_error == true) || subtype != "success") {
    const std::string* result = base::json_find_text(event, {"result"});
    const std::string message = result != nullptr ? *result : subtype;
    return std::unexpected(
        base::engine_error_new(base::classify_provider_error(message + " " + subtype, std::nullopt), message));
  }
  const std::string* stop = base::json_find_text(event, {"stop_reason"});
  return stop != nullptr ? *stop : std::string("end_turn");
}

}  // namespace

std::vector<std::string> claude_args(const std::optional<std::string>& model) {
  std::vector<std::string> args(kFixedArgs.begin(), kFixedArgs.end());
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

bool is_tool_use_type(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text == "tool_use" || text == "mcp_tool_use" || text == "server_tool_use";
}

std::optional<base::Result<std::string>> ClaudeEventReader::on_line(std::string_view line, const DeltaFn& delta) {
  const auto parsed = base::parse_json_value(line);
  if (!parsed) return std::nullopt;
  const JsonValue& event = *parsed;
  const std::string* type = base::json_find_text(event, {"type"});
  if (type == nullptr) return std::nullopt;

  if (*type == "stream_event") {
    const JsonValue* inner = base::json_find(event, {"event"});
    if (inner == nullptr) return std::nullopt;
    if (is_tool_use_type(base::json_find(*inner, {"content_block", "type"})))
      return base::fail(ErrorKind::ToolDenied, kToolRefused);
    const std::string* delta_type = base::json_find_text(*inner, {"delta", "type"});
    const std::string* text = base::json_find_text(*inner, {"delta", "text"});
    if (delta_type != nullptr && *delta_type == "text_delta" && text != nullptr) {
      streamed_ = true;
      delta(*text);
    }
    return std::nullopt;
  }
  if (*type == "assistant") {
    const JsonValue* content = base::json_find(event, {"message", "content"});
    if (content == nullptr || !content->is_array()) return std::nullopt;
    for (const JsonValue& block : *content) {
      if (is_tool_use_type(base::json_find(block, {"type"}))) return base::fail(ErrorKind::ToolDenied, kToolRefused);
    }
    if (streamed_) return std::nullopt;
    for (const JsonValue& block : *content) {
      if (const std::string* text = base::json_find_text(block, {"text"})) delta(*text);
    }
    return std::nullopt;
  }
  if (*type == "result") return result_outcome(event);
  return std::nullopt;
}

asio::awaitable<base::Result<std::string>> run_claude_turn(const ProviderHost& host, const ProviderEntry& entry,
                                                           std::span<const ChatMessage> messages,
                                                           const std::optional<std::string>& model,
                                                           const DeltaFn& delta) {
  QV_CO_TRY(AgentRun run, start_agent_run(host, entry, claude_args(model)));
  base::Result<std::string> outcome = co_await run_claude_protocol(run.process, transcript_prompt(messages), delta);
  co_return co_await acp_finish_process(std::move(outcome), run.process);
}

asio::awaitable<base::Result<std::string>> run_claude_protocol(ProviderProcess& process, std::string prompt,
                                                               const DeltaFn& delta) {
  QV_CO_TRY(ChildStdio stdio, take_child_stdio(process, "Claude"));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  {
    // Closed at the end of the block: the program reads its prompt to the end of its input.
    asio::posix::stream_descriptor input(executor, stdio.stdin_pipe.release());
    auto [error, n] = co_await asio::async_write(input, asio::buffer(prompt), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return protocol("Claude closed its input");
  }
  LineReader reader(asio::posix::stream_descriptor(executor, stdio.stdout_pipe.release()));
  ClaudeEventReader events;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return protocol("Claude's output could not be read");
    if (line->empty()) co_return protocol("Claude exited before it finished");
    if (is_oversized_line(*line, reader.limit())) co_return protocol("Claude sent an oversized message");
    if (auto end = events.on_line(*line, delta)) co_return std::move(*end);
  }
}

}  // namespace quorvel::providers
