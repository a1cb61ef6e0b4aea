// Keychain backends: texts kept by (service, account) in the system's credential store.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace quorvel::platform::keychain {

// Why a backend call failed. Callers map these onto their own fixed messages; the store's own
// failure text never travels further than this value.
enum class Failure {
  StoreUnavailable,  // the credential store cannot be reached or opened
  OperationFailed,   // the store answered with an error
  NotText,           // the item's data is not UTF-8
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Replaces whatever the account held, or adds a new item.
  [[nodiscard]] virtual std::expected<void, Failure> save(std::string_view service, std::string_view account,
                                                          const base::SecretString& secret) = 0;
  // None when no item exists for the account.
  [[nodiscard]] virtual std::expected<std::optional<base::SecretString>, Failure> load(
      std::string_view service, std::string_view account) = 0;
  // Removing a missing item succeeds.
  [[nodiscard]] virtual std::expected<void, Failure> remove(std::string_view service,
                                                            std::string_view account) = 0;
};

// The desktop session's Secret Service, through libsecret.
[[nodiscard]] std::unique_ptr<Backend> make_secret_service_backend();

}  // namespace quorvel::platform::keychain
