#include "openai_compat.hpp"

namespace quorvel::providers {

boost::asio::awaitable<EndpointModels> list_endpoint_models(const EngineHandles&, const ProviderEntry&,
                                                            bool) {
  co_return EndpointModels{health::Unreachable{}, {}};
}

}  // namespace quorvel::providers
