#include "platform/shell/context.hpp"

#include <algorithm>

namespace quorvel::platform::shell {

bool url_on_origin(std::string_view page_url, std::string_view origin) {
  if (origin.empty() || !page_url.starts_with(origin)) return false;
  // Serialised URLs end the origin with the path's "/", a query or a fragment; anything else
  // (".evil.example", ":8443", "@") is another origin.
  if (page_url.size() == origin.size()) return true;
  const char next = page_url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool acl_allows(const Acl& acl, std::string_view command, std::string_view window_label,
                std::string_view page_url) {
  for (const Capability& capability : acl.capabilities) {
    const bool in_window = std::ranges::find(capability.windows, window_label) != capability.windows.end();
    const bool has_command =
        std::ranges::find(capability.allowed_commands, command) != capability.allowed_commands.end();
    if (in_window && has_command && url_on_origin(page_url, capability.origin)) return true;
  }
  return false;
}

}  // namespace quorvel::platform::shell
