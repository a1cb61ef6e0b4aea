#include "app/commands/providers.hpp"

#include <utility>
#include <vector>

#include "app/browser.hpp"
#include "app/setup.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "engine/probe.hpp"
#include "engine/sign_in.hpp"
#include "engine/views.hpp"

namespace quorvel::app::commands {
namespace {

using boost::asio::awaitable;

// g++ 12 takes Asio's coroutine frames (a class operator new and delete pair) for a mismatched
// pair once it inlines an engine coroutine into a body; AddressSanitizer still checks the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

awaitable<base::Result<std::string>> list_local_providers(CommandCall& call) {
  const std::vector<providers::ProviderView> views = co_await providers::list_providers(call.shell.engine);
  std::string out = "[";
  for (const providers::ProviderView& view : views) {
    if (out.size() > 1) out += ',';
    providers::write_provider_view_json(view, out);
  }
  out += ']';
  co_return out;
}

awaitable<base::Result<std::string>> probe_provider(CommandCall& call, std::string& provider_id) {
  QV_CO_TRY(providers::ProviderView view,
            co_await providers::probe_provider_future(call.shell.engine, provider_id));
  std::string out;
  providers::write_provider_view_json(view, out);
  co_return out;
}

awaitable<base::Result<std::string>> start_provider_login(CommandCall& call, std::string& provider_id) {
  providers::SignInContext context{.open_page = {}, .clock = call.shell.relay.environment.clock};
  // A confined program cannot hand its sign-in page to the browser here: the shell opens it.
  if (platform::shell::Shell* app = call.app) {
    context.open_page = [app](std::string url) { (void)open_url_in_system_browser(*app, std::move(url)); };
  }
  QV_CO_TRY(std::optional<std::string> command,
            co_await providers::start_provider_sign_in(call.shell.engine, provider_id, std::move(context)));
  co_return login_start_json(command);
}

#pragma GCC diagnostic pop

}  // namespace

std::string login_start_json(const std::optional<std::string>& command) {
  if (!command) return R"({"mode":"browser"})";
  std::string out = R"({"mode":"terminal_command","command":)";
  base::append_json_string(out, *command);
  out += '}';
  return out;
}

void add_provider_commands(CommandBodies& bodies) {
  bodies.list_local_providers = list_local_providers;
  bodies.probe_provider = probe_provider;
  bodies.start_provider_login = start_provider_login;
}

}  // namespace quorvel::app::commands
