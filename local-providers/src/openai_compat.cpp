#include "openai_compat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "engine/proxy.hpp"
#include "engine/run.hpp"
#include "host.hpp"

// g++ 12 takes Asio's coroutine frames (a class operator new and delete pair) for a mismatched
// pair once it inlines one coroutine's start into another of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
namespace http = base::http;
using base::ErrorKind;
using base::JsonValue;

// OpenRouter asks apps to name themselves; its API base begins with this origin and "/".
constexpr std::string_view kOpenRouterApiOrigin = "https://openrouter.ai";
constexpr std::string_view kAppTitle = "Quorvel Desktop";
constexpr std::string_view kEndTurn = "end_turn";

bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

// The keychain may block (the Secret Service is a D-Bus call): the blocking pool asks it.
asio::awaitable<base::Result<std::optional<base::SecretString>>> load_key(const EngineHandles& engine,
                                                                           const ProviderEntry& entry) {
  auto load = [keys = engine.keys, entry] { return load_provider_key(*keys, entry); };
  auto loaded = co_await base::async::run_blocking(std::move(load));
  if (!loaded) co_return base::fail(ErrorKind::Unavailable, "the key could not be read");
  co_return std::move(*loaded);
}

// A JSON pointer step into an array ("/choices/0") or an object.
const JsonValue* first_choice(const JsonValue& value) {
  const JsonValue* choices = base::json_find(value, {"choices"});
  if (choices == nullptr) return nullptr;
  if (choices->is_array()) return choices->empty() ? nullptr : &choices->front();
  return base::json_find(*choices, {"0"});
}

std::optional<std::uint16_t> error_status(const JsonValue& error) {
  const JsonValue* code = base::json_find(error, {"code"});
  if (code == nullptr) return std::nullopt;
  if (code->is_number_unsigned()) {
    const auto n = code->get<std::uint64_t>();
    if (n < 65'536) return static_cast<std::uint16_t>(n);
  } else if (code->is_number_integer()) {
    const auto n = code->get<std::int64_t>();
    if (n >= 0 && n < 65'536) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

// A server may echo the key it was sent into its error text; the error never carries it.
void hide_key(std::string& text, std::string_view key) {
  if (key.empty()) return;
  constexpr std::string_view kHidden = "[key]";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kHidden.size())) {
    text.replace(at, key.size(), kHidden);
  }
}

base::EngineError stream_error(const JsonValue& error, std::string_view hidden) {
  const JsonValue* text = base::json_find(error, {"message"});
  std::string message = text != nullptr && text->is_string() ? text->get<std::string>() : "the provider failed";
  const ErrorKind kind =
      base::classify_provider_error(message + " " + base::write_json_value(error), error_status(error));
  hide_key(message, hidden);
  return base::engine_error_new(kind, message);
}

// The payload of one line (its line feed included), when it is a "data:" line.
std::optional<std::string> data_payload(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  std::string rest = base::decode_utf8_lossy(line.substr(kData.size()));
  const std::string_view trimmed = base::trim_unicode_whitespace(rest);
  // Only the leading white space goes: "[DONE] " is not "[DONE]".
  const std::size_t lead = trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
  rest.erase(0, lead);
  return rest;
}

// An error answer to the chat request: at most the first 64 KiB of its text.
asio::awaitable<base::EngineError> chat_status_error(http::Response& response, std::string_view hidden) {
  std::string text;
  while (text.size() < kErrorBodyLimit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    text.append(**chunk, 0, kErrorBodyLimit - text.size());
  }
  text = base::decode_utf8_lossy(text);
  const ErrorKind kind = base::classify_provider_error(text, response.status());
  hide_key(text, hidden);
  co_return base::engine_error_new(kind, "HTTP " + status_text(response.status()) + ": " + text);
}

}  // namespace

base::Result<http::HttpClient> make_provider_http_client(const ProviderHost& host, std::string_view base,
                                                         std::optional<std::chrono::milliseconds> total) {
  QV_TRY(const ProxySetting setting, read_proxy_setting(host));
  http::ClientOptions options;
  options.default_headers = {{"User-Agent", "quorvel-desktop/" + host.app_version}};
  options.connect_timeout = kEndpointConnectLimit;
  options.max_redirects = 0;
  options.proxy = curl_proxy_for(setting, base);
  options.timeout = total;
  if (host.network) options.network = *host.network;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return base::fail(ErrorKind::Unavailable, "the HTTP client could not start");
  return std::move(*client);
}

http::RequestBuilder endpoint_headers(const EndpointRequest& request, const http::HttpClient& client,
                                      http::Method method, std::string_view path) {
  std::string_view base = request.base;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + 1 + path.size());
  url.append(base).append("/").append(path);
  http::RequestBuilder builder = http::http_request_to_url(client, method, url);
  if (request.key) {
    constexpr std::string_view kBearer = "Bearer ";
    base::SecretString value(kBearer.size() + request.key->size());
    std::copy(kBearer.begin(), kBearer.end(), value.bytes().begin());
    std::copy(request.key->bytes().begin(), request.key->bytes().end(), value.bytes().begin() + kBearer.size());
    builder.add_sensitive_header("Authorization", value);
  }
  const std::string_view stored = request.base;
  if (stored.starts_with(kOpenRouterApiOrigin) && stored.size() > kOpenRouterApiOrigin.size() &&
      stored[kOpenRouterApiOrigin.size()] == '/') {
    builder.add_header_text("HTTP-Referer", base::build::kMakerSite).add_header_text("X-Title", kAppTitle);
  }
  return builder;
}

base::EngineError endpoint_error(const http::HttpError& failure) {
  if (failure.kind == http::HttpErrorKind::TimedOut) {
    return base::engine_error_new(ErrorKind::Unavailable, "the endpoint timed out");
  }
  return base::engine_error_new(ErrorKind::Unavailable, "the endpoint is unreachable");
}

std::string status_text(std::uint16_t status) {
  const auto phrase = http::standard_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.value_or("<unknown status code>"));
}

asio::awaitable<base::Result<JsonValue>> read_endpoint_json(const EndpointRequest& request, std::string_view path) {
  auto client = make_provider_http_client(*request.host, request.base, kEndpointJsonLimit);
  if (!client) co_return std::unexpected(std::move(client).error());
  http::RequestBuilder builder = endpoint_headers(request, *client, http::Method::Get, path);
  builder.max_body_bytes(kEndpointJsonBodyLimit);
  auto response = co_await std::move(builder).send();
  if (!response) co_return std::unexpected(endpoint_error(response.error()));
  if (!is_success(response->status())) {
    co_return base::fail(base::classify_provider_error("", response->status()),
                         std::string(path) + ": HTTP " + status_text(response->status()));
  }
  auto body = co_await response->read_body();
  if (!body) co_return base::fail(ErrorKind::Unavailable, "the answer broke");
  auto value = base::parse_json_value(*body);
  if (!value) co_return base::fail(ErrorKind::Protocol, "the answer is malformed");
  co_return std::move(*value);
}

asio::awaitable<EndpointModels> list_endpoint_models(const EngineHandles& engine, const ProviderEntry& entry,
                                                     bool ask_keyed_endpoints) {
  auto key = co_await load_key(engine, entry);
  if (!key) {
    if (key.error().kind == ErrorKind::AuthRequired) co_return EndpointModels{health::NeedsKey{}, {}};
    co_return EndpointModels{health::Unsupported{}, {}};
  }
  const auto* endpoint = std::get_if<driver::OpenAiCompatible>(&entry.driver);
  if (endpoint == nullptr) co_return EndpointModels{health::Unsupported{}, {}};
  if (endpoint->needs_key && !ask_keyed_endpoints) co_return EndpointModels{health::Ready{}, {}};

  const EndpointRequest request{std::move(*key), endpoint->base, engine.host.get()};
  auto answer = co_await read_endpoint_json(request, "models");
  if (!answer) {
    if (answer.error().kind == ErrorKind::AuthRequired) co_return EndpointModels{health::NeedsKey{}, {}};
    co_return EndpointModels{health::Unreachable{}, {}};
  }
  EndpointModels models{health::Ready{}, {}};
  const JsonValue* data = base::json_find(*answer, {"data"});
  if (data != nullptr && data->is_array()) {
    for (const JsonValue& item : *data) {
      if (auto id = json_id_text(item)) models.ids.push_back(std::move(*id));
    }
  }
  co_return models;
}

asio::awaitable<std::optional<ProviderBalance>> read_endpoint_balance(const EngineHandles& engine,
                                                                      const ProviderEntry& entry,
                                                                      std::string_view balance_path) {
  auto key = co_await load_key(engine, entry);
  const auto* endpoint = std::get_if<driver::OpenAiCompatible>(&entry.driver);
  if (!key || endpoint == nullptr) co_return std::nullopt;
  const EndpointRequest request{std::move(*key), endpoint->base, engine.host.get()};
  auto answer = co_await read_endpoint_json(request, balance_path);
  if (!answer) co_return std::nullopt;
  auto balance = balance_from_json(*answer);
  if (!balance) co_return std::nullopt;
  co_return std::move(*balance);
}

asio::awaitable<base::Result<std::string>> stream_chat_completion(const EngineHandles& engine,
                                                                 const ProviderEntry& entry,
                                                                 const std::optional<std::string>& model,
                                                                 const std::vector<ChatMessage>& messages,
                                                                 const DeltaFn& delta) {
  auto key = co_await load_key(engine, entry);
  if (!key) co_return std::unexpected(std::move(key).error());
  if (!model) co_return base::fail(ErrorKind::InvalidRequest, "this provider needs a model id");
  const auto* endpoint = std::get_if<driver::OpenAiCompatible>(&entry.driver);
  if (endpoint == nullptr) co_return base::fail(ErrorKind::InvalidRequest, "unknown provider");
  auto body = chat_request_body(*model, messages);
  if (!body) co_return std::unexpected(std::move(body).error());

  const EndpointRequest request{std::move(*key), endpoint->base, engine.host.get()};
  auto client = make_provider_http_client(*engine.host, request.base, std::nullopt);
  if (!client) co_return std::unexpected(std::move(client).error());
  http::RequestBuilder builder = endpoint_headers(request, *client, http::Method::Post, "chat/completions");
  builder.add_header_text("Accept", "text/event-stream")
      .add_header_text("Content-Type", "application/json")
      .body(std::move(*body));
  auto response = co_await std::move(builder).send();
  if (!response) co_return std::unexpected(endpoint_error(response.error()));
  const std::string_view sent_key = request.key ? request.key->text() : std::string_view();
  if (!is_success(response->status())) {
    co_return std::unexpected(co_await chat_status_error(*response, sent_key));
  }

  ChatStreamReader reader(sent_key);
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return base::fail(ErrorKind::Unavailable, "the stream broke");
    // What is left without a line feed at the end is never handled.
    if (!*chunk) co_return std::string(kEndTurn);
    if (auto end = reader.feed(**chunk, delta)) co_return std::move(*end);
  }
}

std::optional<std::string> json_id_text(const JsonValue& value) {
  const JsonValue* id = base::json_find(value, {"id"});
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

base::Result<ProviderBalance> balance_from_json(const JsonValue& answer) {
  const auto malformed = [] { return base::fail(ErrorKind::Protocol, "the balance is malformed"); };
  const JsonValue* value = base::json_find(answer, {"data", "available_balance"});
  if (value == nullptr || !value->is_number()) return malformed();
  const double amount = value->get<double>();
  if (!std::isfinite(amount) || std::fabs(amount) > 1e12) return malformed();
  // Exact and locale-free: the nearest hundredth, ties to even; "-0.00" reads as 0.
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), amount, std::chars_format::fixed, 2);
  if (written.ec != std::errc()) return malformed();
  std::string digits(text, written.ptr);
  std::erase(digits, '.');
  std::int64_t cents = 0;
  const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), cents);
  if (read.ec != std::errc() || read.ptr != digits.data() + digits.size()) return malformed();
  return ProviderBalance{cents, "USD"};
}

SseReader::Fed SseReader::feed(std::string_view chunk) {
  Fed fed;
  // The held rest has no line feed: only the new bytes are searched.
  std::size_t scan = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  for (std::size_t end = buffer_.find('\n', scan); end != std::string::npos; end = buffer_.find('\n', scan)) {
    if (auto payload = data_payload(std::string_view(buffer_).substr(start, end + 1 - start))) {
      fed.payloads.push_back(std::move(*payload));
    }
    start = scan = end + 1;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > line_limit_) {
    fed.payloads.clear();
    fed.oversized = true;
  }
  return fed;
}

ChatPayload read_chat_payload(std::string_view payload, std::string_view hidden) {
  if (payload == "[DONE]") return chat_payload::Finished{};
  // A delta cut between the halves of a surrogate pair is still text.
  auto value = base::parse_json_value(payload, {.lone_surrogates_to_replacement = true});
  if (!value) return chat_payload::Ignored{};
  if (value->is_object()) {
    if (const auto error = value->find("error"); error != value->end()) return stream_error(*error, hidden);
  }
  const JsonValue* choice = first_choice(*value);
  if (choice == nullptr) return chat_payload::Ignored{};
  const JsonValue* tools = base::json_find(*choice, {"delta", "tool_calls"});
  if (tools != nullptr && !tools->is_null()) {
    return base::engine_error_new(ErrorKind::ToolDenied, "the model asked for a tool; Chat Mode runs none");
  }
  const JsonValue* content = base::json_find(*choice, {"delta", "content"});
  if (content == nullptr || !content->is_string() || content->get_ref<const std::string&>().empty()) {
    return chat_payload::Ignored{};
  }
  return chat_payload::Text{content->get<std::string>()};
}

std::optional<base::Result<std::string>> ChatStreamReader::feed(std::string_view chunk, const DeltaFn& delta) {
  SseReader::Fed fed = lines_.feed(chunk);
  if (fed.oversized) return base::fail(ErrorKind::Protocol, "the provider sent an oversized event");
  for (std::string& payload : fed.payloads) {
    ChatPayload read = read_chat_payload(payload, hidden_);
    if (auto* text = std::get_if<chat_payload::Text>(&read)) {
      delta(std::move(text->text));
    } else if (std::holds_alternative<chat_payload::Finished>(read)) {
      return std::string(kEndTurn);
    } else if (auto* error = std::get_if<base::EngineError>(&read)) {
      return std::unexpected(std::move(*error));
    }
  }
  return std::nullopt;
}

base::Result<std::string> chat_request_body(const std::string& model, const std::vector<ChatMessage>& messages) {
  // Sent as given: a text that is not UTF-8 cannot be, rather than be repaired into another.
  bool encodable = base::is_valid_utf8(model);
  std::size_t size = model.size() + 64;
  for (const ChatMessage& message : messages) {
    encodable = encodable && base::is_valid_utf8(message.content);
    size += message.content.size() + 40;
  }
  if (!encodable) return base::fail(ErrorKind::InvalidRequest, "the messages could not be encoded");
  std::string body;
  body.reserve(size);
  body += R"({"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"content":)";
    base::append_json_string(body, messages[i].content);
    body += R"(,"role":)";
    base::JsonCodec<ChatRole>::write(body, messages[i].role);
    body += '}';
  }
  body += R"(],"model":)";
  base::append_json_string(body, model);
  body += R"(,"stream":true})";
  return body;
}

}  // namespace quorvel::providers

#pragma GCC diagnostic pop
