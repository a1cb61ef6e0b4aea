/*
 * Turns a page's invoke request into one coroutine task on the run time. The constructor binds
 * each command name to a handler that knows its argument types and keys, and stores it at the
 * name's position in kPageCommands. dispatch_page_command looks up that position, takes the
 * managed state and spawns the handler, whose result resolves or rejects the reply. Bodies, hosts
 * and handlers sit in one shared Impl that each task also holds, so they outlast a PageCommands
 * destroyed while calls are running.
 */
#include "app/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <utility>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"

namespace quorvel::app::commands {
namespace {

namespace shell = platform::shell;
namespace asio = boost::asio;

// Wipes the parsed tree on whichever return decode_args takes, so its early exits need no wipe of
// their own. The tree must outlive the guard: it is declared before it, and destructors run in
// reverse order.
struct WipeOnExit {
  base::JsonNode* tree;
  ~WipeOnExit() { wipe_texts(*tree); }
};

using Handler = std::function<asio::awaitable<void>(const ShellState&, std::span<const std::string>, shell::InvokeRequest)>;

// Reads the arguments one after another in the command's order; the first failure is the
// shell's invalid-args text.
template <class... A, std::size_t... I>
std::expected<std::tuple<A...>, std::string> decode_args(shell::InvokeRequest& request,
                                                         const std::array<std::string_view, sizeof...(A)>& keys,
                                                         std::index_sequence<I...>) {
  // A command without parameters does not read its arguments at all. The split also keeps keys[0]
  // below from being compiled for an empty array.
  if constexpr (sizeof...(A) == 0) {
    return std::tuple<>{};
  } else {
    const std::string_view command = request.command;
    auto parsed = base::parse_json(request.args_json);
    // The page's text may hold a secret: nothing of it stays behind, neither the text nor what
    // was parsed of it, whichever argument fails (a secret after it is never read).
    wipe_text(request.args_json);
    // A text that does not parse points at no key of its own, so the first key is named: for
    // save_byok_key that is providerId.
    if (!parsed) return std::unexpected(shell::invalid_args_text(keys[0], command, base::display(parsed.error())));
    const WipeOnExit wipe_parsed{&*parsed};
    if (parsed->get<base::JsonNode::Object>() == nullptr) {
      return std::unexpected(shell::invalid_args_text(
          keys[0], command, "expected an object, found " + std::string(base::json_kind_name(*parsed))));
    }
    const ArgContext context{&request};
    // Each slot starts empty, so an argument type needs no default value before it is read. An
    // optional argument thus sits in two layers: the outer one says it was handled, the inner one
    // whether it has a value.
    std::tuple<std::optional<A>...> values;
    std::optional<std::string> failure;
    const auto read_one = [&]<class T>(std::optional<T>& out, std::string_view key) {
      // The fold below still visits the remaining keys after a failure; this return keeps them
      // unread and the first failure's text in place.
      if (failure) return;
      base::JsonNode* node = parsed->find(key);
      if (node == nullptr) {
        if constexpr (kOptionalArg<T>) {
          // An absent optional key fills the outer layer with an empty value: workspace_diff
          // without path gets nullopt, and the final dereference still finds something.
          out.emplace();
        } else {
          failure = shell::invalid_args_text(key, command, shell::missing_key_reason(command, key));
        }
        return;
      }
      auto value = ArgReader<T>::read(*node, context);
      if (!value) {
        failure = shell::invalid_args_text(key, command, value.error());
        return;
      }
      out.emplace(std::move(*value));
    };
    (read_one(std::get<I>(values), keys[I]), ...);
    if (failure) return std::unexpected(std::move(*failure));
    // Without a failure every slot has been filled, so each dereference holds.
    return std::tuple<A...>(std::move(*std::get<I>(values))...);
  }
}

// The frame around one call. state, chat_hosts and body only refer to what the spawned task keeps
// alive, while keys and request are copied or moved into this coroutine's own frame.
template <class... A>
asio::awaitable<void> run_command(const ShellState& state, std::span<const std::string> chat_hosts,
                                  std::array<std::string_view, sizeof...(A)> keys, const CommandBody<A...>& body,
                                  shell::InvokeRequest request) {
  const std::shared_ptr<shell::Reply> reply = request.reply;
  Caller caller{request.webview_label, request.webview_url};
  auto args = decode_args<A...>(request, keys, std::index_sequence_for<A...>{});
  if (!args) {
    // Argument failures go out as plain text; refusals by the guard and errors of a body go out as
    // JSON.
    reply->reject_text(std::move(args).error());
    co_return;
  }
  // Takes the place of a flag the state does not have, so the guard gets a reference either way.
  // It is static so that the reference does not depend on this call.
  static const std::atomic<bool> kNeverRequired = false;
  const std::atomic<bool>& update_required = state.update_required ? *state.update_required : kNeverRequired;
  if (auto refused = check_command_caller(caller, update_required, chat_hosts)) {
    reply->reject_json(engine_error_to_json(*refused));
    co_return;
  }
  // The answer for an empty body, set beforehand because calling an empty std::function would
  // throw.
  base::Result<std::string> result =
      std::unexpected(engine_error_from_literal(base::ErrorKind::Unavailable, kNotInThisBuild));
  if (body) {
    CommandCall call{state, std::move(caller), request.window_label, request.shell};
    // The body receives references into args, which lives in this frame and so stays put while the
    // body is suspended.
    result = co_await std::apply([&](auto&... values) { return body(call, values...); }, *args);
  }
  if (result) {
    reply->resolve(std::move(*result));
  } else {
    reply->reject_json(engine_error_to_json(result.error()));
  }
}

// Makes one table entry. The argument types are deduced from the member pointer:
// &B::terminal_resize yields one 32-bit and two 16-bit integers, and so an array of three keys.
// More keys than parameters do not compile.
template <class... A>
std::pair<std::string_view, Handler> command(const CommandBodies& bodies, std::string_view name,
                                             CommandBody<A...> CommandBodies::*member,
                                             std::array<std::string_view, sizeof...(A)> keys) {
  // The handler keeps this address, so the CommandBodies passed in must stay where it is for as
  // long as the handler can run.
  const CommandBody<A...>* body = &(bodies.*member);
  return {name, [body, keys](const ShellState& state, std::span<const std::string> hosts, shell::InvokeRequest request) {
            return run_command<A...>(state, hosts, keys, *body, std::move(request));
          }};
}

using B = CommandBodies;

}  // namespace

// The handlers point into bodies, so an Impl must not be copied or moved once its table is filled.
// handlers is indexed by position in kPageCommands.
struct PageCommands::Impl {
  CommandBodies bodies;
  std::vector<std::string> chat_hosts;
  std::shared_ptr<base::async::Runtime> runtime;
  std::shared_ptr<const ManagedShellState> managed;
  std::array<Handler, kPageCommands.size()> handlers;
};

// The length bounds must follow the list: window_frame has 12 bytes and terminal_open_workspace
// 23, and a listed name outside them would not be found.
std::optional<std::size_t> match_page_command(std::string_view name) {
  // Every command name has 12 to 23 bytes; anything else cannot match.
  if (name.size() < 12 || name.size() > 23) return std::nullopt;
  const auto found = std::ranges::find(kPageCommands, name);
  if (found == kPageCommands.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kPageCommands.begin());
}

PageCommands::PageCommands(CommandBodies bodies, std::vector<std::string> chat_hosts,
                           std::shared_ptr<base::async::Runtime> runtime,
                           std::shared_ptr<const ManagedShellState> managed)
    : impl_(std::make_shared<Impl>()) {
  // This move has to come before the table is built, because the entries take addresses inside
  // impl_->bodies.
  impl_->bodies = std::move(bodies);
  impl_->chat_hosts = std::move(chat_hosts);
  impl_->runtime = std::move(runtime);
  impl_->managed = std::move(managed);
  const B& b = impl_->bodies;
  // The argument keys exactly as the page sends them, in decoding order.
  const std::pair<std::string_view, Handler> table[] = {
      command(b, "start_dragging", &B::start_dragging, {"zoom"}),
      command(b, "window_frame", &B::window_frame, {}),
      command(b, "list_local_providers", &B::list_local_providers, {}),
      command(b, "probe_provider", &B::probe_provider, {"providerId"}),
      command(b, "start_provider_login", &B::start_provider_login, {"providerId"}),
      command(b, "save_byok_key", &B::save_byok_key, {"providerId", "key"}),
      command(b, "delete_byok_key", &B::delete_byok_key, {"providerId"}),
      command(b, "save_default_model", &B::save_default_model, {"providerId", "model"}),
      command(b, "add_custom_server", &B::add_custom_server, {"title", "baseUrl", "key"}),
      command(b, "add_account_profile", &B::add_account_profile, {"providerId", "name"}),
      command(b, "remove_added_provider", &B::remove_added_provider, {"providerId"}),
      command(b, "proxy_setting", &B::proxy_setting, {}),
      command(b, "save_proxy_setting", &B::save_proxy_setting, {"url"}),
      command(b, "show_notification", &B::show_notification, {"title", "body"}),
      command(b, "start_device_pairing", &B::start_device_pairing, {}),
      command(b, "device_status", &B::device_status, {}),
      command(b, "workspace_open", &B::workspace_open, {}),
      command(b, "workspace_close", &B::workspace_close, {"id"}),
      command(b, "workspace_list", &B::workspace_list, {"id", "path"}),
      command(b, "workspace_read", &B::workspace_read, {"id", "path"}),
      command(b, "workspace_search", &B::workspace_search, {"id", "query", "mode"}),
      command(b, "workspace_diff", &B::workspace_diff, {"id", "path"}),
      command(b, "workspace_reveal", &B::workspace_reveal, {"id", "path"}),
      command(b, "workspace_agent_grant", &B::workspace_agent_grant, {"id", "mode", "events"}),
      command(b, "workspace_agent_revoke", &B::workspace_agent_revoke, {"id"}),
      command(b, "terminal_open", &B::terminal_open, {"rows", "cols", "output"}),
      command(b, "terminal_open_workspace", &B::terminal_open_workspace, {"workspace", "rows", "cols", "output"}),
      command(b, "terminal_run", &B::terminal_run, {"of", "command", "rows", "cols", "output"}),
      command(b, "terminal_write", &B::terminal_write, {"id", "data"}),
      command(b, "terminal_resize", &B::terminal_resize, {"id", "rows", "cols"}),
      command(b, "terminal_close", &B::terminal_close, {"id"}),
      command(b, "browser_open", &B::browser_open, {"url", "bounds", "events"}),
      command(b, "browser_control", &B::browser_control, {"control"}),
      command(b, "local_browser_start", &B::local_browser_start, {"events"}),
      command(b, "local_browser_control", &B::local_browser_control, {"control"}),
  };
  static_assert(std::size(table) == kPageCommands.size());
  // Storing by looked-up position lets the table be in another order than kPageCommands. Every
  // name in it must be listed there, since the lookup is dereferenced unchecked.
  for (const auto& [name, handler] : table) impl_->handlers[*match_page_command(name)] = handler;
}

PageCommands::~PageCommands() = default;

bool dispatch_page_command(PageCommands& commands, shell::InvokeRequest request) {
  const auto index = match_page_command(request.command);
  if (!index) return false;
  // Taken once per call: the task works with this state object to its end.
  std::shared_ptr<const ShellState> state = commands.impl_->managed->get();
  if (!state) {
    request.reply->reject_text(std::string(kNotReady));
    // True although the call was refused, because the command is known and its reply has been
    // given.
    return true;
  }
  // The task keeps the dispatcher's tables and the state alive until its reply is out.
  auto task = [](std::shared_ptr<PageCommands::Impl> impl, std::shared_ptr<const ShellState> held, std::size_t at,
                 shell::InvokeRequest call) -> asio::awaitable<void> {
    // impl, held and call are parameters and not captures: a coroutine keeps its parameters in its
    // frame, while captures would go with the lambda when the function returns.
    co_await impl->handlers[at](*held, impl->chat_hosts, std::move(call));
  };
  // Detached: dropping the handle leaves the task running. A run time that is shutting down
  // starts nothing, and the call's reply, released unanswered, rejects it.
  (void)commands.impl_->runtime->spawn(task(commands.impl_, std::move(state), *index, std::move(request)));
  return true;
}

}  // namespace quorvel::app::commands
