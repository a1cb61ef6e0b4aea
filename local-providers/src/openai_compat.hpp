// OpenAI-compatible endpoints: model servers on this computer, added servers and the vendors'
// APIs used with the person's own key. Every request builds a client of its own, so a changed
// proxy setting applies to the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_run.hpp"
#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/json_value.hpp"
#include "base/secret.hpp"
#include "engine/catalogue.hpp"
#include "engine/handles.hpp"
#include "engine/views.hpp"
#include "turn.hpp"

namespace quorvel::providers {

// The limits of one request: connecting, a JSON GET whole, an error answer's text kept, and the
// unfinished line a stream may hold.
inline constexpr std::chrono::seconds kEndpointConnectLimit{10};
inline constexpr std::chrono::seconds kEndpointJsonLimit{3};
inline constexpr std::size_t kErrorBodyLimit = 65'536;
inline constexpr std::size_t kStreamLineLimit = 1'048'576;
// A JSON GET's body beyond this is a broken answer (the time limit alone would let a fast server
// fill memory).
inline constexpr std::size_t kEndpointJsonBodyLimit = 16 << 20;

// What one endpoint request needs. The key is wiped when the request is released.
struct EndpointRequest {
  std::optional<base::SecretString> key;
  std::string base;
  const ProviderHost* host = nullptr;
};

// A client for requests to `base`: the User-Agent, the connect limit, no redirects, the proxy the
// setting gives (none at all for a loopback http base) and, when given, a limit on each whole
// request. A proxy slot holding an error gives that error.
[[nodiscard]] base::Result<base::http::HttpClient> make_provider_http_client(
    const ProviderHost& host, std::string_view base, std::optional<std::chrono::milliseconds> total);

// The request for the base joined with `path` by one "/", with the key as a bearer token and
// OpenRouter's two attribution headers where the base is OpenRouter's.
[[nodiscard]] base::http::RequestBuilder endpoint_headers(const EndpointRequest& request,
                                                          const base::http::HttpClient& client,
                                                          base::http::Method method, std::string_view path);

// "the endpoint timed out" for a time limit, "the endpoint is unreachable" otherwise.
[[nodiscard]] base::EngineError endpoint_error(const base::http::HttpError& failure);

// "404 Not Found"; a status without a standard phrase is followed by "<unknown status code>".
[[nodiscard]] std::string status_text(std::uint16_t status);

// One GET of `path`, read whole and parsed, within 3 seconds.
[[nodiscard]] boost::asio::awaitable<base::Result<base::JsonValue>> read_endpoint_json(
    const EndpointRequest& request, std::string_view path);

// The value's "id" member when the value is an object and the member a text.
[[nodiscard]] std::optional<std::string> json_id_text(const base::JsonValue& value);

// An endpoint's health and the model ids it listed.
struct EndpointModels {
  ProviderHealth health;
  std::vector<std::string> ids;
};

// Checks an endpoint entry as the listing (`ask_keyed_endpoints` false: an endpoint that needs a
// key is never asked) or the probe does. Never fails: failures are a health.
[[nodiscard]] boost::asio::awaitable<EndpointModels> list_endpoint_models(const EngineHandles& engine,
                                                                          const ProviderEntry& entry,
                                                                          bool ask_keyed_endpoints);

// The value at "/data/available_balance" as US cents, or the Protocol error the balance read
// drops.
[[nodiscard]] base::Result<ProviderBalance> balance_from_json(const base::JsonValue& answer);

// The account's balance at `balance_path`, or nothing when anything fails.
[[nodiscard]] boost::asio::awaitable<std::optional<ProviderBalance>> read_endpoint_balance(
    const EngineHandles& engine, const ProviderEntry& entry, std::string_view balance_path);

// Cuts a server-sent event stream into lines as chunks arrive, in any sizes: a line ends at a
// line feed only, and each "data:" line gives its payload (never joined with the next one).
class SseReader {
 public:
  explicit SseReader(std::size_t line_limit = kStreamLineLimit) : line_limit_(line_limit) {}

  struct Fed {
    std::vector<std::string> payloads;
    // The unfinished line passed its limit; the payloads of this chunk are not to be handled.
    bool oversized = false;
  };
  [[nodiscard]] Fed feed(std::string_view chunk);

 private:
  std::size_t line_limit_;
  std::string buffer_;  // the unfinished line
};

// What one chat-completion payload means for the turn.
namespace chat_payload {
struct Ignored {};
struct Text {
  std::string text;
};
struct Finished {};  // "[DONE]"
}  // namespace chat_payload
using ChatPayload =
    std::variant<chat_payload::Ignored, chat_payload::Text, chat_payload::Finished, base::EngineError>;
// `hidden` (the request's key) is replaced in an error's message.
[[nodiscard]] ChatPayload read_chat_payload(std::string_view payload, std::string_view hidden = {});

// The stream of one chat turn, chunk by chunk: deltas go to `delta`, and the turn's end (the stop
// reason or the failure) comes back once a chunk ends it. Pure but for `delta`.
class ChatStreamReader {
 public:
  // `hidden` must outlive the reader.
  explicit ChatStreamReader(std::string_view hidden = {}) : hidden_(hidden) {}
  [[nodiscard]] std::optional<base::Result<std::string>> feed(std::string_view chunk, const DeltaFn& delta);

 private:
  SseReader lines_;
  std::string_view hidden_;
};

// The chat body: {"messages":[{"content","role"}...],"model","stream":true}, keys in byte order.
[[nodiscard]] base::Result<std::string> chat_request_body(const std::string& model,
                                                          const std::vector<ChatMessage>& messages);

// One turn on the entry's endpoint, streamed: each delta goes to `delta` as its chunk is read;
// the result is "end_turn" or the failure. Dropping the operation closes the connection.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> stream_chat_completion(
    const EngineHandles& engine, const ProviderEntry& entry, const std::optional<std::string>& model,
    const std::vector<ChatMessage>& messages, const DeltaFn& delta);

}  // namespace quorvel::providers
