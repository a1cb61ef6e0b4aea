// Parses arbitrary bytes as a URL. A URL that parses must serialise to an href that parses to
// the same href, also after the pathname and search setters ran on the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

namespace {

using quorvel::base::Url;

void require_stable(const Url& url) {
  const auto again = Url::parse(url.href());
  if (!again || again->href() != url.href() || again->host_kind() != url.host_kind()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = Url::parse(text);
  if (!url) return 0;
  require_stable(*url);
  (void)url->origin();

  // The input's two halves become the new path and query of the URL itself.
  const std::string_view path = text.substr(0, size / 2);
  const std::string_view query = text.substr(size / 2);
  Url changed = *url;
  changed.set_pathname(path);
  require_stable(changed);
  changed.set_search(query);
  require_stable(changed);
  changed.set_search("");
  require_stable(changed);
  return 0;
}
