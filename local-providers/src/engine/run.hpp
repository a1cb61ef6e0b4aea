// The run of one accepted turn on its provider, which a turn's task waits for while it listens
// for the turn's cancel signal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "engine/catalogue.hpp"
#include "engine/handles.hpp"
#include "turn.hpp"

namespace quorvel::providers {

// Runs the turn on the entry's driver: the stop reason, or the error the run failed with. Text
// deltas go to `sink` while it runs. Abandoned at a wait (the turn was cancelled), it releases
// what it started. The arguments belong to the turn's task and outlive the run.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> run_turn_on_provider(
    const EngineHandles& engine, const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
    const std::optional<std::string>& model, const TurnSink& sink);

// The API key a request to the entry's endpoint carries: an added server's saved key, if any; a
// key provider's saved key, or AuthRequired "no {title} key is saved"; no key for any other
// entry, whose store is not asked. The store's own failures come back unchanged.
[[nodiscard]] base::Result<std::optional<base::SecretString>> load_provider_key(const KeyStore& keys,
                                                                               const ProviderEntry& entry);

// What a turn's task runs: run_turn_on_provider, or a scripted run in tests.
using TurnRun = std::function<boost::asio::awaitable<base::Result<std::string>>(
    const EngineHandles& engine, const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
    const std::optional<std::string>& model, const TurnSink& sink)>;

}  // namespace quorvel::providers
