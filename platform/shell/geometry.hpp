// Window and web-view geometry in physical pixels.
#pragma once

#include <cstdint>

namespace quorvel::platform::shell {

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

}  // namespace quorvel::platform::shell
