// The Claude Code driver: the program in print mode with every tool, setting source, hook, slash
// command and MCP server off, the conversation as one prompt on its standard input, and its
// line-delimited JSON events read back as text deltas and one result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "agent_run.hpp"
#include "base/json_value.hpp"
#include "turn.hpp"

namespace quorvel::providers {

struct ProviderEntry;
struct ProviderHost;

// The 16 fixed arguments, then "--model" and the model when the turn has one.
[[nodiscard]] std::vector<std::string> claude_args(const std::optional<std::string>& model);

// True for the texts "tool_use", "mcp_tool_use" and "server_tool_use" only.
[[nodiscard]] bool is_tool_use_type(const base::JsonValue* value);

// Turns the program's output lines into deltas and the turn's end; pure but for `delta`.
class ClaudeEventReader {
 public:
  // The outcome when this line ends the turn (a stop reason or the failure); nothing otherwise.
  // Lines that are not JSON, and JSON without a text "type", change nothing.
  [[nodiscard]] std::optional<base::Result<std::string>> on_line(std::string_view line, const DeltaFn& delta);

 private:
  // Once a partial text delta has come, whole assistant messages repeat text already given.
  bool streamed_ = false;
};

// A turn on the entry's program: started with claude_args in its own scratch folder, the
// conversation written as one prompt, the events read to the turn's end, the outcome settled.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_claude_turn(const ProviderHost& host,
                                                                              const ProviderEntry& entry,
                                                                              std::span<const ChatMessage> messages,
                                                                              const std::optional<std::string>& model,
                                                                              const DeltaFn& delta);

// Writes the prompt to the started program, closes its input and reads its events to the end of
// the turn.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_claude_protocol(ProviderProcess& process,
                                                                                  std::string prompt,
                                                                                  const DeltaFn& delta);

}  // namespace quorvel::providers
