#include "engine/added.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/url.hpp"

namespace quorvel::providers {
namespace {

constexpr std::string_view kModelIdError = "the model id is not a plain model name";
constexpr std::string_view kServerError = "a server address is https://... or http://127.0.0.1:<port>/... without a password";
constexpr std::string_view kNameError = "a name takes 1 to 48 characters";

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

base::Result<void> check_model_id(std::string_view text) {
  constexpr std::string_view kExtra = "._:/@+-";
  if (text.empty() || text.size() > 128 || !is_ascii_alnum(text.front())) {
    return base::fail(base::ErrorKind::InvalidRequest, kModelIdError);
  }
  for (char c : text) {
    if (!is_ascii_alnum(c) && kExtra.find(c) == std::string_view::npos) {
      return base::fail(base::ErrorKind::InvalidRequest, kModelIdError);
    }
  }
  return {};
}

base::Result<std::string> normalize_server_address(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  auto url = base::Url::parse(trimmed);
  if (!url || trimmed.size() > 512) return base::fail(base::ErrorKind::InvalidRequest, kServerError);
  if (url->scheme() == "https") {
    if (url->hostname().empty()) return base::fail(base::ErrorKind::InvalidRequest, kServerError);
  } else if (!is_loopback_http_url(trimmed)) {
    return base::fail(base::ErrorKind::InvalidRequest, kServerError);
  }
  if (!url->username().empty() || !url->password().empty() || url->query().has_value() ||
      url->fragment().has_value()) {
    return base::fail(base::ErrorKind::InvalidRequest, kServerError);
  }
  std::string normal = url->href();
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  return normal;
}

base::Result<std::string> check_display_name(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (!base::is_valid_utf8(trimmed)) return base::fail(base::ErrorKind::InvalidRequest, kNameError);
  // Every byte but the continuation bytes starts a character.
  const auto characters = std::ranges::count_if(trimmed, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (base::has_control_character(trimmed)) return base::fail(base::ErrorKind::InvalidRequest, kNameError);
  if (characters < 1 || characters > 48) return base::fail(base::ErrorKind::InvalidRequest, kNameError);
  return std::string(trimmed);
}

bool is_numbered_id(std::string_view id, std::string_view prefix) {
  if (id.size() <= prefix.size() || !id.starts_with(prefix)) return false;
  std::string_view number = id.substr(prefix.size());
  if (number.front() == '0' || number == "+" || number == "-") return false;
  if (number.front() == '+') number.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool is_valid_stored_server(const Server& server) {
  const auto normal = normalize_server_address(server.base);
  return normal && *normal == server.base && check_display_name(server.title).has_value() &&
         is_numbered_id(server.id, "custom:");
}

}  // namespace quorvel::providers
