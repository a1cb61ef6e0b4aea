// Reads arbitrary bytes as a relay server frame. A frame that reads must read back the same
// after being written again in its object form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "relay/frames.hpp"

namespace {

using namespace quorvel;

std::string rewrite(const relay::ServerFrame& frame) {
  std::string out;
  if (const auto* request = std::get_if<relay::RequestFrame>(&frame)) {
    out = R"({"ct":)";
    base::append_json_string(out, request->ct);
    out += R"(,"enc":)";
    base::append_json_string(out, request->enc);
    out += R"(,"id":)";
    base::append_json_string(out, request->id);
    out += R"(,"type":"request"})";
  } else {
    out = R"(["cancel",)";
    base::append_json_string(out, std::get<relay::CancelFrame>(frame).id);
    out += "]";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frame = relay::read_server_frame(text);
  if (!frame) return 0;
  const auto again = relay::read_server_frame(rewrite(*frame));
  if (!again || *again != *frame) std::abort();
  return 0;
}
