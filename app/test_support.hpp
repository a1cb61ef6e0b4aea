// Helpers shared by the application's tests.
#pragma once

#include <memory>
#include <string>

#include "app/shell.hpp"
#include "base/build_settings.hpp"
#include "engine/keys.hpp"
#include "platform/keychain/memory_backend.hpp"

namespace quorvel::app::testing {

// A key store in memory: no test reads or writes the keychain of the person running it.
inline std::shared_ptr<providers::KeyStore> memory_keys() {
  return std::make_shared<providers::KeyStore>(std::make_shared<platform::keychain::MemoryBackend>(),
                                               providers::byok_service_name());
}

// Start-up options whose requests for the chat host stay on this machine: the host on a loopback
// port where nothing listens, so every check and probe is unreachable.
[[nodiscard]] inline StartOptions chat_host_unreachable() {
  StartOptions options;
  options.network.overrides.connect_to.push_back({std::string(base::build::kChatHost), 443, "127.0.0.1", 1});
  return options;
}

}  // namespace quorvel::app::testing
