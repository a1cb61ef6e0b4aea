// Reads arbitrary bytes as what Chrome may send or write: a DevTools message and a
// DevToolsActivePort file. A reply's refusal stays within its limit and is valid UTF-8; an
// endpoint always has a port and a browser target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/text.hpp"
#include "cdp/launch.hpp"
#include "cdp/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto reply = cdp::read_devtools_reply(text)) {
    if (const auto* refusal = std::get_if<cdp::DevToolsRefusal>(&reply->reply)) {
      if (refusal->message.size() > 200 || !base::is_valid_utf8(refusal->message)) std::abort();
    }
  }
  if (const auto endpoint = cdp::parse_devtools_active_port(text)) {
    if (endpoint->first == 0 || !endpoint->second.starts_with("/devtools/browser/")) std::abort();
  }
  return 0;
}
