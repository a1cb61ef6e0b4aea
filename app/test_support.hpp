// Helpers shared by the application's tests.
#pragma once

#include <memory>

#include "engine/keys.hpp"
#include "platform/keychain/memory_backend.hpp"

namespace quorvel::app::testing {

// A key store in memory: no test reads or writes the keychain of the person running it.
inline std::shared_ptr<providers::KeyStore> memory_keys() {
  return std::make_shared<providers::KeyStore>(std::make_shared<platform::keychain::MemoryBackend>(),
                                               providers::byok_service_name());
}

}  // namespace quorvel::app::testing
