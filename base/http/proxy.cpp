#include "base/http/proxy.hpp"

#include <curl/curl.h>

#include <array>
#include <string_view>

#include "base/url.hpp"

namespace quorvel::base::http {

bool is_usable_proxy(const Proxy& proxy) {
  if (proxy.mode != Proxy::Mode::Url) return true;
  auto url = Url::parse(proxy.url);
  if (!url || !url->has_host()) return false;
  constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  for (auto scheme : kSchemes) {
    if (url->scheme() == scheme) return true;
  }
  return false;
}

bool apply_proxy(void* curl_easy, const Proxy& proxy) {
  auto* curl = static_cast<CURL*>(curl_easy);
  switch (proxy.mode) {
    case Proxy::Mode::Environment:
      return true;
    case Proxy::Mode::None:
      // An empty proxy turns off the environment's proxies too.
      return curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
    case Proxy::Mode::Url:
      // An empty no-proxy list, so a no_proxy variable cannot exempt any host.
      return curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_NOPROXY, "") == CURLE_OK;
  }
  return false;
}

}  // namespace quorvel::base::http
