#include "platform/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/memory_backend.hpp"
#include "platform/testing/services.hpp"

extern char** environ;

namespace quorvel::platform::keychain {
namespace {

constexpr std::string_view kService = "example.quorvel.desktop.test";

// Why a call failed; none when it did not (so a success shows as a mismatch, not as garbage).
template <class Result>
std::optional<Failure> failure_of(const Result& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Both backends keep the same promises; the Secret Service one runs against a real daemon on a
// private session bus.
void check_backend_contract(Backend& backend) {
  const std::string account = "byok:openai";
  ASSERT_TRUE(backend.remove(kService, account).has_value());
  auto missing = backend.load(kService, account);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(backend.save(kService, account, base::SecretString("sk-first-key")).has_value());
  ASSERT_TRUE(backend.save(kService, account, base::SecretString("sk-second-key")).has_value());
  auto loaded = backend.load(kService, account);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->text(), "sk-second-key");

  // Another account and another service are separate items.
  auto other = backend.load(kService, "network:proxy");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  auto other_service = backend.load("example.other", account);
  ASSERT_TRUE(other_service.has_value());
  EXPECT_FALSE(other_service->has_value());

  // Data that is not UTF-8 is a failure, not a missing item.
  ASSERT_TRUE(backend.save(kService, "relay:device", base::SecretString("\xFF\xFE")).has_value());
  EXPECT_EQ(failure_of(backend.load(kService, "relay:device")), Failure::NotText);
  ASSERT_TRUE(backend.remove(kService, "relay:device").has_value());

  ASSERT_TRUE(backend.remove(kService, account).has_value());
  ASSERT_TRUE(backend.remove(kService, account).has_value());
  auto gone = backend.load(kService, account);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST(MemoryBackend, KeepsTheContract) {
  MemoryBackend backend;
  check_backend_contract(backend);
}

TEST(MemoryBackend, InjectedFaults) {
  MemoryBackend backend;
  backend.set_faults({.save = Failure::StoreUnavailable, .load = Failure::OperationFailed, .remove = {}});
  EXPECT_EQ(failure_of(backend.save(kService, "a", base::SecretString("x"))), Failure::StoreUnavailable);
  EXPECT_EQ(failure_of(backend.load(kService, "a")), Failure::OperationFailed);
  EXPECT_TRUE(backend.remove(kService, "a").has_value());
}

TEST(SecretServiceBackend, NoSessionBusIsUnavailable) {
  // Point the library at a bus that does not exist.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", 1);
  auto backend = make_secret_service_backend();
  EXPECT_EQ(failure_of(backend->load(kService, "a")), Failure::StoreUnavailable);
  EXPECT_EQ(failure_of(backend->save(kService, "a", base::SecretString("x"))), Failure::StoreUnavailable);
}

// libsecret keeps its bus and service for the whole process, so each of these tests makes a bus
// of its own (and, where asked, a Secret Service on it), then runs once more, alone, in a new
// process of this binary that uses that bus: the inner run does the checking.
class SecretServiceOnItsOwnBus : public ::testing::Test {
 protected:
  static bool inner() { return std::getenv("QV_KEYCHAIN_INNER") != nullptr; }
  static void run_inner_on_own_bus(bool with_secret_service);
};

void SecretServiceOnItsOwnBus::run_inner_on_own_bus(bool with_secret_service) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-keychain-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  std::filesystem::create_directory(folder / "bus");
  {
    auto bus = testing::PrivateBus::start(folder / "bus");
    ASSERT_TRUE(bus) << "dbus-daemon could not be started";
    std::optional<testing::KeyringDaemon> daemon =
        with_secret_service ? testing::KeyringDaemon::start(*bus, folder / "keyring") : std::nullopt;
    ASSERT_EQ(daemon.has_value(), with_secret_service) << "gnome-keyring-daemon could not be started";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env = {"QV_KEYCHAIN_INNER=1", "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the inner run failed (its output is above)";
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The daemon takes its name on the bus a moment after it starts.
std::unique_ptr<Backend> backend_once_the_store_answers() {
  auto backend = make_secret_service_backend();
  for (int i = 0; i < 200; ++i) {
    const auto answer = backend->load(kService, "a");
    if (answer || answer.error() != Failure::StoreUnavailable) break;
    ::usleep(50'000);
  }
  return backend;
}

// Locks the default collection as the person's session would, through the library itself.
bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(service);
  return locked;
}

// Items of the account, locked or not, found without unlocking anything.
unsigned item_count(std::string_view service_name, std::string_view account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return 0;
  const std::string service_z(service_name);
  const std::string account_z(account);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_z.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account_z.c_str()));
  GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  const unsigned count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  if (error != nullptr) g_error_free(error);
  g_object_unref(service);
  return count;
}

TEST_F(SecretServiceOnItsOwnBus, KeepsTheContractAgainstTheRealDaemon) {
  if (!inner()) return run_inner_on_own_bus(true);
  check_backend_contract(*backend_once_the_store_answers());
}

TEST_F(SecretServiceOnItsOwnBus, NoProviderOnTheBusIsAnUnavailableStore) {
  if (!inner()) return run_inner_on_own_bus(false);
  auto backend = make_secret_service_backend();
  EXPECT_EQ(failure_of(backend->load(kService, "a")), Failure::StoreUnavailable);
  EXPECT_EQ(failure_of(backend->save(kService, "a", base::SecretString("x"))), Failure::StoreUnavailable);
  EXPECT_EQ(failure_of(backend->remove(kService, "a")), Failure::StoreUnavailable);
}

// A locked collection whose unlock prompt nobody can answer: its items are there but can be
// neither read nor deleted, and saying so is the only true answer (a saved proxy must not fall
// back to none, a deleted key must not be reported gone).
TEST_F(SecretServiceOnItsOwnBus, ItemsThatStayLockedAreFailures) {
  if (!inner()) return run_inner_on_own_bus(true);
  auto backend = backend_once_the_store_answers();
  ASSERT_TRUE(backend->save(kService, "network:proxy", base::SecretString("http://p.test:3128")).has_value());
  auto loaded = backend->load(kService, "network:proxy");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded).text(), "http://p.test:3128");
  ASSERT_TRUE(lock_default_collection());

  EXPECT_EQ(failure_of(backend->load(kService, "network:proxy")), Failure::OperationFailed);
  EXPECT_EQ(failure_of(backend->remove(kService, "network:proxy")), Failure::OperationFailed);
  EXPECT_EQ(failure_of(backend->save(kService, "network:proxy", base::SecretString("x"))), Failure::OperationFailed);
  EXPECT_EQ(item_count(kService, "network:proxy"), 1u);
  // An account with no item at all is still missing, locked collection or not.
  auto missing = backend->load(kService, "byok:openai");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(backend->remove(kService, "byok:openai").has_value());
}

}  // namespace
}  // namespace quorvel::platform::keychain
