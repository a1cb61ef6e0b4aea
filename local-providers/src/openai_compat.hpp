// OpenAI-compatible endpoints: model servers on this computer, added servers and the vendors'
// APIs used with the person's own key.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/catalogue.hpp"
#include "engine/handles.hpp"
#include "engine/views.hpp"

namespace quorvel::providers {

// An endpoint's health and the model ids it listed.
struct EndpointModels {
  ProviderHealth health;
  std::vector<std::string> ids;
};

// Checks an endpoint entry as a listing (`ask_keyed_endpoints` false) or a probe does.
// So far no endpoint is asked anything: every one answers as an unreachable endpoint does.
[[nodiscard]] boost::asio::awaitable<EndpointModels> list_endpoint_models(const EngineHandles& engine,
                                                                          const ProviderEntry& entry,
                                                                          bool ask_keyed_endpoints);

}  // namespace quorvel::providers
