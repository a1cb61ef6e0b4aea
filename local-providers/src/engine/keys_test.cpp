/*
 * Drives a KeyStore over an in-memory keychain backend, then checks the two rules around it: which
 * catalogue entries accept a key, and which texts count as one. Failures come either from faults
 * queued in the backend or from a stored value that is not valid text. Each test builds its own
 * backend or host, so none depends on another's leftovers.
 */
#include "engine/keys.hpp"

#include <gtest/gtest.h>

#include "host.hpp"
#include "platform/keychain/memory_backend.hpp"

namespace quorvel::providers {
namespace {

using platform::keychain::Failure;
using platform::keychain::MemoryBackend;

TEST(KeyStore, SavesLoadsReplacesAndDeletes) {
  auto backend = std::make_shared<MemoryBackend>();
  const KeyStore store(backend, byok_service_name());
  EXPECT_EQ(byok_service_name(), "example.quorvel.desktop.byok");
  ASSERT_TRUE(store.save("byok:openai", base::SecretString("sk-aaaaaaaa")));
  ASSERT_TRUE(store.save("byok:openai", base::SecretString("sk-bbbbbbbb")));
  EXPECT_EQ((*store.load("byok:openai"))->text(), "sk-bbbbbbbb");
  ASSERT_TRUE(store.erase("byok:openai"));
  // Erasing an absent account succeeds too, so callers need not look first. The load after it is a
  // success holding an empty optional, not an error.
  ASSERT_TRUE(store.erase("byok:openai"));
  EXPECT_FALSE(store.load("byok:openai")->has_value());
}

TEST(KeyStore, FailuresHaveFixedMessages) {
  auto backend = std::make_shared<MemoryBackend>();
  const KeyStore store(backend, byok_service_name());
  auto expect = [](const base::EngineError& e, std::string_view message) {
    EXPECT_EQ(e.kind, base::ErrorKind::Unavailable);
    EXPECT_EQ(e.message, message);
  };
  // The byte FF cannot occur in UTF-8. The save accepts it, and the load is the step that refuses
  // it, with no backend fault set.
  ASSERT_TRUE(store.save(kDeviceAccount, base::SecretString("\xFF")));
  expect(store.load(kDeviceAccount).error(), "the key could not be read");

  // Three faults for the three calls below. OperationFailed gives a message per operation,
  // StoreUnavailable the same one for save, load and erase.
  backend->set_faults({Failure::OperationFailed, Failure::OperationFailed, Failure::OperationFailed});
  expect(store.save("a", base::SecretString("x")).error(), "the key could not be saved");
  expect(store.load("a").error(), "the key could not be read");
  expect(store.erase("a").error(), "the key could not be deleted");

  backend->set_faults({Failure::StoreUnavailable, Failure::StoreUnavailable, Failure::StoreUnavailable});
  expect(store.save("a", base::SecretString("x")).error(), "the credential store is unavailable");
  expect(store.load("a").error(), "the credential store is unavailable");
  expect(store.erase("a").error(), "the credential store is unavailable");
}

TEST(KeyStore, ProvidersTakingKeys) {
  ProviderHost host;
  Preferences prefs;
  prefs.servers = {{"custom:1", "Box", "http://127.0.0.1:8000"}, {"custom:2", "Hosted", "https://h.example"}};
  prefs.profiles = {{"byok:openai@1", "byok:openai", "Team"}};
  host.settings.acp_agents = {{"x", "X", "x", {}}};
  build_provider_catalogue(host, prefs);
  for (const char* id : {"byok:anthropic", "custom:1", "custom:2", "byok:openai@1"}) {
    EXPECT_TRUE(find_provider_taking_key(host, id).has_value()) << id;
  }
  // These ids are in the catalogue, so they must get a different message from the unknown id
  // below.
  for (const char* id : {"codex", "local:ollama", "acp:custom:x"}) {
    EXPECT_EQ(find_provider_taking_key(host, id).error().message, "this provider takes no API key") << id;
  }
  EXPECT_EQ(find_provider_taking_key(host, "byok:nope").error().message, "unknown provider");
}

TEST(KeyStore, KeyRule) {
  // Lengths 7 and 513 fail where 8 and 512 pass. Outer whitespace is trimmed, while an inner
  // blank, control byte or non-ASCII letter refuses the key. The split literals stop a hex escape
  // from taking in the digits after it.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abcdefg", std::nullopt},
      {"abcdefgh", "abcdefgh"},
      {std::string(512, 'k'), std::string(512, 'k')},
      {std::string(513, 'k'), std::nullopt},
      {"  sk-12345678 \n", "sk-12345678"},
      {"sk-1234 5678", std::nullopt},
      {"sk-1234\x01" "5678", std::nullopt},
      {"sk-1234\xC3\xA9" "5678", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = check_byok_key(text);
    // An ASSERT, because the lines below dereference expected whenever r holds a key.
    ASSERT_EQ(r.has_value(), expected.has_value()) << text;
    if (r) {
      EXPECT_EQ(r->text(), *expected);
    } else {
      EXPECT_EQ(r.error().message, "the key must be 8 to 512 visible characters");
    }
  }
}

}  // namespace
}  // namespace quorvel::providers
