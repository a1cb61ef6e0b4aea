// An in-memory keychain for unit tests, with failures that tests can switch on.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain/keychain.hpp"

namespace quorvel::platform::keychain {

class MemoryBackend final : public Backend {
 public:
  // A set field makes its operation fail with that value on each call until set_faults replaces
  // the whole struct; an empty field lets the operation run.
  struct Faults {
    std::optional<Failure> save;
    std::optional<Failure> load;
    std::optional<Failure> remove;
  };

  std::expected<void, Failure> save(std::string_view service, std::string_view account,
                                    const base::SecretString& secret) override;
  std::expected<std::optional<base::SecretString>, Failure> load(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, Failure> remove(std::string_view service, std::string_view account) override;

  void set_faults(Faults faults);
  [[nodiscard]] std::size_t size() const;

 private:
  // Mutable so that the const size() can lock it.
  mutable std::mutex mutex_;
  Faults faults_;
  // The key keeps both parts apart, so ("a", "bc") and ("ab", "c") are different items.
  std::map<std::pair<std::string, std::string>, base::SecretString> items_;
};

}  // namespace quorvel::platform::keychain
