// Signing in to a local provider: a command line the person runs in a terminal, or the
// provider's own browser sign-in started confined and left to a background task that waits for
// it. A confined program cannot hand a page to the person's browser here, so the https address it
// prints is opened for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_value.hpp"
#include "engine/handles.hpp"
#include "relay/clock.hpp"

namespace quorvel::providers {

struct ProviderEntry;

inline constexpr std::chrono::seconds kSignInLimit{600};
// How long the agent may take to answer "initialize" before its sign-in starts.
inline constexpr std::chrono::seconds kSignInInitializeLimit{60};
inline constexpr std::string_view kPreferredAuthMethod = "oauth-personal";

// What the background tasks need besides the program: where a sign-in page goes (the window
// shell's URL opener in the application; may be empty) and the clock of their time limit.
struct SignInContext {
  std::function<void(std::string url)> open_page;
  std::shared_ptr<relay::RelayClock> clock;
};

// The first https address in a program's output, opened once. Output arrives in pieces from
// several readers; an address counts once a character that cannot belong to it follows.
class SignInPage {
 public:
  explicit SignInPage(std::function<void(std::string url)> open) : open_(std::move(open)) {}
  // Looks for the address in `text` (the output so far of one stream).
  void offer(std::string_view text);
  [[nodiscard]] bool opened() const;

 private:
  mutable std::mutex mutex_;
  bool opened_ = false;
  std::function<void(std::string url)> open_;
};

// The whole address that starts the first "https://" of `text` and is followed by a character no
// address holds; none otherwise.
[[nodiscard]] std::optional<std::string> find_sign_in_address(std::string_view text);

// The entry's login command, behind its home variable set to the profile's folder (quoted for a
// shell) when it is an account profile.
[[nodiscard]] std::string sign_in_command(const ProviderEntry& entry);

// "oauth-personal" when offered, else the first method id that holds "oauth".
[[nodiscard]] std::optional<std::string> pick_acp_auth_method(const base::JsonValue& initialize_result);

// The command to run in a terminal, or none when the sign-in goes on in the browser with its
// background task started.
[[nodiscard]] boost::asio::awaitable<base::Result<std::optional<std::string>>> start_provider_sign_in(
    const EngineHandles& engine, std::string provider_id, SignInContext context);

[[nodiscard]] boost::asio::awaitable<base::Result<void>> start_codex_sign_in(const ProviderHost& host,
                                                                             const ProviderEntry& entry,
                                                                             SignInContext context);
[[nodiscard]] boost::asio::awaitable<base::Result<void>> start_antigravity_sign_in(const ProviderHost& host,
                                                                                   const ProviderEntry& entry,
                                                                                   SignInContext context);

}  // namespace quorvel::providers
