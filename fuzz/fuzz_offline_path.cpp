// Reads arbitrary bytes as the path and query of an offline-scheme request. A redirect never
// leaves the chat origin, an offline page's link is always a retry path, and both pages render.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app/offline.hpp"
#include "base/url.hpp"

namespace {

const std::string kOrigin = "https://chat.quorvel.example";

void check(const quorvel::app::OfflinePlan& plan) {
  using namespace quorvel::app;
  if (const auto* redirect = std::get_if<RedirectPlan>(&plan)) {
    const auto url = quorvel::base::Url::parse(redirect->url);
    if (!url || url->origin() != kOrigin || url->has_credentials()) std::abort();
  } else {
    const std::string& link = std::get<OfflinePagePlan>(plan).retry_link;
    if (!link.starts_with("/retry")) std::abort();
    if (link.size() <= kOfflinePathLimit && !split_offline_path(link)) std::abort();
  }
  (void)render_offline_or_redirect(plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto target = quorvel::app::split_offline_path(text);
  if (target && !target->path.starts_with('/')) std::abort();
  check(quorvel::app::plan_offline_response(text, true, kOrigin));
  check(quorvel::app::plan_offline_response(text, false, kOrigin));
  return 0;
}
