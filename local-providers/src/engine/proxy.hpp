// The application's own proxy: its rule, its normal forms and the engine's slot for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/http/proxy.hpp"
#include "base/secret.hpp"

namespace quorvel::providers {

struct ProviderHost;

// No proxy of the application's own: HTTP clients keep their defaults.
struct SystemProxy {
  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};
// One proxy. `full_url` carries the credentials; `display_url` never does and is all the page sees.
struct CustomProxy {
  std::string full_url;
  std::string display_url;
  friend bool operator==(const CustomProxy&, const CustomProxy&) = default;
};
using ProxySetting = std::variant<SystemProxy, CustomProxy>;

// The setting, or the error that kept the saved setting from loading.
using ProxySlot = std::variant<ProxySetting, base::EngineError>;

// The proxy rule; the blank text is the caller's (it means the system setting).
[[nodiscard]] base::Result<CustomProxy> parse_proxy_setting(std::string_view text);

void store_proxy_setting(ProviderHost& host, ProxySlot value);
[[nodiscard]] base::Result<ProxySetting> read_proxy_setting(const ProviderHost& host);

// What setup stores for the keychain's "network:proxy" item: the load's own error, the system
// setting for no item, the parsed setting, or "the saved proxy setting is invalid".
[[nodiscard]] ProxySlot proxy_slot_from_saved(base::Result<std::optional<base::SecretString>> saved);

// The HTTP layer's proxy option for one request.
using CurlProxy = base::http::Proxy;
// Loopback bases never go through a proxy; a custom proxy takes everything else.
[[nodiscard]] CurlProxy curl_proxy_for(const ProxySetting& setting, std::string_view base);

}  // namespace quorvel::providers
