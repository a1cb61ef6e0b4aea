/*
 * Examines one provider and turns the findings into a view. An endpoint is asked for its models
 * and, if that went well, its balance. A program goes through binary lookup, version run, minimum
 * check and sign-in question, and a missing or outdated one ends the path early with its own
 * health. The asking coroutines do the I/O and hand raw output or JSON to plain reading functions,
 * which produce a SignInState and can be tested without a process. Steps are awaited one after
 * another, and their order matters because later ones rely on earlier answers.
 */
#include "engine/probe.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "codex.hpp"
#include "host.hpp"
#include "jsonrpc.hpp"
#include "openai_compat.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

// Tests code points, not bytes: U+0085 is a control, but a byte 85 inside a longer UTF-8 sequence
// is not. Callers must decode first.
bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A missing path, a value that is not text and a text that cleans to nothing all come back as
// nullopt, so callers can chain fallbacks on one test.
std::optional<std::string> account_text(const JsonValue& value,
                                        std::initializer_list<std::string_view> path) {
  const std::string* text = base::json_find_text(value, path);
  if (text == nullptr) return std::nullopt;
  return clean_account_text(*text);
}

// Built outside the coroutines: g++ 12 cannot keep a string literal's array in a coroutine's
// temporaries.
JsonValue account_read_params() { return {{"refreshToken", false}}; }
std::vector<std::string> version_args() { return {"--version"}; }
std::vector<std::string> claude_status_args() { return {"auth", "status", "--json"}; }
std::vector<std::string> codex_status_args() { return {"login", "status"}; }

struct CodexAnswers {
  JsonValue account;
  std::optional<JsonValue> rate_limits;  // none when the program answered with an error
};

// g++ 12 takes Asio's coroutine frames (a class operator new and delete pair) for a mismatched
// pair once it inlines one coroutine into another; AddressSanitizer still checks the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<base::Result<CodexAnswers>> codex_account_exchange(ProviderProcess& process,
                                                                   const ProviderHost& host) {
  // The pipes move into the session while the process itself stays with the caller, which has to
  // keep it alive until the exchange is done.
  QV_CO_TRY(ChildStdio stdio, take_child_stdio(process, "Codex"));
  JsonRpcSession session = new_jsonrpc_session(co_await asio::this_coro::executor, std::move(stdio));
  NoopPeerHandler handler;
  // The handshake comes first: initialize must be answered before initialized is sent, and the
  // account is asked for after both. rpc_result makes an error answer end the exchange here.
  QV_CO_TRY_VOID(
      rpc_result(co_await jsonrpc_request(session, "initialize", codex_initialize_params(host), handler)));
  QV_CO_TRY_VOID(co_await jsonrpc_notify(session, "initialized", JsonValue::object()));
  QV_CO_TRY(JsonValue account,
            rpc_result(co_await jsonrpc_request(session, "account/read", account_read_params(), handler)));
  // Not passed through rpc_result: a failed exchange still returns, but an error answer merely
  // leaves rate_limits empty, so the account already read is kept.
  QV_CO_TRY(RpcReply limits,
            co_await jsonrpc_request(session, "account/rateLimits/read", JsonValue::object(), handler));
  std::optional<JsonValue> rate_limits;
  if (limits) rate_limits = std::move(*limits);
  co_return CodexAnswers{.account = std::move(account), .rate_limits = std::move(rate_limits)};
}

// The app server's part of the Codex step; its process tree and folder are gone on return.
asio::awaitable<base::Result<SignInState>> codex_app_server_account(const ProviderHost& host,
                                                                    const ProviderEntry& entry) {
  // Held in this frame because the exchange below refers to run.process. Start-up is awaited
  // before the deadline is set, so it does not use up kCodexAccountLimit.
  QV_CO_TRY(AgentRun run, co_await start_codex_app_server(host, entry));
  const auto deadline = base::async::Clock::now() + kCodexAccountLimit;
  auto answers = co_await base::async::with_deadline(deadline, codex_account_exchange(run.process, host));
  // The outer layer is empty when the deadline passed; the inner one carries the exchange's own
  // error and is unwrapped next.
  if (!answers) co_return base::fail(ErrorKind::Protocol, "Codex did not report its account in time");
  QV_CO_TRY(CodexAnswers got, std::move(*answers));
  co_return read_codex_account(got.account, got.rate_limits);
}

}  // namespace

asio::awaitable<base::Result<SignInState>> probe_claude_sign_in(const ProviderHost& host,
                                                                const ProviderEntry& entry) {
  // A run that cannot be completed returns its error here. A completed run with a bad exit status
  // goes on, since its output may still hold the answer.
  QV_CO_TRY(ProviderRunOutput run,
            co_await run_with_deadline(host, entry, claude_status_args(), kClaudeStatusLimit));
  co_return read_claude_sign_in(run);
}

asio::awaitable<base::Result<SignInState>> probe_codex_account(const ProviderHost& host,
                                                               const ProviderEntry& entry) {
  // Whatever failed in the app server's part is dropped: the status run decides instead.
  if (auto read = co_await codex_app_server_account(host, entry)) co_return read;
  // Here a failure does reach the caller, as nothing is left to fall back on. A run that ends with
  // a failing status is an answer: not signed in, no account.
  QV_CO_TRY(ProviderRunOutput status,
            co_await run_with_deadline(host, entry, codex_status_args(), kCodexStatusLimit));
  co_return SignInState{.signed_in = status.success, .account = std::nullopt};
}

asio::awaitable<base::Result<ProviderView>> probe_provider_future(const EngineHandles& engine,
                                                                  std::string provider_id) {
  // The coroutine's own share keeps the host alive across the suspensions below.
  const std::shared_ptr<const ProviderHost> host = engine.host;
  QV_CO_TRY(ProviderEntry entry, find_provider(*host, provider_id));

  if (std::holds_alternative<driver::OpenAiCompatible>(entry.driver)) {
    EndpointModels checked = co_await list_endpoint_models(engine, entry, true);
    std::optional<ProviderAccount> account;
    // An endpoint that is not Ready is not asked for its balance. A balance that cannot be read
    // leaves the account empty and does not change the health.
    if (entry.balance_path && std::holds_alternative<health::Ready>(checked.health)) {
      if (auto balance = co_await read_endpoint_balance(engine, entry, *entry.balance_path)) {
        account.emplace();
        account->balance = std::move(*balance);
      }
    }
    co_return build_provider_view(engine, entry, std::move(checked.health), std::move(checked.ids),
                                  std::move(account));
  }

  if (!resolve_provider_binary(*host, entry)) {
    co_return build_provider_view(engine, entry, health::NotInstalled{}, entry.models, std::nullopt);
  }
  QV_CO_TRY(ProviderRunOutput version_run,
            co_await run_with_deadline(*host, entry, version_args(), kVersionRunLimit));
  // Only the output is read; the run's exit status is ignored. With no version found the minimum
  // check is skipped, so the provider can still be ready, without a version.
  const std::optional<CliVersion> version = parse_cli_version(version_run.output);
  if (version && entry.minimum_version && *version < *entry.minimum_version) {
    co_return build_provider_view(
        engine, entry, health::Outdated{format_version(*version), format_version(*entry.minimum_version)},
        entry.models, std::nullopt);
  }

  // Drivers other than Claude and Codex have no sign-in question, so they keep this value and
  // count as signed in.
  SignInState state{.signed_in = true, .account = std::nullopt};
  if (std::holds_alternative<driver::Claude>(entry.driver)) {
    QV_CO_TRY(state, co_await probe_claude_sign_in(*host, entry));
  } else if (std::holds_alternative<driver::Codex>(entry.driver)) {
    QV_CO_TRY(state, co_await probe_codex_account(*host, entry));
  }
  ProviderHealth health = health::NeedsSignIn{};
  if (state.signed_in) {
    health = health::Ready{version ? std::optional(format_version(*version)) : std::nullopt};
  }
  co_return build_provider_view(engine, entry, std::move(health), entry.models, std::move(state.account));
}

#pragma GCC diagnostic pop

std::optional<std::string> clean_account_text(std::string_view text) {
  // Trimming precedes the removal of controls, so a blank behind a leading control survives. Lossy
  // decoding gives the loop below valid UTF-8 to walk.
  const std::string trimmed = base::decode_utf8_lossy(base::trim_unicode_whitespace(text));
  std::string kept;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t start = i;
    // next_code_point moves i past the character, so start to i spans its bytes and a kept
    // character is copied whole.
    if (!is_control(base::next_code_point(trimmed, i))) kept.append(trimmed, start, i - start);
  }
  if (kept.empty()) return std::nullopt;
  // The limit counts bytes: 118 letters and a two-byte "é" make exactly 120 and stay, while
  // anything after them goes.
  return base::cut_at_char_boundary(std::move(kept), kAccountTextLimit);
}

std::optional<ProviderLimit> read_codex_rate_window(const JsonValue& window) {
  const JsonValue* used = base::json_find(window, {"usedPercent"});
  // A fraction such as 12.5 or a text such as "12" drops the whole window instead of being rounded
  // or converted.
  if (used == nullptr || !used->is_number_integer()) return std::nullopt;
  ProviderLimit limit;
  if (used->is_number_unsigned()) {
    // Clamped while still 64 bits wide: narrowing 300 first would give 44 instead of 100. Negative
    // numbers take the signed branch and become 0.
    limit.used_percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(used->get<std::uint64_t>(), 100));
  } else {
    limit.used_percent =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(used->get<std::int64_t>(), 0, 100));
  }
  // A negative integer is never unsigned; a positive one always is.
  const JsonValue* minutes = base::json_find(window, {"windowDurationMins"});
  // 4294967295 is kept, 4294967296 leaves the field empty where a plain cast would wrap to 0. The
  // window itself survives either way.
  if (minutes != nullptr && minutes->is_number_unsigned() &&
      minutes->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    limit.window_minutes = static_cast<std::uint32_t>(minutes->get<std::uint64_t>());
  }
  const JsonValue* resets = base::json_find(window, {"resetsAt"});
  if (resets != nullptr && resets->is_number_integer()) {
    // Negative times are taken as they are; positive ones are compared as unsigned before the
    // cast, so a value past the int64 maximum leaves the field empty.
    if (!resets->is_number_unsigned()) {
      limit.resets_at = resets->get<std::int64_t>();
    } else if (resets->get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      limit.resets_at = static_cast<std::int64_t>(resets->get<std::uint64_t>());
    }
  }
  return limit;
}

SignInState read_claude_sign_in(const ProviderRunOutput& run) {
  const auto answer = base::parse_json_value(base::trim_unicode_whitespace(run.output));
  // The exit status counts just here, for output that is not JSON. Below, the JSON decides even
  // against it.
  if (!answer) return SignInState{run.success, std::nullopt};
  const JsonValue* logged_in = base::json_find(*answer, {"loggedIn"});
  // Only the boolean true signs in; a missing field or the text "true" does not.
  if (logged_in == nullptr || !logged_in->is_boolean() || !logged_in->get<bool>()) return SignInState{};
  ProviderAccount account;
  account.email = account_text(*answer, {"email"});
  account.organization = account_text(*answer, {"orgName"});
  account.plan = account_text(*answer, {"planTier"});
  // Also reached when planTier is present but cleans to nothing.
  if (!account.plan) account.plan = account_text(*answer, {"subscriptionType"});
  if (!account.email && !account.organization && !account.plan) return SignInState{true, std::nullopt};
  return SignInState{true, std::move(account)};
}

SignInState read_codex_account(const JsonValue& account, const std::optional<JsonValue>& rate_limits) {
  const JsonValue* found = base::json_find(account, {"account"});
  // Without an account object, the person counts as signed in only if requiresOpenaiAuth is
  // explicitly false. True, missing or not a boolean means signed out, and the rate limits are not
  // looked at.
  if (found == nullptr || !found->is_object()) {
    const JsonValue* needs_auth = base::json_find(account, {"requiresOpenaiAuth"});
    return SignInState{needs_auth != nullptr && needs_auth->is_boolean() && !needs_auth->get<bool>(),
                       std::nullopt};
  }
  ProviderAccount read;
  read.email = account_text(*found, {"email"});
  read.organization = account_text(*found, {"workspaceName"});
  read.plan = account_text(*found, {"planType"});
  if (rate_limits) {
    // The account's own plan wins; the one beside the limits fills a gap.
    if (!read.plan) read.plan = account_text(*rate_limits, {"rateLimits", "planType"});
    // Fixes the order of the limits in the view. A window that is absent or unreadable is skipped
    // without affecting the other.
    for (const std::string_view window : {"primary", "secondary"}) {
      const JsonValue* value = base::json_find(*rate_limits, {"rateLimits", window});
      if (value == nullptr) continue;
      if (auto limit = read_codex_rate_window(*value)) read.limits.push_back(*limit);
    }
  }
  // An account object with no usable fields is still returned as an empty account, unlike the
  // Claude reading, which drops it.
  return SignInState{true, std::move(read)};
}

}  // namespace quorvel::providers
