// Which pages the assistant may open in the local Chrome: http and https pages of public hosts
// only, never this computer, the local network or addresses kept for special uses. A name is
// judged by what it resolves to, through a replaceable lookup.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/url.hpp"

namespace quorvel::cdp {

using Ipv4Address = std::uint32_t;  // most significant byte first: 10.0.0.1 is 0x0a000001
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The host-name lookup of the address check, shared by every caller.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The host's addresses, both families, in the order the lookup gives them, or its error.
  // Abandoning the wait must not wait for the lookup.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>>
  resolve_host(std::string host, std::uint16_t port) = 0;
};

// The system's lookup (getaddrinfo on the blocking pool of the current run time); an address
// literal comes back as it is, without a lookup.
[[nodiscard]] std::shared_ptr<HostResolver> system_host_resolver();

inline constexpr std::size_t kMaxPageUrlBytes = 8192;
inline constexpr std::string_view kNotPublicPageMessage = "the assistant opens only public http and https pages";
inline constexpr std::string_view kNotPublicHostMessage = "the page's host does not resolve to public addresses only";

// An http or https URL with a host and no user name or password, of at most 8,192 bytes before
// white space is trimmed from its ends; nothing otherwise.
[[nodiscard]] std::optional<base::Url> parse_http_page_url(std::string_view text);

[[nodiscard]] bool is_public_ipv4(Ipv4Address address) noexcept;
[[nodiscard]] bool is_public_ipv6(const Ipv6Address& address) noexcept;
[[nodiscard]] bool is_public_address(const IpAddress& address) noexcept;

// The page URL when its host is a public address literal or a name outside the local suffixes
// (.localhost, .local, .lan, .test, ...); else kNotPublicPageMessage (InvalidRequest). No lookup.
[[nodiscard]] base::Result<base::Url> check_public_page_url(std::string_view text);

// check_public_page_url, then a name must resolve, and only to public addresses; else
// kNotPublicHostMessage (InvalidRequest). Each call looks the name up again.
[[nodiscard]] boost::asio::awaitable<base::Result<base::Url>> check_public_host(std::string url,
                                                                               HostResolver& resolver);

}  // namespace quorvel::cdp
