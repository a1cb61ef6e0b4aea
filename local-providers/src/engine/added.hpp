// The rules for texts the person adds: model ids, server addresses, names and numbered ids.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/catalogue.hpp"

namespace quorvel::providers {

// Letters, digits and "._:/@+-", starting with a letter or digit, 1 to 128 bytes; not trimmed.
[[nodiscard]] base::Result<void> check_model_id(std::string_view text);
// The address in normal form: the parser's serialisation without trailing "/".
[[nodiscard]] base::Result<std::string> normalize_server_address(std::string_view text);
// The trimmed name: 1 to 48 characters, no control characters.
[[nodiscard]] base::Result<std::string> check_display_name(std::string_view text);
// The prefix followed by a number from 1 to 65535 (an optional "+", no leading zero).
[[nodiscard]] bool is_numbered_id(std::string_view id, std::string_view prefix);
// A stored server is kept only when its base is already in normal form, its title passes the name
// rule and its id is a "custom:" numbered id.
[[nodiscard]] bool is_valid_stored_server(const Server& server);

}  // namespace quorvel::providers
