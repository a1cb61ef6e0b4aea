// The page-command dispatcher: the window shell's invoke handler. Every call of one of the 35
// page commands runs as its own task through the same frame: arguments decoded in the command's
// order, the caller guard, the body, the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/args.hpp"
#include "app/commands/guard.hpp"
#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::base::async {
class Runtime;
}

namespace quorvel::app {
struct ShellState;
class ManagedShellState;
}  // namespace quorvel::app

namespace quorvel::app::commands {

// The position of `name` in the page-command list, compared byte for byte; none otherwise.
[[nodiscard]] std::optional<std::size_t> match_page_command(std::string_view name);

// What a body gets besides its arguments.
struct CommandCall {
  const ShellState& shell;
  Caller caller;
  std::string window_label;
  platform::shell::Shell* app = nullptr;
};

// A command's body: the JSON text it resolves the call with, or the error it rejects it with.
// Its arguments belong to the call's task and stay alive until the body has finished.
template <class... A>
using CommandBody = std::function<boost::asio::awaitable<base::Result<std::string>>(CommandCall&, A&...)>;

using base::kNotInThisBuild;

// One body per command; an empty one answers Unavailable "this feature is not available in this build".
struct CommandBodies {
  using Channel = platform::shell::Channel;
  CommandBody<bool> start_dragging;
  CommandBody<> window_frame;
  CommandBody<> list_local_providers;
  CommandBody<std::string> probe_provider;
  CommandBody<std::string> start_provider_login;
  CommandBody<std::string, SecretText> save_byok_key;
  CommandBody<std::string> delete_byok_key;
  CommandBody<std::string, std::optional<std::string>> save_default_model;
  CommandBody<std::string, std::string, OptionalSecretText> add_custom_server;
  CommandBody<std::string, std::string> add_account_profile;
  CommandBody<std::string> remove_added_provider;
  CommandBody<> proxy_setting;
  CommandBody<OptionalSecretText> save_proxy_setting;
  CommandBody<std::string, std::string> show_notification;
  CommandBody<> start_device_pairing;
  CommandBody<> device_status;
  CommandBody<> workspace_open;
  CommandBody<std::uint32_t> workspace_close;
  CommandBody<std::uint32_t, std::string> workspace_list;
  CommandBody<std::uint32_t, std::string> workspace_read;
  CommandBody<std::uint32_t, std::string, workspace::SearchMode> workspace_search;
  CommandBody<std::uint32_t, std::optional<std::string>> workspace_diff;
  CommandBody<std::uint32_t, std::string> workspace_reveal;
  CommandBody<std::uint32_t, workspace::GrantMode, Channel> workspace_agent_grant;
  CommandBody<std::uint32_t> workspace_agent_revoke;
  CommandBody<std::uint16_t, std::uint16_t, Channel> terminal_open;
  CommandBody<std::uint32_t, std::uint16_t, std::uint16_t, Channel> terminal_open_workspace;
  CommandBody<std::uint32_t, std::string, std::uint16_t, std::uint16_t, Channel> terminal_run;
  CommandBody<std::uint32_t, std::string> terminal_write;
  CommandBody<std::uint32_t, std::uint16_t, std::uint16_t> terminal_resize;
  CommandBody<std::uint32_t> terminal_close;
  CommandBody<std::string, Bounds, Channel> browser_open;
  CommandBody<BrowserControl> browser_control;
  CommandBody<Channel> local_browser_start;
  CommandBody<LocalBrowserControl> local_browser_control;
};

// The dispatcher's world: the bodies, the chat hosts the guard admits, the run time the calls
// run on and the managed state, which setup sets before the window "main" exists. A call that
// comes before it is refused with a plain text.
class PageCommands {
 public:
  PageCommands(CommandBodies bodies, std::vector<std::string> chat_hosts, std::shared_ptr<base::async::Runtime> runtime,
               std::shared_ptr<const ManagedShellState> managed);
  ~PageCommands();
  PageCommands(const PageCommands&) = delete;
  PageCommands& operator=(const PageCommands&) = delete;

  struct Impl;

 private:
  friend bool dispatch_page_command(PageCommands& commands, platform::shell::InvokeRequest request);
  std::shared_ptr<Impl> impl_;
};

inline constexpr std::string_view kNotReady = "the application is still starting";

// True when the name is one of the 35 page commands: its handler then runs as a task of its own
// and answers the call. False otherwise, and the shell rejects the call with its own text.
[[nodiscard]] bool dispatch_page_command(PageCommands& commands, platform::shell::InvokeRequest request);

}  // namespace quorvel::app::commands
