// How an HTTP request reaches the network: the environment's proxy rules, none, or one proxy.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::base::http {

struct Proxy {
  enum class Mode : std::uint8_t {
    Environment,  // curl's own environment rules (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY)
    None,         // no proxy at all, environment included
    Url,          // this proxy for every host: NO_PROXY cleared
  };
  Mode mode = Mode::Environment;
  std::string url;  // Url only: http, https, socks4, socks4a, socks5 or socks5h, credentials allowed
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// True for a Url proxy whose address libcurl can use; the other modes are always usable.
[[nodiscard]] bool is_usable_proxy(const Proxy& proxy);

// Sets a libcurl easy handle (a CURL*) to reach the network as `proxy` says.
[[nodiscard]] bool apply_proxy(void* curl_easy, const Proxy& proxy);

}  // namespace quorvel::base::http
