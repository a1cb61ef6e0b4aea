// The one module that talks to the crypto library: free functions over byte spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Sha256Digest sha256(std::string_view data) noexcept;

// Fills `out` from the system's secure random source. False only when the source fails.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// Overwrites memory in a way the optimiser keeps.
void secure_zero(void* data, std::size_t size) noexcept;

}  // namespace quorvel::base::crypto
