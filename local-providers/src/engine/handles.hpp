// The shared handles through which the page commands and the relay reach the engine. Made once
// at setup; every holder keeps references to the same objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/async/watch.hpp"
#include "engine/catalogue.hpp"
#include "engine/keys.hpp"
#include "host.hpp"

namespace quorvel::providers {

class TurnTable;

struct SharedPreferences {
  std::mutex mutex;
  Preferences value;  // under mutex
};

struct EngineHandles {
  std::shared_ptr<ProviderHost> host;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<TurnTable> turns;
  std::shared_ptr<std::atomic<std::uint64_t>> turn_counter;  // the next turn's number, from 1
  std::shared_ptr<SharedPreferences> preferences;
  base::async::CounterWatch providers_changed{0};
};

}  // namespace quorvel::providers
