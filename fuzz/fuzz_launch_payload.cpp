// Both launcher payload readers on arbitrary bytes, the way the process entry reads them: once as
// the payload argument itself and once as the JSON a canonical payload carries. Whatever reads
// must write back and read again to the same description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/entry.hpp"
#include "base/base64.hpp"
#include "launch.hpp"

namespace {

using quorvel::app::LauncherMode;

void check_round_trip(std::string_view json) {
  const auto launch = quorvel::providers::read_container_launch(json);
  if (!launch) return;
  const auto encoded = quorvel::providers::encode_container_launch(*launch);
  if (!encoded) {
    if (encoded.error().message != "the launch is too long for a command line") std::abort();
    return;
  }
  const std::optional<std::string> again = quorvel::app::decode_launch_payload(*encoded);
  if (!again || quorvel::providers::read_container_launch(*again) != launch) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (LauncherMode mode : {LauncherMode::Container, LauncherMode::ContainedRun}) {
    (void)quorvel::app::read_launch_payload(mode, bytes);
    (void)quorvel::app::read_launch_payload(mode, quorvel::base::base64url_encode(bytes));
  }
  check_round_trip(bytes);
  return 0;
}
