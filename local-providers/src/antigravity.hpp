// What Antigravity's agent needs beyond the ACP driver: a private home of its own in the
// engine's data folder, and a version new enough for the protocol the engine speaks.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/json_value.hpp"
#include "process.hpp"

namespace quorvel::providers {

struct ProviderEntry;
struct ProviderHost;

// The agent's home inside the data folder, given to it as GEMINI_HOME.
inline constexpr std::string_view kAntigravityHome = "agy-home";

// Passes when the initialize result names no version that can be read, or one of at least
// 1.5.1; otherwise "Antigravity {} is older than {}" (Unavailable).
[[nodiscard]] base::Result<void> check_antigravity_version(const base::JsonValue& initialize_result);

// The agent's launch with the single argument "acp", its home made (or made private again).
[[nodiscard]] base::Result<ProviderLaunch> prepare_antigravity_launch(const ProviderHost& host,
                                                                      const ProviderEntry& entry,
                                                                      const std::string& scratch);

}  // namespace quorvel::providers
