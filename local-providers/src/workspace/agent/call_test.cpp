/*
 * Runs JSON texts through the parser and the call reader, then compares each outcome with a flat
 * one-line description; the last test compares the reply writers' output byte for byte. The helper
 * read chains base::parse_json, read_agent_call and describe, and turns a failure of either of the
 * first two into an empty optional. One table therefore pairs accepted texts with their
 * description, and a second lists texts that must give nothing. A new input field has to be added
 * to describe before the tables can see it.
 */
#include "workspace/agent/call.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::workspace {
namespace {

// Puts a dash for an absent optional and quotes round free text, so an empty path shows as '' and
// can't be mistaken for a missing value. A command without a timeout reads "local_exec ws=- 'ls'
// -".
std::string describe(const AgentCall& call) {
  // The name below is looked up by the tool's number while the fields come from the variant, so
  // the two must agree; otherwise one tool's name would be printed with another tool's fields.
  EXPECT_EQ(call.input.index(), static_cast<std::size_t>(call.tool));
  std::string out(kAgentToolNames[static_cast<std::size_t>(call.tool)]);
  const auto ws = [](const std::optional<std::uint32_t>& w) { return w ? std::to_string(*w) : std::string("-"); };
  std::visit(
      [&](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        out += " ws=" + ws(in.workspace);
        // The constexpr tests drop the branches for other record types. With a plain if, the
        // lambda would not compile for records that have no such member.
        if constexpr (std::is_same_v<T, ListInput> || std::is_same_v<T, PathInput>) out += " '" + in.path + "'";
        if constexpr (std::is_same_v<T, SearchInput>) out += " '" + in.query + "' " + (in.mode == SearchMode::Files ? "files" : "text");
        // The base hash is optional for a write, where "-" stands for none, but a plain string for
        // an edit, which can't do without one.
        if constexpr (std::is_same_v<T, WriteInput>) out += " '" + in.path + "' '" + in.content + "' " + in.base_sha256.value_or("-");
        if constexpr (std::is_same_v<T, EditInput>) out += " '" + in.path + "' " + in.base_sha256 + " '" + in.old_text + "'>'" + in.new_text + "'";
        if constexpr (std::is_same_v<T, ExecInput>) out += " '" + in.command + "' " + (in.timeout_seconds ? std::to_string(*in.timeout_seconds) : "-");
      },
      call.input);
  return out;
}

// Parse errors and refused shapes both come back empty, so the refusal table proves that a text is
// turned down but not by which of the two steps.
std::optional<std::string> read(std::string_view text) {
  auto tree = base::parse_json(text);
  if (!tree) return std::nullopt;
  auto call = read_agent_call(*tree);
  if (!call) return std::nullopt;
  return describe(*call);
}

TEST(AgentCall, ReadsBothForms) {
  struct Case {
    const char* text;
    const char* reads_as;
  };
  // The rows cover objects with keys in either order and arrays with fields by position. Tools and
  // modes may be given by name or by number from zero: tool 2 is local_read_file, 5 is local_exec,
  // mode 1 is text. The large numbers are the highest that 32 and 64 bits hold; such a timeout is
  // still readable here, and its range is checked only when the command is run.
  const Case cases[] = {
      {R"({"input":{"path":"src"},"tool":"local_list_files"})", "local_list_files ws=- 'src'"},
      {R"({"tool":"local_list_files","input":{"path":"src"}})", "local_list_files ws=- 'src'"},
      {R"({"tool":"local_list_files","input":{}})", "local_list_files ws=- ''"},
      {R"({"tool":"local_list_files","input":{"workspace":null}})", "local_list_files ws=- ''"},
      {R"(["local_list_files",[3]])", "local_list_files ws=3 ''"},
      {R"(["local_list_files",[null,"a/b"]])", "local_list_files ws=- 'a/b'"},
      {R"(["local_read_file",[null,"a"]])", "local_read_file ws=- 'a'"},
      {R"({"tool":2,"input":{"path":"a"}})", "local_read_file ws=- 'a'"},
      {R"({"tool":"local_read_file","input":{"workspace":4294967295,"path":"a"}})", "local_read_file ws=4294967295 'a'"},
      {R"({"tool":"local_search_files","input":{"query":"q","mode":"text"}})", "local_search_files ws=- 'q' text"},
      {R"({"tool":"local_search_files","input":{"query":"q","mode":0}})", "local_search_files ws=- 'q' files"},
      {R"({"tool":"local_search_files","input":{"query":"q","mode":{"text":null}}})", "local_search_files ws=- 'q' text"},
      {R"(["local_search_files",[1,"q",1]])", "local_search_files ws=1 'q' text"},
      {R"({"tool":"local_write_file","input":{"path":"a","content":"x","base_sha256":null}})", "local_write_file ws=- 'a' 'x' -"},
      {R"({"tool":"local_write_file","input":{"path":"a","content":"x","base_sha256":"ab"}})", "local_write_file ws=- 'a' 'x' ab"},
      {R"(["local_write_file",[null,"a","x",null]])", "local_write_file ws=- 'a' 'x' -"},
      {R"({"tool":"local_edit_file","input":{"path":"a","base_sha256":"h","old_text":"o","new_text":"n"}})", "local_edit_file ws=- 'a' h 'o'>'n'"},
      {R"({"tool":"local_exec","input":{"command":"ls"}})", "local_exec ws=- 'ls' -"},
      {R"({"tool":5,"input":{"command":"ls","timeout_seconds":18446744073709551615}})", "local_exec ws=- 'ls' 18446744073709551615"},
      {R"(["local_exec",[null,"ls",null]])", "local_exec ws=- 'ls' -"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.reads_as) << c.text;
}

// Many rows sit one step from an accepted one: tool 6 follows the last number 5, and workspace
// 4294967296 is one past the 32-bit limit. A null is taken for an absent workspace, yet refused
// for a path or a mode. Arrays are stricter than objects: local_exec needs its third position even
// when that is null, while the object may leave the timeout out.
TEST(AgentCall, RefusesEveryOtherShape) {
  const char* cases[] = {
      R"({"tool":"local_list_files"})",
      R"({"tool":"local_list_files","input":{},"x":1})",
      R"({"tool":"local_list_files","input":{},"input":{}})",
      R"({"tool":"LOCAL_LIST_FILES","input":{}})",
      R"({"tool":6,"input":{}})",
      R"(["local_list_files"])",
      R"(["local_list_files",[],1])",
      R"(["local_list_files",[]])",
      R"(["local_list_files",[null,"a","b"]])",
      R"({"tool":"local_list_files","input":{"path":null}})",
      R"({"tool":"local_read_file","input":{"path":"a","extra":1}})",
      R"({"tool":"local_read_file","input":{}})",
      R"(["local_read_file",[null]])",
      R"(["local_read_file",["a"]])",
      R"({"tool":"local_read_file","input":{"path":"a","workspace":-1}})",
      R"({"tool":"local_read_file","input":{"path":"a","workspace":4294967296}})",
      R"({"tool":"local_read_file","input":{"path":"a","workspace":1.0}})",
      R"({"tool":"local_read_file","input":{"path":"a","path":"a"}})",
      R"({"tool":"local_search_files","input":{"query":"q","mode":"Files"}})",
      R"({"tool":"local_search_files","input":{"query":"q","mode":2}})",
      R"({"tool":"local_search_files","input":{"query":"q","mode":{"files":null,"text":null}}})",
      R"({"tool":"local_search_files","input":{"query":"q","mode":{"files":1}}})",
      R"({"tool":"local_search_files","input":{"query":"q","mode":null}})",
      R"({"tool":"local_search_files","input":{"query":"q"}})",
      R"(["local_write_file",[null,"a","x"]])",
      R"({"tool":"local_edit_file","input":{"path":"a","base_sha256":null,"old_text":"o","new_text":"n"}})",
      R"({"tool":"local_exec","input":{"command":"ls","timeout_seconds":-1}})",
      R"({"tool":"local_exec","input":{"command":"ls","timeout_seconds":1.5}})",
      R"({"tool":"local_exec","input":{"command":null}})",
      R"(["local_exec",[null,"ls"]])",
      R"([])",
      R"(5)",
  };
  for (const char* text : cases) EXPECT_EQ(read(text), std::nullopt) << text;
}

// Keys come out sorted at each level whatever the order of the struct's members, and absent values
// are written as null instead of being dropped. "created" is the last member given for FileWritten
// but the first key in its text.
TEST(AgentResult, WritesKeysInByteOrder) {
  EXPECT_EQ(write_workspace_reply({1, "project", FileWritten{"a", 5, "abc", true}}),
            R"({"folder":"project","result":{"created":true,"path":"a","sha256":"abc","size_bytes":5,"type":"written"},"workspace":1})");

  // Between them the two entries show size and git mark both present and absent.
  FolderListing listing{"src", {{"main.rs", "src/main.rs", "file", false, 12, std::nullopt, false},
                                {"link", "src/link", "other", true, std::nullopt, "M", true}}, true};
  EXPECT_EQ(write_agent_result(listing),
            R"({"entries":[{"git":null,"kind":"file","link":false,"name":"main.rs","path":"src/main.rs","sensitive":false,"size_bytes":12},)"
            R"({"git":"M","kind":"other","link":true,"name":"link","path":"src/link","sensitive":true,"size_bytes":null}],"path":"src","truncated":true,"type":"listing"})");
  EXPECT_EQ(write_agent_result(SearchResult{{{"a", 3, "hit"}, {"b", std::nullopt, std::nullopt}}, false}),
            R"({"hits":[{"line":3,"path":"a","text":"hit"},{"line":null,"path":"b","text":null}],"truncated":false,"type":"search"})");
  EXPECT_EQ(write_agent_result(FileRead{"f", 0, true, std::nullopt, false, "e3"}),
            R"({"binary":true,"content":null,"path":"f","sha256":"e3","size_bytes":0,"truncated":false,"type":"file"})");
  EXPECT_EQ(write_agent_result(ExecResult{-9, "out\n", "", false, true}),
            R"({"exit_code":-9,"stderr":"","stdout":"out\n","timed_out":true,"truncated":false,"type":"exec"})");
  // The byte FF can't occur in UTF-8, so it is written as the replacement character, bytes EF BF
  // BD. The expected text is an ordinary literal because a raw string would keep those escapes as
  // letters.
  EXPECT_EQ(write_agent_result(ExecResult{std::nullopt, "\xff", "", true, false}),
            "{\"exit_code\":null,\"stderr\":\"\",\"stdout\":\"\xEF\xBF\xBD\",\"timed_out\":false,\"truncated\":true,\"type\":\"exec\"}");
}

}  // namespace
}  // namespace quorvel::workspace
