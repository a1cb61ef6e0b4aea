/*
 * Runs one chat turn on the Codex program and turns its JSON-RPC messages into streamed text and a
 * final outcome. run_codex_turn first runs the program to list its MCP servers, builds arguments
 * that switch the enabled ones off, starts the app server with them and hands the process to
 * run_codex_protocol. That exchange sends initialize, initialized, thread/start and turn/start in
 * this order, then pumps messages until the handler holds an outcome. One CodexPeerHandler is
 * passed to each request and to the pump, so what it records during one step is there for the
 * next.
 */
#include "codex.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "host.hpp"
#include "process.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

constexpr std::array<std::string_view, 5> kFeatureSwitches = {
    "features.connectors=false", "features.plugins=false", "features.apps=false",
    "features.hooks=false",      "features.codex_hooks=false",
};
// Item types that may start without failing the turn. The list names what is allowed, so an item
// type not listed here is refused until it is added.
constexpr std::array<std::string_view, 5> kAllowedItems = {"userMessage", "agentMessage", "reasoning", "plan",
                                                           "contextCompaction"};
constexpr std::string_view kNotListed = "Codex MCP servers could not be listed, so nothing ran";
constexpr std::size_t kMaxServerName = 128;

struct McpServer {
  std::string name;
  bool enabled = false;

  // Unknown keys are skipped so that other details in the listing do not make it unreadable.
  static constexpr auto json_record() {
    return base::json_record(base::field("name", &McpServer::name), base::field("enabled", &McpServer::enabled))
        .skipping_unknown_keys();
  }
};

// Built outside the coroutines: g++ 12 cannot keep a braced list's array in a coroutine frame.
JsonValue thread_params(std::string cwd, const std::optional<std::string>& model) {
  JsonValue params = {{"approvalPolicy", "untrusted"},
                      {"cwd", std::move(cwd)},
                      {"developerInstructions", kCodexInstructions},
                      {"ephemeral", true},
                      {"sandbox", "read-only"}};
  // Without a model the key is left out altogether instead of being sent as null.
  if (model) params["model"] = *model;
  return params;
}

base::Result<std::string> thread_id_of(const JsonValue& thread) {
  const std::string* id = base::json_find_text(thread, {"thread", "id"});
  if (id == nullptr) return base::fail(ErrorKind::Protocol, "Codex returned no thread");
  return *id;
}

JsonValue turn_params(std::string prompt, std::string thread_id) {
  // The input is an array holding a single text item: prompt "Hi" on thread "t1" gives
  // {"input":[{"text":"Hi","type":"text"}],"threadId":"t1"}.
  return {{"input", JsonValue::array({JsonValue{{"text", std::move(prompt)}, {"type", "text"}}})},
          {"threadId", std::move(thread_id)}};
}

}  // namespace

JsonValue codex_initialize_params(const ProviderHost& host) { return {{"clientInfo", host_client_info(host)}}; }

std::vector<std::string> codex_mcp_list_args() {
  std::vector<std::string> args;
  for (const std::string_view feature : kFeatureSwitches) {
    args.emplace_back("--config");
    args.emplace_back(feature);
  }
  args.insert(args.end(), {"mcp", "list", "--json"});
  return args;
}

base::Result<std::vector<std::string>> read_codex_mcp_servers(std::string_view output) {
  auto servers = base::read_json<std::vector<McpServer>>(base::trim_unicode_whitespace(output));
  // An unreadable listing must fail and not count as empty: with no names, the app server would
  // start without switching any server off.
  if (!servers) return base::fail(ErrorKind::Sandbox, kNotListed);
  std::vector<std::string> names;
  for (McpServer& server : *servers) {
    // Skipped ahead of the name check, so an odd name on a disabled server does not stop the turn.
    if (!server.enabled) continue;
    // One bad name fails the whole listing, because leaving it out would let that server stay
    // enabled. The length is in bytes: 128 passes, 129 does not.
    if (server.name.empty() || server.name.size() > kMaxServerName || base::has_control_character(server.name))
      return base::fail(ErrorKind::Sandbox, "a Codex MCP server name cannot be switched off safely, so nothing ran");
    names.push_back(std::move(server.name));
  }
  return names;
}

base::Result<std::string> quote_mcp_server_entry(std::string_view name) {
  // Written into a settings value, a name that is not UTF-8 could not mean the same server.
  if (!base::is_valid_utf8(name)) return base::fail(ErrorKind::Sandbox, "bad name");
  // Quoting keeps dots and equals signs inside the key: a.b becomes "a.b"={enabled=false}.
  std::string entry;
  base::append_json_string(entry, name);
  entry += "={enabled=false}";
  return entry;
}

// For the names docs and a.b the result is app-server, then --config with
// mcp_servers={"docs"={enabled=false},"a.b"={enabled=false}}, the five feature pairs, and last
// --config with mcp_servers.docs.enabled=false. The first name that cannot be quoted fails the
// whole call.
base::Result<std::vector<std::string>> codex_app_server_args(std::span<const std::string> names) {
  std::vector<std::string> args = {"app-server"};
  if (!names.empty()) {
    std::string table = "mcp_servers={";
    for (std::size_t i = 0; i < names.size(); ++i) {
      QV_TRY(std::string entry, quote_mcp_server_entry(names[i]));
      if (i > 0) table += ',';
      table += entry;
    }
    table += '}';
    args.emplace_back("--config");
    args.push_back(std::move(table));
  }
  for (const std::string_view feature : kFeatureSwitches) {
    args.emplace_back("--config");
    args.emplace_back(feature);
  }
  // A dotted key cannot hold a dot or an equals sign; the inline table covers those names.
  for (const std::string& name : names) {
    if (name.find_first_of(".=") != std::string::npos) continue;
    args.emplace_back("--config");
    args.push_back("mcp_servers." + name + ".enabled=false");
  }
  return args;
}

base::EngineError codex_failure_text(const JsonValue& value) {
  const std::string* text = base::json_find_text(value, {"message"});
  const std::string message = text != nullptr ? *text : std::string("Codex failed");
  // The classifier sees the message and the whole value as JSON, so other fields can decide the
  // kind too, while the error returned carries the message alone.
  const ErrorKind kind = base::classify_provider_error(message + " " + base::write_json_value(value), std::nullopt);
  return base::engine_error_new(kind, message);
}

// Whichever reply goes out, a ToolDenied failure is recorded first, and a later request overwrites
// it. Approval requests get an ordinary result that declines; other methods get an RPC error.
RpcReply CodexPeerHandler::on_request(std::string_view method, const JsonValue& /*params*/) {
  failure_ = base::engine_error_new(ErrorKind::ToolDenied, "Codex asked for " + std::string(method));
  if (method.ends_with("/requestApproval") || method == "execCommandApproval" || method == "applyPatchApproval")
    return JsonValue{{"decision", "decline"}};
  return std::unexpected(refuse_peer_request(method));
}

// Failures leave here in two ways: a denied item is returned as an error at once, while a turn's
// end or a reported error is stored in outcome_ for take_outcome. Methods not handled here are
// ignored.
base::Result<void> CodexPeerHandler::on_notification(std::string_view method, const JsonValue& params) {
  if (method == "error") {
    const JsonValue* retry = base::json_find(params, {"willRetry"});
    // Only an explicit true means the turn goes on; a missing or different value makes the error
    // final.
    if (retry != nullptr && *retry == true) return {};
    const JsonValue* error = base::json_find(params, {"error"});
    outcome_ = std::unexpected(codex_failure_text(error != nullptr ? *error : JsonValue(nullptr)));
  } else if (method == "item/started") {
    const std::string* type = base::json_find_text(params, {"item", "type"});
    // A missing type becomes an empty string, which is not in the list, so the item is refused.
    const std::string item = type != nullptr ? *type : std::string();
    if (std::ranges::find(kAllowedItems, item) == kAllowedItems.end())
      return base::fail(ErrorKind::ToolDenied, "Codex started a " + item + " item");
  } else if (method == "turn/completed") {
    if (outcome_) return {};  // an earlier end or error stands
    const std::string* status = base::json_find_text(params, {"turn", "status"});
    if (status != nullptr && *status == "completed") {
      outcome_ = std::string("end_turn");
    } else if (status != nullptr && *status == "interrupted") {
      outcome_ = std::string("interrupted");
    } else {
      // Any other status, or none, counts as a failure; without an error value the text falls back
      // to "Codex failed".
      const JsonValue* error = base::json_find(params, {"turn", "error"});
      outcome_ = std::unexpected(codex_failure_text(error != nullptr ? *error : JsonValue(nullptr)));
    }
  } else if (method == "item/agentMessage/delta") {
    if (const std::string* delta = base::json_find_text(params, {"delta"}); delta != nullptr && !delta->empty()) sink_(*delta);
  }
  return {};
}

std::optional<base::EngineError> CodexPeerHandler::take_failure() { return std::exchange(failure_, std::nullopt); }

std::optional<base::Result<std::string>> CodexPeerHandler::take_outcome() {
  // Exchanging with nullopt empties the field; a plain move would leave it engaged with a
  // moved-from value, and a second call would return that.
  return std::exchange(outcome_, std::nullopt);
}

// g++ 12 takes Asio's coroutine frames (a class operator new and delete pair) for a mismatched
// pair once it inlines the app server's start into the turn; AddressSanitizer still checks the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<base::Result<AgentRun>> start_codex_app_server(const ProviderHost& host, const ProviderEntry& entry) {
  // The listing's process and folder are gone before the app server starts.
  QV_CO_TRY(ProviderRunOutput listing, co_await run_with_deadline(host, entry, codex_mcp_list_args(),
                                                                  kCodexListingLimit));
  // The run itself may succeed while the program reports failure; its output is then not read as a
  // listing.
  if (!listing.success) co_return base::fail(ErrorKind::Sandbox, kNotListed);
  QV_CO_TRY(std::vector<std::string> names, read_codex_mcp_servers(listing.output));
  QV_CO_TRY(std::vector<std::string> args, codex_app_server_args(names));
  co_return start_agent_run(host, entry, std::move(args));
}

asio::awaitable<base::Result<std::string>> run_codex_turn(const ProviderHost& host, const ProviderEntry& entry,
                                                          std::span<const ChatMessage> messages,
                                                          const std::optional<std::string>& model,
                                                          const DeltaFn& delta) {
  QV_CO_TRY(AgentRun run, co_await start_codex_app_server(host, entry));
  // Kept as a result instead of returned early, so that acp_finish_process also runs when the
  // exchange failed.
  base::Result<std::string> outcome =
      co_await run_codex_protocol(run.process, host, base::decode_utf8_lossy(run.scratch.path().string()),
                                  transcript_prompt(messages), model, delta);
  co_return co_await acp_finish_process(std::move(outcome), run.process);
}

asio::awaitable<base::Result<std::string>> run_codex_protocol(ProviderProcess& process, const ProviderHost& host,
                                                              std::string cwd, std::string prompt,
                                                              const std::optional<std::string>& model,
                                                              const DeltaFn& delta) {
  QV_CO_TRY(ChildStdio stdio, take_child_stdio(process, "Codex"));
  // Dropped on return, which closes both streams before the outcome is settled.
  JsonRpcSession session = new_jsonrpc_session(co_await asio::this_coro::executor, std::move(stdio));
  // The handler holds a reference to delta, so the caller's function must outlive this coroutine.
  CodexPeerHandler handler(delta);

  QV_CO_TRY_VOID(rpc_result(co_await jsonrpc_request(session, "initialize", codex_initialize_params(host), handler)));
  QV_CO_TRY_VOID(co_await jsonrpc_notify(session, "initialized", JsonValue::object()));
  QV_CO_TRY(JsonValue thread, rpc_result(co_await jsonrpc_request(session, "thread/start",
                                                                thread_params(std::move(cwd), model), handler)));
  QV_CO_TRY(std::string thread_id, thread_id_of(thread));
  QV_CO_TRY_VOID(rpc_result(co_await jsonrpc_request(session, "turn/start",
                                                   turn_params(std::move(prompt), std::move(thread_id)), handler)));
  for (;;) {
    // Checked before each pump, since the outcome may already have been recorded while the reply
    // to turn/start was awaited; pumping first could wait for a message that never comes.
    if (auto outcome = handler.take_outcome()) co_return std::move(*outcome);
    QV_CO_TRY_VOID(co_await jsonrpc_pump(session, handler));
  }
}

#pragma GCC diagnostic pop

}  // namespace quorvel::providers
