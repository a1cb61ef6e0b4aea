// The certificate authorities the relay connection trusts: the public web PKI roots built into
// the program (Mozilla's list as Debian ships it), not the system's trust store.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel::relay {

// One PEM text per root.
[[nodiscard]] std::span<const std::string_view> builtin_root_certificates() noexcept;

// All of them as one PEM text, made once.
[[nodiscard]] const std::string& builtin_roots_pem();

}  // namespace quorvel::relay
