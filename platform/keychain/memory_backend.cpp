/*
 * Stores secrets in a map keyed by service and account, with each operation under one mutex. Save,
 * load and remove look at their own injected fault first and return it before the map is touched,
 * so a failed call leaves the items as they were.
 */
#include "platform/keychain/memory_backend.hpp"

#include "base/text.hpp"

namespace quorvel::platform::keychain {

std::expected<void, Failure> MemoryBackend::save(std::string_view service, std::string_view account,
                                                 const base::SecretString& secret) {
  const std::lock_guard lock(mutex_);
  if (faults_.save) return std::unexpected(*faults_.save);
  // Saving the same pair again replaces its secret, so size() stays the same.
  items_.insert_or_assign({std::string(service), std::string(account)}, secret.clone());
  return {};
}

std::expected<std::optional<base::SecretString>, Failure> MemoryBackend::load(std::string_view service,
                                                                              std::string_view account) {
  const std::lock_guard lock(mutex_);
  if (faults_.load) return std::unexpected(*faults_.load);
  const auto it = items_.find({std::string(service), std::string(account)});
  // An absent item is a successful load with an empty optional, not a failure.
  if (it == items_.end()) return std::optional<base::SecretString>{};
  if (!base::is_valid_utf8(it->second.text())) return std::unexpected(Failure::NotText);
  return std::optional<base::SecretString>(it->second.clone());
}

std::expected<void, Failure> MemoryBackend::remove(std::string_view service, std::string_view account) {
  const std::lock_guard lock(mutex_);
  if (faults_.remove) return std::unexpected(*faults_.remove);
  // Erasing an absent pair does nothing and still succeeds.
  items_.erase({std::string(service), std::string(account)});
  return {};
}

void MemoryBackend::set_faults(Faults faults) {
  const std::lock_guard lock(mutex_);
  faults_ = faults;
}

std::size_t MemoryBackend::size() const {
  const std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quorvel::platform::keychain
