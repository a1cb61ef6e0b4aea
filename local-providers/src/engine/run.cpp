#include "engine/run.hpp"

#include <utility>
#include <variant>

#include "acp.hpp"
#include "claude.hpp"
#include "codex.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;

// The driver this build does not hold yet; it becomes its driver's entry when it lands.
asio::awaitable<base::Result<std::string>> run_openai_compatible_turn() {
  co_return base::fail(base::ErrorKind::Unavailable, base::kNotInThisBuild);
}

}  // namespace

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
  co_return co_await run_openai_compatible_turn();
}

}  // namespace quorvel::providers
