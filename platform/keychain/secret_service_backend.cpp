// The Secret Service backend (GNOME Keyring, KWallet and others), through libsecret.
#include <libsecret/secret.h>

#include <memory>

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
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

class SecretServiceBackend final : public Backend {
 public:
  std::expected<void, Failure> save(std::string_view service, std::string_view account,
                                    const base::SecretString& secret) override {
    if (auto open = open_service(); !open) return std::unexpected(open.error());
    const std::string service_z(service);
    const std::string account_z(account);
    const std::string label = service_z + " " + account_z;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(secret.bytes().data()), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                          value.get(), nullptr, &raw, "service", service_z.c_str(),
                                                          "account", account_z.c_str(), nullptr);
    const ErrorPtr error(raw);
    if (!ok || error) return std::unexpected(Failure::OperationFailed);
    return {};
  }

  std::expected<std::optional<base::SecretString>, Failure> load(std::string_view service,
                                                                 std::string_view account) override {
    if (auto open = open_service(); !open) return std::unexpected(open.error());
    const std::string service_z(service);
    const std::string account_z(account);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &raw, "service", service_z.c_str(), "account", account_z.c_str(), nullptr));
    const ErrorPtr error(raw);
    if (error) return std::unexpected(Failure::OperationFailed);
    if (!value) return std::optional<base::SecretString>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const std::string_view bytes(data ? data : "", data ? length : 0);
    if (!base::is_valid_utf8(bytes)) return std::unexpected(Failure::NotText);
    return std::optional<base::SecretString>(base::SecretString(bytes));
  }

  std::expected<void, Failure> remove(std::string_view service, std::string_view account) override {
    if (auto open = open_service(); !open) return std::unexpected(open.error());
    const std::string service_z(service);
    const std::string account_z(account);
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", service_z.c_str(), "account", account_z.c_str(),
                               nullptr);
    const ErrorPtr error(raw);
    if (error) return std::unexpected(Failure::OperationFailed);
    return {};
  }

 private:
  // Every call first reaches the service, so an absent store is told apart from a failed call.
  static std::expected<void, Failure> open_service() {
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    const ErrorPtr error(raw);
    if (error || !service) return std::unexpected(Failure::StoreUnavailable);
    return {};
  }
};

}  // namespace

std::unique_ptr<Backend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

}  // namespace quorvel::platform::keychain
