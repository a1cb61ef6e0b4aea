// The probe: one provider examined on demand. An agent program is run for its version and asked
// whether the person is signed in (and as whom); an endpoint is asked for its models and
// balance. Programs run one after another, each in its own scratch folder, and none outlives it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent_run.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "engine/handles.hpp"
#include "engine/views.hpp"

namespace quorvel::providers {

inline constexpr std::chrono::seconds kVersionRunLimit{10};
inline constexpr std::chrono::seconds kClaudeStatusLimit{15};
inline constexpr std::chrono::seconds kCodexAccountLimit{15};
inline constexpr std::chrono::seconds kCodexStatusLimit{10};
inline constexpr std::size_t kAccountTextLimit = 120;

// Trimmed, control characters removed, cut to 120 bytes at a character boundary; nothing when
// empty.
[[nodiscard]] std::optional<std::string> clean_account_text(std::string_view text);

// One usage window: an integer "usedPercent" (clamped to 0..100) is required; "windowDurationMins"
// and "resetsAt" are kept when they fit.
[[nodiscard]] std::optional<ProviderLimit> read_codex_rate_window(const base::JsonValue& window);

struct SignInState {
  bool signed_in = false;
  std::optional<ProviderAccount> account;
  friend bool operator==(const SignInState&, const SignInState&) = default;
};

// What "auth status --json" said: its JSON when it is JSON, its exit status otherwise.
[[nodiscard]] SignInState read_claude_sign_in(const ProviderRunOutput& run);

// What the app server's "account/read" result and, when it answered, "account/rateLimits/read"
// result say.
[[nodiscard]] SignInState read_codex_account(const base::JsonValue& account,
                                             const std::optional<base::JsonValue>& rate_limits);

[[nodiscard]] boost::asio::awaitable<base::Result<SignInState>> probe_claude_sign_in(
    const ProviderHost& host, const ProviderEntry& entry);

// The app server's account answers, or when anything of them fails, the exit status of
// "login status".
[[nodiscard]] boost::asio::awaitable<base::Result<SignInState>> probe_codex_account(
    const ProviderHost& host, const ProviderEntry& entry);

// The provider's view after its live checks; fails only for an unknown id and for the runs
// whose failure the view cannot show.
[[nodiscard]] boost::asio::awaitable<base::Result<ProviderView>> probe_provider_future(
    const EngineHandles& engine, std::string provider_id);

}  // namespace quorvel::providers
