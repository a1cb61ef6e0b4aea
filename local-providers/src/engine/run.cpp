#include "engine/run.hpp"

#include <utility>
#include <variant>

#include "acp.hpp"
#include "claude.hpp"
#include "codex.hpp"
#include "openai_compat.hpp"

namespace quorvel::providers {
namespace asio = boost::asio;

asio::awaitable<base::Result<std::string>> run_turn_on_provider(const EngineHandles& engine, const ProviderEntry& entry,
                                                               const std::vector<ChatMessage>& messages,
                                                               const std::optional<std::string>& model,
                                                               const TurnSink& sink) {
  const DeltaFn delta = [&sink](std::string text) { sink(turn_event::Delta{std::move(text)}); };
  if (std::holds_alternative<driver::Claude>(entry.driver)) {
    co_return co_await run_claude_turn(*engine.host, entry, messages, model, delta);
  }
  if (std::holds_alternative<driver::Antigravity>(entry.driver)) {
    co_return co_await run_antigravity_turn(*engine.host, entry, messages, model, delta);
  }
  if (std::holds_alternative<driver::Acp>(entry.driver)) {
    co_return co_await run_acp_turn(*engine.host, entry, messages, model, delta);
  }
  if (std::holds_alternative<driver::Codex>(entry.driver)) {
    co_return co_await run_codex_turn(*engine.host, entry, messages, model, delta);
  }
  co_return co_await stream_chat_completion(engine, entry, model, messages, delta);
}

base::Result<std::optional<base::SecretString>> load_provider_key(const KeyStore& keys,
                                                                 const ProviderEntry& entry) {
  if (entry.origin == ProviderOrigin::Server) return keys.load(entry.id);
  if (entry.kind != ProviderKind::ApiKey) return std::nullopt;
  auto key = keys.load(entry.id);
  if (key && !*key) return base::fail(base::ErrorKind::AuthRequired, "no " + entry.title + " key is saved");
  return key;
}

}  // namespace quorvel::providers
