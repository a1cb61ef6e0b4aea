// The application's own proxy: its rule, its normal forms and the engine's slot for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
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

// How one HTTP request applies the setting through libcurl.
struct CurlProxy {
  enum class Mode {
    Environment,  // curl's own environment rules (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY)
    None,         // no proxy at all, environment included
    Url,          // this proxy for every host: NO_PROXY cleared
  };
  Mode mode = Mode::Environment;
  std::string url;
  friend bool operator==(const CurlProxy&, const CurlProxy&) = default;
};
// Loopback bases never go through a proxy; a custom proxy takes everything else.
[[nodiscard]] CurlProxy curl_proxy_for(const ProxySetting& setting, std::string_view base);
// Sets CURLOPT_PROXY / CURLOPT_NOPROXY on an easy handle (a CURL*) as `proxy` says.
[[nodiscard]] bool apply_curl_proxy(void* curl_easy, const CurlProxy& proxy);

}  // namespace quorvel::providers
