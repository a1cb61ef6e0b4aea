/*
 * Carries DevTools commands and their replies over one websocket shared by many callers. A command
 * gets a number, a waiting slot under that number and a place in the outgoing queue; a single task
 * writes the queue to the socket and hands each reply to the slot with its number. The slots and
 * the `ended` flag are the state shared between callers and that task, both guarded by the
 * waiters' mutex. The slot must be in place before the text is queued, and when the task ends it
 * closes the queue before it clears the slots.
 */
#include "cdp/wire.hpp"

#include <utility>

#include "base/async/time.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;

// Counted in bytes. The cut backs up to a character boundary, so a two-byte character starting at
// byte 199 is left out whole and 199 bytes remain.
constexpr std::size_t kRefusalLimit = 200;
constexpr std::string_view kClosed = "the local browser has closed";

// Chrome cuts page texts in UTF-16 units, so a reply may carry half a surrogate pair.
const base::JsonReadOptions kReplyReading{.max_depth = base::kJsonMaxDepth,
                                          .lone_surrogates_to_replacement = true};

// Null params are written as `{}`. The method and the session id go through the JSON string
// writer, which quotes and escapes them.
std::string command_text(std::uint64_t id, std::string_view method, const base::JsonValue& params,
                         const std::optional<std::string>& session_id) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":";
  base::append_json_string(out, method);
  out += ",\"params\":";
  out += params.is_null() ? std::string("{}") : base::write_json_value(params);
  if (session_id) {
    out += ",\"sessionId\":";
    base::append_json_string(out, *session_id);
  }
  out += '}';
  return out;
}

// Returns when the queue has ended or a write fails. Either one also ends the reading side,
// through the race in `run_devtools_wire`.
asio::awaitable<void> write_queued(platform::net::WebSocket& socket,
                                   base::async::UnboundedReceiver<std::string>& outgoing) {
  for (;;) {
    std::optional<std::string> text = co_await outgoing.recv();
    if (!text) co_return;
    if (!co_await socket.write_text(std::move(*text))) co_return;
  }
}

asio::awaitable<void> route_replies(platform::net::WebSocket& socket, DevToolsWaiters& waiters) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return;
    if (message->binary) continue;
    std::optional<DevToolsIncoming> incoming = read_devtools_reply(message->data);
    if (!incoming) continue;
    // The sender is moved out under the lock and used after it is released, so a caller is not
    // woken while the mutex is held.
    std::optional<base::async::OneshotSender<DevToolsReply>> slot;
    {
      std::lock_guard lock(waiters.mutex);
      auto found = waiters.slots.find(incoming->id);
      // An id that was never sent, was already answered or was given up.
      if (found == waiters.slots.end()) continue;
      slot.emplace(std::move(found->second));
      waiters.slots.erase(found);
    }
    // A caller that gave up has dropped its end; the reply goes with it.
    (void)slot->send(std::move(incoming->reply));
  }
}

}  // namespace

std::optional<DevToolsIncoming> read_devtools_reply(std::string_view text) {
  auto parsed = base::parse_json(text, kReplyReading);
  if (!parsed) return std::nullopt;
  const base::JsonNode* id = parsed->find("id");
  // The id has to be an unsigned integer as written: -1, 2.5, 7.0 and "7" are all dropped.
  if (id == nullptr || id->get<std::uint64_t>() == nullptr) return std::nullopt;
  // The reply starts as JSON null, so `{"id":7}` with neither error nor result is still an answer.
  DevToolsIncoming incoming{*id->get<std::uint64_t>(), base::JsonValue()};
  // Looked up before the result and by presence alone: `"error":null` is a refusal with the
  // default message, and an error next to a result wins.
  if (const base::JsonNode* error = parsed->find("error")) {
    const base::JsonNode* message = error->find("message");
    const std::string* text_of = message != nullptr ? message->get<std::string>() : nullptr;
    incoming.reply = DevToolsRefusal{base::cut_at_char_boundary(
        text_of != nullptr ? *text_of : std::string("an unknown error"), kRefusalLimit)};
    return incoming;
  }
  if (base::JsonNode* result = parsed->find("result")) {
    auto value = base::to_json_value(std::move(*result));
    // A dropped reply leaves its slot in place, so the caller waits until its time limit.
    if (!value) return std::nullopt;
    incoming.reply = std::move(*value);
  }
  return incoming;
}

DevToolsWire::DevToolsWire(platform::net::WebSocket socket, std::chrono::milliseconds reply_limit)
    : DevToolsWire(std::move(socket), reply_limit, base::async::unbounded_channel<std::string>()) {}

// `waiters_` is declared before `reader_` and so is set when the task starts. The task holds its
// own share, so the slots outlive the wire if they have to.
DevToolsWire::DevToolsWire(platform::net::WebSocket socket, std::chrono::milliseconds reply_limit,
                           Channel channel)
    : waiters_(std::make_shared<DevToolsWaiters>()),
      outgoing_(channel.first),
      reader_(base::async::spawn(run_devtools_wire(std::move(socket), std::move(channel.second), waiters_))),
      reply_limit_(reply_limit) {}

DevToolsWire::~DevToolsWire() { reader_.abort(); }

asio::awaitable<void> run_devtools_wire(platform::net::WebSocket socket,
                                        base::async::UnboundedReceiver<std::string> outgoing,
                                        std::shared_ptr<DevToolsWaiters> waiters) {
  // Only this task touches the socket: one branch writes, the other reads, and the first to end
  // ends the other.
  (void)co_await base::async::race(write_queued(socket, outgoing), route_replies(socket, *waiters));
  // Closed before the waiters are taken, so a command sent from now on fails at once instead of
  // waiting for a reply nobody reads.
  outgoing.close();
  // Lives outside the locked block, so the senders are destroyed after the mutex is released.
  // Destroying them is what wakes the callers, who then report that the browser has closed.
  std::unordered_map<std::uint64_t, base::async::OneshotSender<DevToolsReply>> dropped;
  {
    std::lock_guard lock(waiters->mutex);
    waiters->ended = true;
    dropped.swap(waiters->slots);
  }
}

void forget_devtools_waiter(DevToolsWire& wire, std::uint64_t id) {
  std::lock_guard lock(wire.waiters_->mutex);
  wire.waiters_->slots.erase(id);
}

// The wire must outlive this call, which uses it again after the wait.
asio::awaitable<base::Result<base::JsonValue>> send_devtools_command(DevToolsWire& wire, std::string method,
                                                                     base::JsonValue params,
                                                                     std::optional<std::string> session_id) {
  // Relaxed order is enough, since the number has to be unique and orders nothing else.
  const std::uint64_t id = wire.next_id_.fetch_add(1, std::memory_order_relaxed);
  std::string text = command_text(id, method, params, session_id);
  auto [slot, reply] = base::async::oneshot_channel<DevToolsReply>();
  {
    // A slot taken once the reader has ended would never be answered.
    std::lock_guard lock(wire.waiters_->mutex);
    if (wire.waiters_->ended) co_return base::fail(ErrorKind::Unavailable, kClosed);
    wire.waiters_->slots.insert_or_assign(id, std::move(slot));
  }
  // The task may have closed the queue after the `ended` check above; the slot just taken is then
  // removed again.
  if (!wire.outgoing_.send(std::move(text))) {
    forget_devtools_waiter(wire, id);
    co_return base::fail(ErrorKind::Unavailable, kClosed);
  }
  auto waited = co_await base::async::with_timeout(wire.reply_limit_, reply.recv());
  std::expected<DevToolsReply, base::async::Closed> got = std::unexpected(base::async::Closed{});
  if (waited) {
    got = std::move(*waited);
  } else if (std::optional<DevToolsReply> late = reply.try_recv()) {
    // A reply that is already there wins over the limit.
    got = std::move(*late);
  } else {
    forget_devtools_waiter(wire, id);
    co_return base::fail(ErrorKind::Unavailable, "the local browser did not answer in time");
  }
  // The sender was destroyed without a reply because the reading task ended.
  if (!got) co_return base::fail(ErrorKind::Unavailable, kClosed);
  if (auto* refusal = std::get_if<DevToolsRefusal>(&*got))
    co_return base::fail(ErrorKind::Unavailable, "the browser refused " + method + ": " + refusal->message);
  co_return std::move(std::get<base::JsonValue>(*got));
}

}  // namespace quorvel::cdp
