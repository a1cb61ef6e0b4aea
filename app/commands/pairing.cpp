/*
 * Registers a fresh device identity with the chat server, stores it and reports the device's
 * status to the page. start_device_pairing takes the pairing lock and leaves the work to pair,
 * which makes the keys, posts them with a proof, checks the answer and saves the device. Only
 * after that save is the Pending status published and the relay woken, so a pairing that fails
 * does neither. device_status_json just reads the shared status.
 */
#include "app/commands/pairing.hpp"

#include <chrono>
#include <utility>

#include "app/commands/guard.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/http/client.hpp"
#include "relay/crypto.hpp"

namespace quorvel::app::commands {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
using boost::asio::awaitable;

constexpr std::string_view kUnreachable = "Chat could not be reached";
constexpr std::string_view kRefused = "Chat refused the pairing";
constexpr std::string_view kMalformedAnswer = "Chat's pairing answer is malformed";
constexpr std::string_view kMalformedId = "Chat's device id is malformed";
// The pairing lock is held while the server answers, and the relay waits for it to forget a
// refused device: the request may not hang.
constexpr auto kPairingLimit = 30s;
// 65,536 bytes is ample for an answer of three short strings and bounds what is taken in from the
// server.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

base::EngineError unavailable(std::string_view message) {
  return engine_error_from_literal(base::ErrorKind::Unavailable, message);
}
base::EngineError protocol(std::string_view message) {
  return engine_error_from_literal(base::ErrorKind::Protocol, message);
}

// The borrowed reference ends with this function, so the callers never hold it across a co_await.
bool update_required(const relay::RelayContext& relay) {
  const base::async::WatchRef<bool> required = relay.update_required.borrow();
  return *required;
}

// The key needs no escaping, since base64url text has no quotes or backslashes; the name goes
// through append_json_string.
std::string pairing_body(const relay::DeviceKeys& keys) {
  std::string body = R"({"hpke_public_key":")";
  body += base::base64url_encode(keys.hpke_public_key);
  body += R"(","name":)";
  base::append_json_string(body, kDeviceName);
  body += R"(,"platform":"macos"})";
  return body;
}

// A client of its own: the application's proxy setting does not apply to the pairing. (Made
// outside the coroutine: g++ 12 reports a mismatched frame delete when it inlines this there.)
http::HttpResult<http::HttpClient> pairing_client(const relay::RelayContext& relay) {
  http::ClientOptions options;
  options.timeout = kPairingLimit;
  if (!relay.environment.extra_roots_pem.empty()) {
    options.network.trusted_roots_pem.emplace(relay.environment.extra_roots_pem);
  }
  return http::HttpClient::create(std::move(options));
}

// Steps 5 to 12: the identity, the request, the answer and the keychain, under the lock.
awaitable<base::Result<PairingCode>> pair(const relay::RelayContext& relay) {
  const auto& clock = *relay.environment.clock;
  auto key_text = relay::new_device_key_text();
  // The same key text is parsed here for the request and stored at the end, so the saved identity
  // is the one the server was shown.
  if (!key_text) co_return std::unexpected(key_text.error());
  auto keys = relay::parse_device_keys(key_text->text());
  if (!keys) co_return std::unexpected(keys.error());

  const std::string address = relay.base_address + "/desktop/pairings";
  // A DPoP proof names the method and the URL it is for, so both must match the request built
  // below.
  auto proof = relay::build_dpop_proof(*keys, "POST", address, clock.realtime_clock());
  if (!proof) co_return std::unexpected(proof.error());

  auto client = pairing_client(relay);
  if (!client) co_return std::unexpected(unavailable(kUnreachable));
  auto request = http::http_request_to_url(*client, http::Method::Post, address);
  request.add_header_text("DPoP", *proof).add_header_text("Content-Type", "application/json");
  // A user agent that is missing or cannot be a header value is left out; it does not fail the
  // pairing.
  if (relay.user_agent && http::is_valid_header_value(*relay.user_agent)) {
    request.add_header_text("User-Agent", *relay.user_agent);
  }
  request.body(pairing_body(*keys)).max_body_bytes(kMaxAnswerBytes);
  auto response = co_await std::move(request).send();
  if (!response) co_return std::unexpected(unavailable(kUnreachable));
  // Tested ahead of the general range, because this status also switches the application to
  // update-required mode.
  if (response->status() == 426) {
    relay::mark_update_required(relay);
    co_return std::unexpected(unavailable(kUpdateRequired));
  }
  // A 204 passes here but fails further down as a malformed answer, since its empty body is not
  // JSON.
  if (response->status() < 200 || response->status() > 299) co_return std::unexpected(unavailable(kRefused));
  auto body = co_await response->read_body();
  if (!body) co_return std::unexpected(protocol(kMalformedAnswer));
  auto code = base::read_json<PairingCode>(*body);
  if (!code) co_return std::unexpected(protocol(kMalformedAnswer));
  // The stored text begins with the id and a dot, as in "arr-1.", so an id with a dot of its own
  // would blur where it ends.
  if (code->device_id.find('.') != std::string::npos) co_return std::unexpected(protocol(kMalformedId));

  const std::uint64_t paired_at = relay::unix_seconds_or_zero(clock.realtime());
  auto stored = relay::stored_device_text(code->device_id, paired_at, key_text->text());
  if (!stored) co_return std::unexpected(protocol(kMalformedId));
  auto save = [store = relay.device_store, text = std::move(*stored)] {
    return store->save(providers::kDeviceAccount, text);
  };
  // Two results are nested: the outer one tells whether the task ran, the inner one whether the
  // store took the text.
  auto saved = co_await base::async::run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(unavailable("the keychain could not be reached"));
  if (!*saved) co_return std::unexpected(saved->error());
  co_return std::move(*code);
}

}  // namespace

awaitable<base::Result<std::string>> start_device_pairing(const relay::RelayContext& relay) {
  if (update_required(relay)) co_return std::unexpected(unavailable(kUpdateRequired));
  base::async::AsyncMutex::Guard lock = co_await relay.pairing_lock->lock();
  // Another pairing may have been answered with 426 while this one waited for the lock, so the
  // flag is read again before any request is made.
  if (update_required(relay)) co_return std::unexpected(unavailable(kUpdateRequired));
  auto code = co_await pair(relay);
  if (!code) co_return std::unexpected(std::move(code).error());
  (void)relay::publish_device_status(relay.device_status, relay::DeviceState::Pending, code->device_id);
  base::async::notify_unit_watchers(relay.relay_wake);
  co_return base::write_json(*code);
}

std::string device_status_json(const relay::RelayContext& relay) {
  const relay::DeviceStatus status = relay::read_device_status(relay.device_status);
  std::string out = R"({"state":")";
  switch (status.state) {
    case relay::DeviceState::Unpaired: out += "unpaired"; break;
    case relay::DeviceState::Pending: out += "pending"; break;
    case relay::DeviceState::Connected: out += "connected"; break;
    // Offline shares this branch with any value outside the enum, so the page gets one of four
    // known words.
    default: out += "offline"; break;
  }
  out += R"(","device_id":)";
  if (status.device_id) {
    base::append_json_string(out, *status.device_id);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace quorvel::app::commands
