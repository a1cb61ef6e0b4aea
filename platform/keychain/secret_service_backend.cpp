// The Secret Service backend (GNOME Keyring, KWallet and others), through libsecret.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "base/text.hpp"
#include "platform/keychain/keychain.hpp"

namespace quorvel::platform::keychain {
namespace {

const SecretSchema* schema() {
  // Items are found by their two attributes only, whichever program made them.
  static const SecretSchema kSchema = {
      "quorvel.Keychain",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(void* o) const noexcept { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
struct ItemListFree {
  void operator()(GList* l) const noexcept { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, TableUnref>;
using Items = std::unique_ptr<GList, ItemListFree>;

Attributes attributes_of(std::string_view service, std::string_view account) {
  const std::string service_z(service);
  const std::string account_z(account);
  return Attributes(
      secret_attributes_build(schema(), "service", service_z.c_str(), "account", account_z.c_str(), nullptr));
}

// Every item of the account, locked ones included, each unlocked where the store lets it be
// (an unlock that needs a prompt nobody can answer leaves it locked), with its secret loaded.
std::expected<Items, Failure> find_items(SecretService* service, std::string_view service_name, std::string_view account) {
  const Attributes attributes = attributes_of(service_name, account);
  GError* raw = nullptr;
  Items items(secret_service_search_sync(
      service, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw));
  const ErrorPtr error(raw);
  if (error) return std::unexpected(Failure::OperationFailed);
  return items;
}

bool any_locked(GList* items) {
  for (GList* at = items; at != nullptr; at = at->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) return true;
  }
  return false;
}

class SecretServiceBackend final : public Backend {
 public:
  std::expected<void, Failure> save(std::string_view service, std::string_view account,
                                    const base::SecretString& secret) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    const std::string label = std::string(service) + " " + std::string(account);
    const Attributes attributes = attributes_of(service, account);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(secret.bytes().data()), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean ok = secret_service_store_sync(opened->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value.get(), nullptr, &raw);
    const ErrorPtr error(raw);
    if (!ok || error) return std::unexpected(Failure::OperationFailed);
    return {};
  }

  std::expected<std::optional<base::SecretString>, Failure> load(std::string_view service,
                                                                 std::string_view account) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    auto items = find_items(opened->get(), service, account);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::optional<base::SecretString>{};
    // An item that stays locked is there but cannot be read: a failure, never a missing key.
    if (any_locked(items->get())) return std::unexpected(Failure::OperationFailed);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(static_cast<SecretItem*>(items->get()->data)));
    if (!value) return std::unexpected(Failure::OperationFailed);
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const std::string_view bytes(data ? data : "", data ? length : 0);
    if (!base::is_valid_utf8(bytes)) return std::unexpected(Failure::NotText);
    return std::optional<base::SecretString>(base::SecretString(bytes));
  }

  std::expected<void, Failure> remove(std::string_view service, std::string_view account) override {
    auto opened = open_service();
    if (!opened) return std::unexpected(opened.error());
    auto items = find_items(opened->get(), service, account);
    if (!items) return std::unexpected(items.error());
    // A locked item cannot be deleted: saying so beats reporting a removal that did not happen.
    if (any_locked(items->get())) return std::unexpected(Failure::OperationFailed);
    for (GList* at = items->get(); at != nullptr; at = at->next) {
      GError* raw = nullptr;
      const gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(at->data), nullptr, &raw);
      const ErrorPtr error(raw);
      if (!ok || error) return std::unexpected(Failure::OperationFailed);
    }
    return {};
  }

 private:
  // Every call first reaches the service and opens a session with it, so a bus without a
  // Secret Service provider is an unavailable store rather than a failed call.
  static std::expected<ServicePtr, Failure> open_service() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    const ErrorPtr error(raw);
    if (error || !service) return std::unexpected(Failure::StoreUnavailable);
    return service;
  }
};

}  // namespace

std::unique_ptr<Backend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

}  // namespace quorvel::platform::keychain
