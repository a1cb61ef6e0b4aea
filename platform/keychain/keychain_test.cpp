#include "platform/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/keychain/memory_backend.hpp"

namespace quorvel::platform::keychain {
namespace {

constexpr std::string_view kService = "example.quorvel.desktop.test";

// Both backends keep the same promises; the Secret Service one runs against the real daemon
// that scripts/with-keyring starts in a private session bus.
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
  EXPECT_EQ(backend.load(kService, "relay:device").error(), Failure::NotText);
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
  EXPECT_EQ(backend.save(kService, "a", base::SecretString("x")).error(), Failure::StoreUnavailable);
  EXPECT_EQ(backend.load(kService, "a").error(), Failure::OperationFailed);
  EXPECT_TRUE(backend.remove(kService, "a").has_value());
}

TEST(SecretServiceBackend, KeepsTheContractAgainstTheRealDaemon) {
  if (std::getenv("QV_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "run through scripts/with-keyring";
  auto backend = make_secret_service_backend();
  check_backend_contract(*backend);
}

TEST(SecretServiceBackend, NoSessionBusIsUnavailable) {
  if (std::getenv("QV_KEYRING_SESSION") != nullptr) GTEST_SKIP() << "needs a process without a session bus";
  // Point the library at a bus that does not exist.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", 1);
  auto backend = make_secret_service_backend();
  EXPECT_EQ(backend->load(kService, "a").error(), Failure::StoreUnavailable);
  EXPECT_EQ(backend->save(kService, "a", base::SecretString("x")).error(), Failure::StoreUnavailable);
}

}  // namespace
}  // namespace quorvel::platform::keychain
