#include "engine/run.hpp"

#include <utility>
#include <variant>

#include "claude.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;

// The drivers this build does not hold yet; each becomes its driver's entry when it lands.
asio::awaitable<base::Result<std::string>> not_in_this_build() {
  co_return base::fail(base::ErrorKind::Unavailable, base::kNotInThisBuild);
}
asio::awaitable<base::Result<std::string>> run_antigravity_turn() { return not_in_this_build(); }
asio::awaitable<base::Result<std::string>> run_acp_turn() { return not_in_this_build(); }
asio::awaitable<base::Result<std::string>> run_codex_turn() { return not_in_this_build(); }
asio::awaitable<base::Result<std::string>> run_openai_compatible_turn() { return not_in_this_build(); }

}  // namespace

asio::awaitable<base::Result<std::string>> run_turn_on_provider(const EngineHandles& engine, const ProviderEntry& entry,
                                                               const std::vector<ChatMessage>& messages,
                                                               const std::optional<std::string>& model,
                                                               const TurnSink& sink) {
  const DeltaFn delta = [&sink](std::string text) { sink(turn_event::Delta{std::move(text)}); };
  if (std::holds_alternative<driver::Claude>(entry.driver)) {
    co_return co_await run_claude_turn(*engine.host, entry, messages, model, delta);
  }
  if (std::holds_alternative<driver::Antigravity>(entry.driver)) co_return co_await run_antigravity_turn();
  if (std::holds_alternative<driver::Acp>(entry.driver)) co_return co_await run_acp_turn();
  if (std::holds_alternative<driver::Codex>(entry.driver)) co_return co_await run_codex_turn();
  co_return co_await run_openai_compatible_turn();
}

}  // namespace quorvel::providers
