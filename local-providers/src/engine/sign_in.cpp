#include "engine/sign_in.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>
#include <variant>

#include "acp.hpp"
#include "agent_run.hpp"
#include "antigravity.hpp"
#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "engine/catalogue.hpp"
#include "host.hpp"
#include "jsonrpc.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
namespace proc = platform::proc;
using namespace std::chrono_literals;
using base::ErrorKind;
using base::JsonValue;

constexpr std::string_view kAddressStart = "https://";
// Enough of a stream to hold the address a program prints first.
constexpr std::size_t kWatchedOutput = 64 * 1024;
constexpr auto kTailPoll = 100ms;

bool address_char(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && std::strchr("\"<>\\^`{|}", c) == nullptr;
}

// Built outside the coroutines: g++ 12 cannot keep a string literal's array in a coroutine's
// temporaries.
JsonValue authenticate_params(std::string method_id) { return {{"methodId", std::move(method_id)}}; }
std::vector<std::string> login_args() { return {"login"}; }

// Waits until cancelled.
asio::awaitable<void> park() {
  for (;;) co_await base::async::sleep_for(24h);
}

// g++ 12 takes Asio's coroutine frames (a class operator new and delete pair) for a mismatched
// pair once it inlines one coroutine into another; AddressSanitizer still checks the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Reads standard output to its end (so the program never blocks on it), offering what came.
asio::awaitable<void> watch_stdout(base::UniqueFd pipe, SignInPage& page) {
  if (pipe.valid()) {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
    std::string seen;
    std::array<char, 4096> piece{};
    for (;;) {
      auto [error, n] =
          co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      if (seen.size() >= kWatchedOutput || page.opened()) continue;
      seen.append(piece.data(), std::min(n, kWatchedOutput - seen.size()));
      page.offer(seen);
    }
  }
  co_await park();
}

// The standard error's tail is read by its own reader; it is looked at until an address is seen.
asio::awaitable<void> watch_stderr(std::shared_ptr<StderrTail> tail, SignInPage& page) {
  while (!page.opened()) {
    page.offer(tail->copy());
    co_await base::async::sleep_for(kTailPoll);
  }
  co_await park();
}

asio::awaitable<proc::ProcResult<proc::ExitStatus>> wait_exit_watching(ProviderProcess& process,
                                                                       SignInPage& page) {
  auto won = co_await base::async::race(wait_provider_exit(process.child),
                                        base::async::race(watch_stdout(std::move(process.stdout_pipe), page),
                                                          watch_stderr(process.stderr_tail, page)));
  if (won.index() == 0) co_return std::get<0>(std::move(won));
  co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));  // the watchers never end
}

asio::awaitable<void> wait_codex_sign_in(AgentRun run, SignInContext context) {
  SignInPage page(std::move(context.open_page));
  const auto deadline = context.clock->now() + kSignInLimit;
  auto ended =
      co_await base::async::race(wait_exit_watching(run.process, page), context.clock->sleep_until(deadline));
  if (ended.index() == 0) {
    const auto& status = std::get<0>(ended);
    // Ended in time: what it left running goes. Past the limit, the release ends the whole group.
    if (status) kill_process_tree(run.process.guard, false);
  }
}

asio::awaitable<void> authenticate_watching(JsonRpcSession& session, AcpPeerHandler& handler,
                                            std::string method_id, ProviderProcess& process,
                                            SignInPage& page) {
  (void)co_await base::async::race(
      jsonrpc_request(session, "authenticate", authenticate_params(std::move(method_id)), handler),
      watch_stderr(process.stderr_tail, page));
}

asio::awaitable<void> run_antigravity_authenticate(AgentRun run, JsonRpcSession session,
                                                   std::unique_ptr<AcpPeerHandler> handler,
                                                   std::string method_id, SignInContext context) {
  SignInPage page(std::move(context.open_page));
  const auto deadline = context.clock->now() + kSignInLimit;
  // The answer, an error answer, a broken exchange, a request of the agent or the limit: the
  // outcome is not reported, and everything goes once the task ends.
  (void)co_await base::async::race(
      authenticate_watching(session, *handler, std::move(method_id), run.process, page),
      context.clock->sleep_until(deadline));
}

asio::awaitable<base::Result<AcpStart>> initialize_within(relay::RelayClock& clock, ProviderProcess& process,
                                                          const ProviderHost& host, AcpPeerHandler& handler) {
  auto won = co_await base::async::race(acp_initialize(process, host, handler),
                                        clock.sleep_until(clock.now() + kSignInInitializeLimit));
  if (won.index() == 1) co_return base::fail(ErrorKind::Unavailable, "the provider did not answer in time");
  co_return std::get<0>(std::move(won));
}

}  // namespace

asio::awaitable<base::Result<void>> start_codex_sign_in(const ProviderHost& host, const ProviderEntry& entry,
                                                        SignInContext context) {
  QV_CO_TRY(AgentRun run, start_agent_run(host, entry, login_args()));
  asio::co_spawn(co_await asio::this_coro::executor, wait_codex_sign_in(std::move(run), std::move(context)),
                 asio::detached);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> start_antigravity_sign_in(const ProviderHost& host,
                                                              const ProviderEntry& entry,
                                                              SignInContext context) {
  QV_CO_TRY(AgentRun run, start_agent_run_with(host, [&](const std::string& scratch) {
              return prepare_antigravity_launch(host, entry, scratch);
            }));
  auto handler = std::make_unique<AcpPeerHandler>(nullptr);
  // On a failure the agent's tree is killed and its folder removed as `run` goes.
  QV_CO_TRY(AcpStart start, co_await initialize_within(*context.clock, run.process, host, *handler));
  QV_CO_TRY_VOID(check_antigravity_version(start.initialize_result));
  std::optional<std::string> method = pick_acp_auth_method(start.initialize_result);
  if (!method) co_return base::fail(ErrorKind::Unavailable, "Antigravity offers no browser sign-in");
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_antigravity_authenticate(std::move(run), std::move(start.session), std::move(handler),
                                              std::move(*method), std::move(context)),
                 asio::detached);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::optional<std::string>>> start_provider_sign_in(const EngineHandles& engine,
                                                                                 std::string provider_id,
                                                                                 SignInContext context) {
  const std::shared_ptr<const ProviderHost> host = engine.host;
  QV_CO_TRY(ProviderEntry entry, find_provider(*host, provider_id));
  if (entry.login_command) co_return sign_in_command(entry);
  if (std::holds_alternative<driver::Codex>(entry.driver)) {
    QV_CO_TRY_VOID(co_await start_codex_sign_in(*host, entry, std::move(context)));
    co_return std::optional<std::string>();
  }
  if (std::holds_alternative<driver::Antigravity>(entry.driver)) {
    QV_CO_TRY_VOID(co_await start_antigravity_sign_in(*host, entry, std::move(context)));
    co_return std::optional<std::string>();
  }
  co_return base::fail(ErrorKind::InvalidRequest, "this provider signs in with its own app or an API key");
}

#pragma GCC diagnostic pop

std::optional<std::string> find_sign_in_address(std::string_view text) {
  const std::size_t start = text.find(kAddressStart);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start + kAddressStart.size();
  while (end < text.size() && address_char(text[end])) ++end;
  // Still being written, or no host at all.
  if (end == text.size() || end == start + kAddressStart.size()) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

void SignInPage::offer(std::string_view text) {
  std::optional<std::string> address;
  {
    const std::lock_guard lock(mutex_);
    if (opened_) return;
    address = find_sign_in_address(text);
    if (!address) return;
    opened_ = true;
  }
  if (open_) open_(std::move(*address));
}

bool SignInPage::opened() const {
  const std::lock_guard lock(mutex_);
  return opened_;
}

std::string sign_in_command(const ProviderEntry& entry) {
  const std::string& command = entry.login_command.value();
  if (!entry.home_variable || !entry.home_override) return command;
  std::string line = *entry.home_variable + "='";
  for (const char c : base::decode_utf8_lossy(*entry.home_override)) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "' ";
  line += command;
  return line;
}

std::optional<std::string> pick_acp_auth_method(const JsonValue& initialize_result) {
  const JsonValue* methods = base::json_find(initialize_result, {"authMethods"});
  if (methods == nullptr || !methods->is_array()) return std::nullopt;
  std::optional<std::string> first_oauth;
  for (const JsonValue& method : *methods) {
    const std::string* id = base::json_find_text(method, {"id"});
    if (id == nullptr) continue;
    if (*id == kPreferredAuthMethod) return *id;
    if (!first_oauth && id->find("oauth") != std::string::npos) first_oauth = *id;
  }
  return first_oauth;
}

}  // namespace quorvel::providers
