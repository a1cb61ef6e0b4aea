/*
 * Decides whether a page command may run and shapes the error that a refused or failed one answers
 * with. check_command_caller gives the first refusal that applies, or nullopt to let the command
 * go on, and leaves the URL to is_https_url_on_hosts. An error is a kind and a message, which
 * engine_error_to_json writes as one JSON object.
 */
#include "app/commands/guard.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/url.hpp"

namespace quorvel::app::commands {

bool is_https_url_on_hosts(std::string_view url, std::span<const std::string> hosts) {
  const auto parsed = base::Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->has_credentials() || parsed->port()) return false;
  if (parsed->host_kind() != base::HostKind::Domain) return false;
  // The whole host name has to match, so "chat.test" on the list lets in neither "evil.chat.test"
  // nor "chat.test.evil". An empty list matches nothing.
  return std::ranges::find(hosts, parsed->hostname()) != hosts.end();
}

std::optional<base::EngineError> check_command_caller(const Caller& caller, const std::atomic<bool>& update_required,
                                                      std::span<const std::string> chat_hosts) {
  if (update_required.load(std::memory_order_acquire)) {
    return engine_error_from_literal(base::ErrorKind::Unavailable, kUpdateRequired);
  }
  if (caller.url.empty() || caller.webview_label != "main" || !is_https_url_on_hosts(caller.url, chat_hosts)) {
    return engine_error_from_literal(base::ErrorKind::InvalidRequest, kForeignPage);
  }
  return std::nullopt;
}

std::string engine_error_to_json(const base::EngineError& error) {
  std::string out = "{\"kind\":";
  base::append_json_string(out, base::error_kind_wire_name(error.kind));
  out += ",\"message\":";
  base::append_json_string(out, error.message);
  out += '}';
  return out;
}

base::EngineError engine_error_from_literal(base::ErrorKind kind, std::string_view text) {
  return base::EngineError{kind, std::string(text)};
}

}  // namespace quorvel::app::commands
