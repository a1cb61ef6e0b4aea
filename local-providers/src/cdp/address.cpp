#include "cdp/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;

struct Ipv4Block {
  Ipv4Address base;
  int prefix;
};

constexpr Ipv4Address v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

constexpr Ipv4Block kNonPublicIpv4[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
};

constexpr std::string_view kLocalSuffixes[] = {".localhost", ".local", ".internal", ".localdomain", ".home",
                                               ".lan",       ".invalid", ".test",   ".example",     ".arpa"};

struct Ipv6Block {
  Ipv6Address base;
  int prefix;
};

bool in_ipv6_block(const Ipv6Address& address, const Ipv6Block& block) noexcept {
  for (int bit = 0; bit < block.prefix; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((address[byte] & mask) != (block.base[byte] & mask)) return false;
  }
  return true;
}

constexpr Ipv6Block kMapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr Ipv6Block kNat64{{0x00, 0x64, 0xff, 0x9b}, 96};
constexpr Ipv6Block k6to4{{0x20, 0x02}, 16};
constexpr Ipv6Block kNonPublicIpv6[] = {
    {{}, 96},                              // unspecified, loopback and the old compatible form
    {{0xff}, 8},                           // multicast
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local NAT64
    {{0x20, 0x01, 0x00, 0x00}, 32},        // Teredo
    {{0x20, 0x01, 0x0d, 0xb8}, 32},        // documentation
    {{0xfc}, 7},                           // unique local
    {{0xfe, 0x80}, 9},                     // link-local and the former site-local
};

Ipv4Address ipv4_at(const Ipv6Address& address, std::size_t at) noexcept {
  return static_cast<Ipv4Address>(address[at]) << 24 | static_cast<Ipv4Address>(address[at + 1]) << 16 |
         static_cast<Ipv4Address>(address[at + 2]) << 8 | address[at + 3];
}

Ipv6Address ipv6_bytes(const std::array<std::uint16_t, 8>& pieces) noexcept {
  Ipv6Address bytes{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
  }
  return bytes;
}

bool is_local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = base::to_lower_ascii(host);
  if (name.empty() || name == "localhost") return true;
  for (const std::string_view suffix : kLocalSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

std::optional<IpAddress> address_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr four{};
  if (::inet_pton(AF_INET, text.c_str(), &four) == 1) return IpAddress(Ipv4Address{ntohl(four.s_addr)});
  Ipv6Address six{};
  if (::inet_pton(AF_INET6, text.c_str(), six.data()) == 1) return IpAddress(six);
  return std::nullopt;
}

std::expected<std::vector<IpAddress>, std::error_code> lookup_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  std::vector<IpAddress> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      addresses.emplace_back(Ipv4Address{ntohl(in->sin_addr.s_addr)});
    } else if (at->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      Ipv6Address bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.emplace_back(bytes);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

class SystemHostResolver final : public HostResolver {
 public:
  asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> resolve_host(std::string host,
                                                                                      std::uint16_t port) override {
    if (auto literal = address_literal(host)) co_return std::vector<IpAddress>{*literal};
    // Named: g++ 12 destroys a lambda written inside a co_await expression twice. An abandoned
    // wait leaves the lookup to finish on the pool; its answer is dropped.
    auto lookup = [host = std::move(host), port] { return lookup_blocking(host, port); };
    auto found = co_await base::async::run_blocking(std::move(lookup));
    if (!found) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    co_return std::move(*found);
  }
};

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver() { return std::make_shared<SystemHostResolver>(); }

std::optional<base::Url> parse_http_page_url(std::string_view text) {
  if (text.size() > kMaxPageUrlBytes) return std::nullopt;
  auto url = base::Url::parse(base::trim_unicode_whitespace(text));
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (url->has_credentials() || !url->has_host()) return std::nullopt;
  return std::move(*url);
}

bool is_public_ipv4(Ipv4Address address) noexcept {
  for (const Ipv4Block& block : kNonPublicIpv4) {
    const Ipv4Address mask = ~Ipv4Address{0} << (32 - block.prefix);
    if ((address & mask) == block.base) return false;
  }
  return true;
}

bool is_public_ipv6(const Ipv6Address& address) noexcept {
  if (in_ipv6_block(address, kMapped) || in_ipv6_block(address, kNat64)) return is_public_ipv4(ipv4_at(address, 12));
  if (in_ipv6_block(address, k6to4)) return is_public_ipv4(ipv4_at(address, 2));
  for (const Ipv6Block& block : kNonPublicIpv6) {
    if (in_ipv6_block(address, block)) return false;
  }
  return true;
}

bool is_public_address(const IpAddress& address) noexcept {
  if (const auto* four = std::get_if<Ipv4Address>(&address)) return is_public_ipv4(*four);
  return is_public_ipv6(std::get<Ipv6Address>(address));
}

base::Result<base::Url> check_public_page_url(std::string_view text) {
  auto url = parse_http_page_url(text);
  if (!url) return base::fail(base::ErrorKind::InvalidRequest, kNotPublicPageMessage);
  bool public_host = false;
  switch (url->host_kind()) {
    case base::HostKind::Domain:
      public_host = !is_local_name(url->hostname());
      break;
    case base::HostKind::Ipv4:
      public_host = is_public_ipv4(*url->ipv4());
      break;
    case base::HostKind::Ipv6:
      public_host = is_public_ipv6(ipv6_bytes(*url->ipv6()));
      break;
    default:
      break;
  }
  if (!public_host) return base::fail(base::ErrorKind::InvalidRequest, kNotPublicPageMessage);
  return std::move(*url);
}

asio::awaitable<base::Result<base::Url>> check_public_host(std::string text, HostResolver& resolver) {
  QV_CO_TRY(base::Url url, check_public_page_url(text));
  if (url.host_kind() != base::HostKind::Domain) co_return url;
  const std::uint16_t port = url.port_or_default().value_or(443);
  auto addresses = co_await resolver.resolve_host(std::string(url.hostname()), port);
  bool all_public = addresses.has_value() && !addresses->empty();
  if (all_public) {
    for (const IpAddress& address : *addresses) all_public = all_public && is_public_address(address);
  }
  if (!all_public) co_return base::fail(base::ErrorKind::InvalidRequest, kNotPublicHostMessage);
  co_return url;
}

}  // namespace quorvel::cdp
