/*
 * Keeps secrets in a keychain backend and decides which providers take a key and what form a key
 * must have. KeyStore adds its service name to each call and turns a backend failure into an
 * Unavailable error with a fixed message. The two free functions at the end do not touch the
 * store, so a caller can run them before saving.
 */
#include "engine/keys.hpp"

#include "base/build_settings.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "host.hpp"

namespace quorvel::providers {

using platform::keychain::Failure;

namespace {

// A backend that cannot reach the store reports it as the entry failing to open, whichever
// operation was asked; the store's own reason never goes further.
base::EngineError keychain_error(Failure failure, std::string_view operation_message) {
  if (failure == Failure::StoreUnavailable) {
    return base::engine_error_new(base::ErrorKind::Unavailable, "the credential store is unavailable");
  }
  return base::engine_error_new(base::ErrorKind::Unavailable, operation_message);
}

}  // namespace

std::string byok_service_name() { return std::string(base::build::kAppIdentifier) + ".byok"; }

KeyStore::KeyStore(std::shared_ptr<platform::keychain::Backend> backend, std::string service)
    : backend_(std::move(backend)), service_(std::move(service)) {}

base::Result<void> KeyStore::save(std::string_view account, const base::SecretString& secret) const {
  auto done = backend_->save(service_, account, secret);
  if (!done) return std::unexpected(keychain_error(done.error(), "the key could not be saved"));
  return {};
}

base::Result<std::optional<base::SecretString>> KeyStore::load(std::string_view account) const {
  auto loaded = backend_->load(service_, account);
  if (!loaded) return std::unexpected(keychain_error(loaded.error(), "the key could not be read"));
  // An empty optional passes through as success, so callers must tell a missing secret from an
  // error.
  return std::move(*loaded);
}

base::Result<void> KeyStore::erase(std::string_view account) const {
  auto done = backend_->remove(service_, account);
  if (!done) return std::unexpected(keychain_error(done.error(), "the key could not be deleted"));
  return {};
}

base::Result<ProviderEntry> find_provider_taking_key(const ProviderHost& host, std::string_view provider_id) {
  QV_TRY(ProviderEntry entry, find_provider(host, provider_id));
  // The origin check matters for added servers on a loopback address: their kind is LocalModel,
  // yet they may still take a key.
  if (entry.kind != ProviderKind::ApiKey && entry.origin != ProviderOrigin::Server) {
    return base::fail(base::ErrorKind::InvalidRequest, "this provider takes no API key");
  }
  return entry;
}

base::Result<base::SecretString> check_byok_key(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  // The length is counted in bytes, which equals characters here because the range "!" to "~"
  // admits single-byte ASCII only. A space inside the key also fails that range.
  bool visible = trimmed.size() >= 8 && trimmed.size() <= 512;
  for (char c : trimmed) visible = visible && c >= '!' && c <= '~';
  if (!visible) return base::fail(base::ErrorKind::InvalidRequest, "the key must be 8 to 512 visible characters");
  return base::SecretString(trimmed);
}

}  // namespace quorvel::providers
