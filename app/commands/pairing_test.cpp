/*
 * Runs the pairing command against a fake chat server and checks what each attempt leaves behind:
 * the result, the stored device, the published status and the wake count. Where a special reply is
 * needed it is scripted first, then pair() runs and the request the server recorded is read back.
 * One test also runs the relay client through connection and revocation. The last one needs no
 * server and reaches the status command through the page's command table.
 */
#include "app/commands/pairing.hpp"

#include <gtest/gtest.h>

#include "app/commands/bodies.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/base64.hpp"
#include "relay/crypto.hpp"
#include "relay/test_chat_server_suite.hpp"

namespace quorvel::app::commands {
namespace {

using relay::test::FakeChatServer;
using Json = FakeChatServer::Json;

// The runtime, the server and the relay context come from the suite; this class only adds
// shortcuts for running a pairing and looking at its traces.
class Pairing : public relay::test::ChatServerSuite {
 protected:
  // Runs the command to its end. If block_on has no result to give, that becomes a default
  // EngineError, so a test has only one result to look at.
  base::Result<std::string> pair() {
    auto done = runtime_.block_on(start_device_pairing(context_));
    if (!done) return std::unexpected(base::EngineError{});
    return std::move(*done);
  }
  // The next pairing the server saw, and the server's next reply scripted first.
  Json pair_with_reply(const Json& reply, base::Result<std::string>& result) {
    // The script has to be in place before pair() sends its request.
    EXPECT_FALSE(server_->command({{"op", "pairing_replies"}, {"replies", Json::array({reply})}}));
    result = pair();
    return server_->next("pairing").value_or(Json{});
  }
  // Reads the store afresh on each call, so a test sees what was really saved and not what the
  // command claimed.
  std::optional<relay::StoredDevice> stored() const { return relay::read_stored_device(*context_.device_store); }

};

TEST_F(Pairing, RegistersANewDeviceStoresItAndWakesTheRelay) {
  // Subscribed before the pairing, so the receiver is there when the wake goes out.
  auto wake = context_.relay_wake.subscribe();
  const auto result = pair();
  ASSERT_TRUE(result) << base::display(result.error());
  const auto seen = server_->next("pairing");
  ASSERT_TRUE(seen);
  EXPECT_TRUE((*seen)["ok"].get<bool>()) << seen->dump();  // the server checked the proof and the body
  const std::string id = (*seen)["device_id"];
  // The expected text is built from the id and the number the server recorded, which shows that
  // the code and the expiry reach the page unchanged.
  EXPECT_EQ(*result, R"({"device_id":")" + id + R"(","code":"CODE-)" + std::to_string((*seen)["n"].get<int>()) +
                         R"(","expires_at":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ((*seen)["headers"]["user-agent"], "Quorvel-Test/1");
  EXPECT_EQ((*seen)["headers"]["content-type"], "application/json");

  const auto device = stored();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_id, id);
  // The key that was sent must belong to the stored identity; otherwise the server would know the
  // device by a key this computer does not hold.
  const Json body = Json::parse((*seen)["body"].get<std::string>());
  EXPECT_EQ(body["hpke_public_key"], base::base64url_encode(device->keys.hpke_public_key));
  EXPECT_EQ(body["name"], "Компьютер с macOS");
  EXPECT_EQ(relay::read_device_status(context_.device_status), (relay::DeviceStatus{relay::DeviceState::Pending, id}));
  // The watch holds a count starting at 0, so 1 means a single wake for a single pairing.
  EXPECT_EQ(*wake.borrow_and_update(), 1u);

  // A second pairing makes its own identity and replaces the first.
  ASSERT_TRUE(pair());
  const auto second = stored();
  ASSERT_TRUE(second);
  EXPECT_NE(second->device_id, id);
  EXPECT_NE(second->keys.hpke_public_key, device->keys.hpke_public_key);
}

TEST_F(Pairing, EveryAnswerOfTheServerHasItsOutcome) {
  struct Case {
    Json reply;
    std::optional<std::string> error;  // none: paired
    std::string stored_prefix;         // the stored text's start when paired
  };
  // The rows mark how strict the reader is. A complete array, an empty device id and an id with
  // URL characters all pass; an unknown field, trailing text, a repeated key, a short array and a
  // number in place of a string do not. A dot in the id has an error of its own, and the statuses
  // 500 and 403 count as a refusal.
  const Case cases[] = {
      {{{"form", "array"}, {"device_id", "arr-1"}}, std::nullopt, "arr-1."},
      {{{"device_id", ""}}, std::nullopt, "."},
      {{{"device_id", "a&b=c#d/e%f"}}, std::nullopt, "a&b=c#d/e%f."},
      {{{"status", 204}}, "Protocol: Chat's pairing answer is malformed", ""},
      {{{"body", R"({"device_id":"x","code":"c","expires_at":"e","ttl":"60"})"}},
       "Protocol: Chat's pairing answer is malformed", ""},
      {{{"body", R"({"device_id":"x","code":"c","expires_at":"e"} x)"}}, "Protocol: Chat's pairing answer is malformed",
       ""},
      {{{"body", R"({"device_id":"x","device_id":"x","code":"c","expires_at":"e"})"}},
       "Protocol: Chat's pairing answer is malformed", ""},
      {{{"body", R"(["x","c"])"}}, "Protocol: Chat's pairing answer is malformed", ""},
      {{{"body", R"({"device_id":1,"code":"c","expires_at":"e"})"}}, "Protocol: Chat's pairing answer is malformed", ""},
      {{{"device_id", "has.dot"}}, "Protocol: Chat's device id is malformed", ""},
      {{{"status", 500}}, "Unavailable: Chat refused the pairing", ""},
      {{{"status", 403}}, "Unavailable: Chat refused the pairing", ""},
  };
  for (const auto& c : cases) {
    // Emptied for every row, so a device saved by an earlier row cannot pass for this one's, and
    // the failing rows can expect an empty store.
    ASSERT_TRUE(context_.device_store->erase(providers::kDeviceAccount));
    // Starts out as an error, so a pairing that never filled it in could not look like a success.
    base::Result<std::string> result = std::unexpected(base::EngineError{});
    (void)pair_with_reply(c.reply, result);
    if (!c.error) {
      ASSERT_TRUE(result) << c.reply.dump() << " " << base::display(result.error());
      // The raw text is loaded because the prefix includes the dot after the id: an empty id is
      // stored as text starting with ".". The load can succeed and still hold no text, hence the
      // two tests below.
      auto text = context_.device_store->load(providers::kDeviceAccount);
      ASSERT_TRUE(text && *text) << c.reply.dump();
      EXPECT_TRUE((*text)->text().starts_with(c.stored_prefix)) << c.reply.dump();
      continue;
    }
    ASSERT_FALSE(result) << c.reply.dump();
    EXPECT_EQ(base::display(result.error()), *c.error) << c.reply.dump();
    EXPECT_FALSE(stored()) << c.reply.dump();
  }
}

TEST_F(Pairing, UpgradeRequiredRaisesBothWatchesAndRefusesWithoutTheNetwork) {
  base::Result<std::string> result = std::unexpected(base::EngineError{});
  (void)pair_with_reply({{"status", 426}}, result);
  ASSERT_FALSE(result);
  EXPECT_EQ(base::display(result.error()), "Unavailable: app update required");
  // start_device_pairing reads the first of these watches; the second has to go up together with
  // it.
  EXPECT_TRUE(*context_.update_required.borrow());
  EXPECT_TRUE(*context_.update_demand.borrow());
  EXPECT_FALSE(stored());
  EXPECT_EQ(relay::read_device_status(context_.device_status), relay::DeviceStatus{});

  // Counted after the 426 and compared after the second attempt: an equal count shows that the
  // refusal came without a request.
  const std::size_t pairings = server_->all("pairing").size();
  const auto again = pair();
  ASSERT_FALSE(again);
  EXPECT_EQ(base::display(again.error()), "Unavailable: app update required");
  EXPECT_EQ(server_->all("pairing").size(), pairings);
}

TEST_F(Pairing, AnUnreachableServerStoresNothing) {
  // Text that is no URL at all ends with the same message as a failed connection, since pair does
  // not tell the two apart.
  for (const char* address : {"https://localhost:1", "not a url", "https://127.0.0.1:1"}) {
    context_.base_address = address;
    const auto result = pair();
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(base::display(result.error()), "Unavailable: Chat could not be reached") << address;
  }
  // A server the device does not trust is as unreachable as one that does not answer.
  context_.base_address = server_->base_address();
  // The address is right again, but without the extra root the server's certificate is not
  // accepted, so the request still fails.
  context_.environment.extra_roots_pem.clear();
  EXPECT_FALSE(pair());
  EXPECT_FALSE(stored());
  EXPECT_EQ(relay::read_device_status(context_.device_status), relay::DeviceStatus{});
}

TEST_F(Pairing, AKeychainThatCannotSaveEndsThePairingWithItsError) {
  // Only saving fails, so the server has already answered when the pairing ends. The message
  // expected below is the store's own, not the one for a task that could not run.
  backend_->set_faults({.save = platform::keychain::Failure::StoreUnavailable, .load = {}, .remove = {}});
  const auto result = pair();
  ASSERT_FALSE(result);
  EXPECT_EQ(base::display(result.error()), "Unavailable: the credential store is unavailable");
  EXPECT_EQ(relay::read_device_status(context_.device_status), relay::DeviceStatus{});
  // No wake: the relay must not be sent to connect as a device that was never stored.
  EXPECT_EQ(*context_.relay_wake.borrow(), 0u);
}

TEST_F(Pairing, APairedDeviceConnectsAndOnceRevokedIsForgottenAsTheStatusCommandShows) {
  ASSERT_TRUE(pair());
  const std::string id = server_->next("pairing").value_or(Json{}).value("device_id", "");
  EXPECT_EQ(device_status_json(context_), R"({"state":"pending","device_id":")" + id + R"("})");
  context_.engine.host = std::make_shared<providers::ProviderHost>();  // no providers to announce
  // The client works on a clone of the context, yet the waits below watch context_: the two share
  // the device status.
  auto task = runtime_.spawn(relay::run_relay_client(relay::clone_relay_context(context_)));
  // Ties the client to this handle, so it does not run on after the test.
  task.abort_on_drop();
  // Waits for the command's JSON and not for a state, so device_status_json is tested along the
  // way. The result is false if the text has not appeared within 20 seconds.
  const auto status_becomes = [&](const std::string& json) {
    auto receiver = context_.device_status.subscribe();
    auto waited = runtime_.block_on(base::async::with_timeout(
        std::chrono::seconds(20), receiver.wait_for([&](const relay::DeviceStatus&) { return device_status_json(context_) == json; })));
    return waited && *waited;
  };
  ASSERT_TRUE(status_becomes(R"({"state":"connected","device_id":")" + id + R"("})"));
  // The server revokes the device: it closes with 4403 and refuses the reconnection at once.
  ASSERT_FALSE(server_->command({{"op", "relay_actions"}, {"actions", Json::array({"403"})}}));
  // The refusal is scripted before this close, because the client may try to reconnect as soon as
  // it is cut off.
  ASSERT_FALSE(server_->command({{"op", "close"}, {"code", 4403}}));
  ASSERT_TRUE(status_becomes(R"({"state":"unpaired","device_id":null})"));
  EXPECT_FALSE(stored());
}

TEST(DeviceStatusCommand, WritesEachStateAndIsWiredIntoThePageCommands) {
  ShellState shell;
  CommandCall call{shell, {}, "main", nullptr};
  // Taken from the page's command table and not called directly, so a missing registration fails
  // here.
  const auto body = page_command_bodies().device_status;
  ASSERT_TRUE(body);
  base::async::Runtime runtime;
  using enum relay::DeviceState;
  // State and id are written independently: an empty id stays "" and only an absent one becomes
  // null. The value 9 stands outside the enum and must read as offline.
  const std::pair<relay::DeviceStatus, const char*> cases[] = {
      {{Unpaired, std::nullopt}, R"({"state":"unpaired","device_id":null})"},
      {{Pending, "d\"1"}, R"({"state":"pending","device_id":"d\"1"})"},
      {{Connected, "d1"}, R"({"state":"connected","device_id":"d1"})"},
      {{Offline, ""}, R"({"state":"offline","device_id":""})"},
      {{static_cast<relay::DeviceState>(9), "d1"}, R"({"state":"offline","device_id":"d1"})"},
  };
  for (const auto& [status, json] : cases) {
    shell.relay.device_status.send(status);
    const auto result = runtime.block_on(body(call));
    // The outer test is that the runtime finished the command, the inner one that the command
    // succeeded.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, json);
  }
  // Only the registration is checked here; the tests above run the command itself.
  EXPECT_TRUE(page_command_bodies().start_device_pairing);
}

}  // namespace
}  // namespace quorvel::app::commands
