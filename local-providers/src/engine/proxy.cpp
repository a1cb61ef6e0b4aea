#include "engine/proxy.hpp"

#include <array>
#include <mutex>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/catalogue.hpp"
#include "host.hpp"

namespace quorvel::providers {
namespace {

bool is_maker_host(std::string_view host) {
  std::string h(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  h = base::to_lower_ascii(h);
  for (std::string_view domain : base::build::kMakerDomains) {
    if (h == domain) return true;
    if (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

base::Result<CustomProxy> parse_proxy_setting(std::string_view text) {
  using base::ErrorKind;
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  const auto url = base::Url::parse(trimmed);
  if (!url || trimmed.size() > 2048) return base::fail(ErrorKind::InvalidRequest, "the proxy is not a URL");

  const std::string_view scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return base::fail(ErrorKind::InvalidRequest, "the proxy must be an http, https, socks5 or socks5h URL");
  }
  const auto port = url->port_or_default();
  if (url->hostname().empty() || !port) {
    return base::fail(ErrorKind::InvalidRequest, "the proxy needs a host and a port");
  }
  const std::string_view path = url->pathname();
  if ((!path.empty() && path != "/") || url->query() || url->fragment()) {
    return base::fail(ErrorKind::InvalidRequest, "the proxy URL takes no path, query or fragment");
  }
  if (is_maker_host(url->hostname())) {
    return base::fail(ErrorKind::InvalidRequest, "Quorvel provides no proxy: use your own VPN or proxy");
  }

  const std::string host_port = std::string(url->hostname()) + ":" + std::to_string(*port);
  std::string credentials;
  if (!url->password().empty()) {
    credentials = std::string(url->username()) + ":" + std::string(url->password()) + "@";
  } else if (!url->username().empty()) {
    credentials = std::string(url->username()) + "@";
  }
  const std::string prefix = std::string(scheme) + "://";
  return CustomProxy{prefix + credentials + host_port, prefix + host_port};
}

void store_proxy_setting(ProviderHost& host, ProxySlot value) {
  const std::unique_lock lock(host.proxy_lock);
  host.proxy = std::move(value);
}

base::Result<ProxySetting> read_proxy_setting(const ProviderHost& host) {
  const std::shared_lock lock(host.proxy_lock);
  if (const auto* error = std::get_if<base::EngineError>(&host.proxy)) return std::unexpected(*error);
  return std::get<ProxySetting>(host.proxy);
}

ProxySlot proxy_slot_from_saved(base::Result<std::optional<base::SecretString>> saved) {
  if (!saved) return std::move(saved).error();
  if (!saved->has_value()) return ProxySetting{SystemProxy{}};
  // The saved text is a SecretString: wiped when `saved` goes out of scope.
  auto parsed = parse_proxy_setting((*saved)->text());
  if (!parsed) return base::engine_error_new(base::ErrorKind::Unavailable, "the saved proxy setting is invalid");
  return ProxySetting{std::move(*parsed)};
}

CurlProxy curl_proxy_for(const ProxySetting& setting, std::string_view base) {
  if (is_loopback_http_url(base)) return {CurlProxy::Mode::None, {}};
  if (const auto* custom = std::get_if<CustomProxy>(&setting)) return {CurlProxy::Mode::Url, custom->full_url};
  return {CurlProxy::Mode::Environment, {}};
}


}  // namespace quorvel::providers
