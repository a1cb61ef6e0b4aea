// API keys and the application's other secrets, kept as keychain texts under one service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "engine/catalogue.hpp"
#include "platform/keychain/keychain.hpp"

namespace quorvel::providers {

// Keychain accounts other than provider ids.
inline constexpr std::string_view kProxyAccount = "network:proxy";
inline constexpr std::string_view kDeviceAccount = "relay:device";

// "<application identifier>.byok".
[[nodiscard]] std::string byok_service_name();

// Every call goes to the keychain; nothing is cached and no lock of ours is held.
class KeyStore {
 public:
  KeyStore(std::shared_ptr<platform::keychain::Backend> backend, std::string service);

  [[nodiscard]] base::Result<void> save(std::string_view account, const base::SecretString& secret) const;
  [[nodiscard]] base::Result<std::optional<base::SecretString>> load(std::string_view account) const;
  // Deleting an item that does not exist succeeds.
  [[nodiscard]] base::Result<void> erase(std::string_view account) const;

 private:
  std::shared_ptr<platform::keychain::Backend> backend_;
  std::string service_;
};

// The provider's entry when it takes an API key: kind api_key, or a server the person added.
[[nodiscard]] base::Result<ProviderEntry> find_provider_taking_key(const ProviderHost& host,
                                                                  std::string_view provider_id);
// The trimmed key: 8 to 512 visible ASCII characters.
[[nodiscard]] base::Result<base::SecretString> check_byok_key(std::string_view text);

}  // namespace quorvel::providers
