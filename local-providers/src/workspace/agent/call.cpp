/*
 * Reads the assistant's tool calls from JSON and writes tool results back as JSON. A call is split
 * into tool and input, the tool's name picks an input record, and read_input fills that record; a
 * failure at any step gives an empty optional and no partial call. Results take the other way:
 * to_value builds a generic value from the result variant, and the two writers serialize it, bare
 * or wrapped with its folder. The search mode has its own codec because it accepts several
 * spellings.
 */
#include "workspace/agent/call.hpp"

#include <tuple>

#include "base/json_value.hpp"
#include "tool_call.hpp"

namespace quorvel::workspace {
namespace {

// An input record; in array form it must hold every field, or at least `min_elements`.
template <class T>
std::optional<AgentInput> read_input(base::JsonNode& node, std::size_t min_elements) {
  // The field count comes from the record's own json_record, so a new field moves the array limit
  // with it. ListInput has two fields and a minimum of 1: [3] and [3,"src"] pass this check, while
  // [] and a three-element array are refused. Objects skip the check and go straight to the codec.
  constexpr std::size_t fields = std::tuple_size_v<decltype(T::json_record().fields)>;
  if (const auto* elements = node.get<base::JsonNode::Array>()) {
    if (elements->size() < min_elements || elements->size() > fields) return std::nullopt;
  }
  T value{};
  if (!base::JsonCodec<T>::read(node, value)) return std::nullopt;
  return AgentInput(std::move(value));
}

// Makes the minimum equal to the field count, so a WriteInput array needs exactly four elements.
template <class T>
std::optional<AgentInput> read_input(base::JsonNode& node) {
  return read_input<T>(node, std::tuple_size_v<decltype(T::json_record().fields)>);
}

template <class T>
base::JsonValue optional_value(const std::optional<T>& value) {
  // An absent value becomes null, which keeps its key in the written object.
  return value ? base::JsonValue(*value) : base::JsonValue(nullptr);
}

base::JsonValue to_value(const ListingEntry& e) {
  return {{"name", e.name}, {"path", e.path}, {"kind", e.kind}, {"link", e.link},
          {"size_bytes", optional_value(e.size_bytes)}, {"git", optional_value(e.git)},
          {"sensitive", e.sensitive}};
}

base::JsonValue to_value(const SearchHit& h) {
  return {{"path", h.path}, {"line", optional_value(h.line)}, {"text", optional_value(h.text)}};
}

template <class T>
base::JsonValue array_of(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as an array.
  base::JsonValue out = base::JsonValue::array();
  for (const auto& item : items) out.push_back(to_value(item));
  return out;
}

// A generic value keeps its keys in byte order, which is the order the assistant reads.
base::JsonValue to_value(const AgentResult& result) {
  // One overload per alternative of AgentResult, each adding its own "type" tag; std::visit will
  // not compile if an alternative has none.
  struct Visitor {
    base::JsonValue operator()(const FolderListing& r) const {
      return {{"type", "listing"}, {"path", r.path}, {"entries", array_of(r.entries)}, {"truncated", r.truncated}};
    }
    base::JsonValue operator()(const SearchResult& r) const {
      return {{"type", "search"}, {"hits", array_of(r.hits)}, {"truncated", r.truncated}};
    }
    base::JsonValue operator()(const FileRead& r) const {
      return {{"type", "file"},           {"path", r.path},
              {"size_bytes", r.size_bytes}, {"binary", r.binary},
              {"content", optional_value(r.content)}, {"truncated", r.truncated},
              {"sha256", optional_value(r.sha256)}};
    }
    base::JsonValue operator()(const FileWritten& r) const {
      return {{"type", "written"}, {"path", r.path}, {"size_bytes", r.size_bytes}, {"sha256", r.sha256},
              {"created", r.created}};
    }
    base::JsonValue operator()(const ExecResult& r) const {
      return {{"type", "exec"},           {"exit_code", optional_value(r.exit_code)},
              {"stdout", r.stdout_text},    {"stderr", r.stderr_text},
              {"truncated", r.truncated},   {"timed_out", r.timed_out}};
    }
  };
  return std::visit(Visitor{}, result);
}

}  // namespace

std::optional<AgentCall> read_agent_call(base::JsonNode& node) {
  const auto parts = providers::split_tool_call(node);
  if (!parts) return std::nullopt;
  const auto index = providers::read_tool_index(*parts->tool, kAgentToolNames);
  if (!index) return std::nullopt;
  // The cast relies on kAgentToolNames and AgentTool sharing one order: "local_read_file" is found
  // at index 2, which is ReadFile.
  const auto tool = static_cast<AgentTool>(*index);
  base::JsonNode& input = *parts->input;
  std::optional<AgentInput> read;
  // Each case must read the record that belongs to its tool, so that the variant held in AgentCall
  // agrees with its `tool`.
  switch (tool) {
    case AgentTool::ListFiles: read = read_input<ListInput>(input, 1); break;
    case AgentTool::SearchFiles: read = read_input<SearchInput>(input); break;
    case AgentTool::ReadFile: read = read_input<PathInput>(input); break;
    case AgentTool::WriteFile: read = read_input<WriteInput>(input); break;
    case AgentTool::EditFile: read = read_input<EditInput>(input); break;
    case AgentTool::Exec: read = read_input<ExecInput>(input); break;
  }
  if (!read) return std::nullopt;
  return AgentCall{tool, std::move(*read)};
}

std::string write_agent_result(const AgentResult& result) { return base::write_json_value(to_value(result)); }

// With the keys sorted, folder "project" with id 3 gives
// {"folder":"project","result":{...},"workspace":3}.
std::string write_workspace_reply(const WorkspaceReply& reply) {
  return base::write_json_value(
      base::JsonValue{{"workspace", reply.workspace}, {"folder", reply.folder}, {"result", to_value(reply.result)}});
}

}  // namespace quorvel::workspace

namespace quorvel::base {

// Takes a string, an unsigned number or a one-member object; `out` is left untouched on failure.
JsonStatus JsonCodec<workspace::SearchMode>::read(JsonNode& node, workspace::SearchMode& out) {
  static constexpr std::string_view kNames[] = {"files", "text"};
  std::optional<std::size_t> index;
  if (const auto* members = node.get<JsonNode::Object>()) {
    // The externally tagged spelling of a unit variant: {"files": null}.
    if (members->size() == 1) {
      const auto& [key, value] = members->front();
      // The key is looked up as if it were a plain string, so {"text": null} gives index 1, Text.
      // A value other than null leaves the index empty and the read fails.
      if (value.is_null()) index = providers::read_tool_index(JsonNode{key}, kNames);
    }
  } else if (node.get<std::string>() != nullptr || node.get<std::uint64_t>() != nullptr) {
    index = providers::read_tool_index(node, kNames);
  }
  if (!index) return std::unexpected(JsonError{"not a search mode", ""});
  // kNames must keep the order of SearchMode for this cast to hold.
  out = static_cast<workspace::SearchMode>(*index);
  return {};
}

}  // namespace quorvel::base
