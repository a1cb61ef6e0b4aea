// The assistant's relayed folder-tool call, and the result a folder tool answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace quorvel::workspace {

// Tools in index order.
enum class AgentTool : std::uint8_t { ListFiles, SearchFiles, ReadFile, WriteFile, EditFile, Exec };

inline constexpr std::string_view kAgentToolNames[] = {
    "local_list_files", "local_search_files", "local_read_file",
    "local_write_file", "local_edit_file",    "local_exec",
};

// Match names, or match file contents.
enum class SearchMode : std::uint8_t { Files, Text };

// Input records. `workspace` is an opened folder's id; without one the dispatcher chooses the
// folder. Optional fields may be absent or null in an object; an array holds every field (an
// optional one as null), except that a listing's array may stop after its workspace.
struct ListInput {
  std::optional<std::uint32_t> workspace;
  std::string path;  // empty: the folder itself
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("workspace", &ListInput::workspace),
                             base::optional_field("path", &ListInput::path));
  }
};

struct SearchInput {
  std::optional<std::uint32_t> workspace;
  std::string query;
  SearchMode mode = SearchMode::Files;
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("workspace", &SearchInput::workspace),
                             base::field("query", &SearchInput::query), base::field("mode", &SearchInput::mode));
  }
};

struct PathInput {
  std::optional<std::uint32_t> workspace;
  std::string path;
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("workspace", &PathInput::workspace), base::field("path", &PathInput::path));
  }
};

struct WriteInput {
  std::optional<std::uint32_t> workspace;
  std::string path;
  std::string content;
  std::optional<std::string> base_sha256;
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("workspace", &WriteInput::workspace),
                             base::field("path", &WriteInput::path), base::field("content", &WriteInput::content),
                             base::optional_field("base_sha256", &WriteInput::base_sha256));
  }
};

struct EditInput {
  std::optional<std::uint32_t> workspace;
  std::string path;
  std::string base_sha256;
  std::string old_text;
  std::string new_text;
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("workspace", &EditInput::workspace), base::field("path", &EditInput::path),
                             base::field("base_sha256", &EditInput::base_sha256),
                             base::field("old_text", &EditInput::old_text), base::field("new_text", &EditInput::new_text));
  }
};

struct ExecInput {
  std::optional<std::uint32_t> workspace;
  std::string command;
  std::optional<std::uint64_t> timeout_seconds;  // none: the command tool's default
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("workspace", &ExecInput::workspace),
                             base::field("command", &ExecInput::command),
                             base::optional_field("timeout_seconds", &ExecInput::timeout_seconds));
  }
};

// One alternative per tool, in the tools' index order.
using AgentInput = std::variant<ListInput, SearchInput, PathInput, WriteInput, EditInput, ExecInput>;

struct AgentCall {
  AgentTool tool = AgentTool::ListFiles;
  AgentInput input;
};

// {"tool","input"} in either order, or [tool, input]; nothing when it does not read. May empty
// `node`.
[[nodiscard]] std::optional<AgentCall> read_agent_call(base::JsonNode& node);

// ---- Results ----
// The records write in field order, as the page reads them; the assistant's writers below sort
// the keys.

struct ListingEntry {
  std::string name;
  std::string path;
  std::string kind;  // "dir", "file" or "other"
  bool link = false;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> git;
  bool sensitive = false;
  static constexpr auto json_record() {
    using T = ListingEntry;
    return base::json_record(base::field("name", &T::name), base::field("path", &T::path), base::field("kind", &T::kind),
                             base::field("link", &T::link), base::field("size_bytes", &T::size_bytes),
                             base::field("git", &T::git), base::field("sensitive", &T::sensitive));
  }
};

struct FolderListing {
  std::string path;
  std::vector<ListingEntry> entries;
  bool truncated = false;
  static constexpr auto json_record() {
    using T = FolderListing;
    return base::json_record(base::field("path", &T::path), base::field("entries", &T::entries),
                             base::field("truncated", &T::truncated));
  }
};

struct SearchHit {
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::string> text;
  static constexpr auto json_record() {
    return base::json_record(base::field("path", &SearchHit::path), base::field("line", &SearchHit::line),
                             base::field("text", &SearchHit::text));
  }
};

struct SearchResult {
  std::vector<SearchHit> hits;
  bool truncated = false;
  static constexpr auto json_record() {
    return base::json_record(base::field("hits", &SearchResult::hits), base::field("truncated", &SearchResult::truncated));
  }
};

struct FileRead {
  std::string path;
  std::uint64_t size_bytes = 0;
  bool binary = false;
  std::optional<std::string> content;
  bool truncated = false;
  std::optional<std::string> sha256;
};

struct FileWritten {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool created = false;
};

struct ExecResult {
  std::optional<std::int64_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
};

// Written as one object tagged by "type": listing, search, file, written or exec.
using AgentResult = std::variant<FolderListing, SearchResult, FileRead, FileWritten, ExecResult>;

// What the relay's workspace answer carries: the folder the call ran in and the result.
struct WorkspaceReply {
  std::uint32_t workspace = 0;
  std::string folder;  // the last component of the folder's root
  AgentResult result;
};

// Every object with its keys in ascending byte order, as the assistant reads them.
[[nodiscard]] std::string write_agent_result(const AgentResult& result);
[[nodiscard]] std::string write_workspace_reply(const WorkspaceReply& reply);

}  // namespace quorvel::workspace

template <>
struct quorvel::base::JsonCodec<quorvel::workspace::SearchMode> {
  static JsonStatus read(JsonNode& node, workspace::SearchMode& out);
};
