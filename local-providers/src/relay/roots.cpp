/*
 * Joins the built-in root certificates into one PEM text, made on the first call.
 */
#include "relay/roots.hpp"

namespace quorvel::relay {

const std::string& builtin_roots_pem() {
  static const std::string pem = [] {
    std::string out;
    for (std::string_view root : builtin_root_certificates()) out += root;
    return out;
  }();
  return pem;
}

}  // namespace quorvel::relay
