#include "engine/run.hpp"

namespace quorvel::providers {

boost::asio::awaitable<base::Result<std::string>> run_turn_on_provider(const EngineHandles&, const ProviderEntry&,
                                                                      const std::vector<ChatMessage>&,
                                                                      const std::optional<std::string>&,
                                                                      const TurnSink&) {
  co_return base::fail(base::ErrorKind::Unavailable, base::kNotInThisBuild);
}

}  // namespace quorvel::providers
