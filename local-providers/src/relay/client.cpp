/*
 * Keeps a paired device connected to the relay over one websocket, reconnecting for as long as its
 * watches live. RelayLoop works in passes: read the stored device, sign and open the connection,
 * then run reader, writer, idle limit, supplier announcements and a watch side by side until one
 * ends. Each pass yields a PassOutcome, and handle turns it into a status, a wait or the removal
 * of the device before the next pass. Back-off and the immediate-reconnect flag carry over between
 * passes, while the outgoing queue and in-flight table are made anew for each connection.
 */
#include "relay/client.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "base/async/channel.hpp"
#include "base/async/time.hpp"
#include "base/http/client.hpp"
#include "base/url.hpp"
#include "cdp/tools.hpp"
#include "platform/net/websocket.hpp"
#include "relay/crypto.hpp"
#include "relay/frames.hpp"
#include "relay/roots.hpp"
#include "workspace/agent/dispatch.hpp"
#include "engine/turns.hpp"
#include "engine/views.hpp"

namespace quorvel::relay {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
namespace net = platform::net;
using boost::asio::awaitable;
using Steady = RelayClock::Steady;

// Waits run 5, 10, 20, 40, 60, 60 seconds and so on, as wait_backoff doubles the value after each
// full sleep.
constexpr Steady::duration kFirstBackoff = 5s;
constexpr Steady::duration kLongestBackoff = 60s;
constexpr Steady::duration kAttemptLimit = 20s;
constexpr Steady::duration kIdleLimit = 75s;
constexpr Steady::duration kSupplierRefresh = 300s;
// A refused device younger than this is taken as not confirmed yet rather than revoked.
constexpr std::uint64_t kPairingGraceSeconds = 660;
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
constexpr std::size_t kBufferBytes = 128 * 1024;

// The outcome of one pass through the loop.
struct PassOutcome {
  // Failed covers attempts that never became a connection and keeps the back-off growing; Ended
  // means a connection existed, so handle starts the back-off afresh.
  enum class Kind : std::uint8_t { UpdateRequired, Unpaired, Forbidden, Failed, Ended };
  Kind kind = Kind::Failed;
  std::string device_id;         // Forbidden
  std::uint64_t paired_at = 0;   // Forbidden
  // The server closed with the code is_forbidden_close looks for; handle may then reconnect
  // without waiting.
  bool forbidden_close = false;  // Ended

  static PassOutcome of(Kind kind) { return PassOutcome{kind, {}, 0, false}; }
  static PassOutcome forbidden(std::string device_id, std::uint64_t paired_at) {
    return PassOutcome{Kind::Forbidden, std::move(device_id), paired_at, false};
  }
  static PassOutcome ended(bool forbidden_close) { return PassOutcome{Kind::Ended, {}, 0, forbidden_close}; }
};
using Kind = PassOutcome::Kind;

// The first occurrence of `from` replaced by `to`.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  // Text without `from` comes back unchanged, which lets attempt chain the https and http
  // replacements: just the scheme that is present is rewritten.
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Subtracting on the right side keeps the test itself from overflowing. With a at max - 100 and b
// = 660 the result is max, where a plain sum would wrap to 559.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// When the idle limit of a connection ends: restarted by every incoming message.
struct IdleDeadline {
  std::shared_ptr<RelayClock> clock;
  Steady::time_point at;
  void restart() { at = clock->now() + kIdleLimit; }
};

class RelayLoop {
 public:
  // Members are initialised in declaration order, so context_ must stay declared ahead of the
  // clock and the receivers: they read it after the parameter has been moved from.
  explicit RelayLoop(RelayContext context)
      : context_(std::move(context)),
        clock_(context_.environment.clock),
        wake_(context_.relay_wake.subscribe()),
        update_required_(context_.update_required.subscribe()) {}

  awaitable<void> run() {
    for (;;) {
      // Marked before the flag is read, so a change landing in between still counts as new for the
      // later wait on changed().
      update_required_.mark_seen();
      if (required_now()) {
        if (!co_await update_required_.wait_for([](bool required) { return !required; })) co_return;
        backoff_ = kFirstBackoff;
        continue;
      }
      // Marked before the store is read: a wake sent while the pass is under way, for example by a
      // new pairing, stays unseen and cuts the next wait short.
      wake_.mark_seen();
      PassOutcome outcome = co_await pass();
      if (!co_await handle(std::move(outcome))) co_return;
    }
  }

 private:
  bool required_now() const {
    const async::WatchRef<bool> required = context_.update_required.borrow();
    return *required;
  }

  void publish(DeviceState state, std::optional<std::string_view> device_id) {
    (void)publish_device_status(context_.device_status, state, device_id);
  }

  awaitable<std::optional<StoredDevice>> read_device() {
    // Its own handle of the store: an aborted task does not wait for its blocking work. The
    // callable is a named local, since g++ 12 destroys a temporary in a co_await twice.
    auto load = [store = context_.device_store] { return read_stored_device(*store); };
    auto read = co_await async::run_blocking(std::move(load));
    // A blocking job that gave no result looks the same as an empty store, so pass reports
    // Unpaired for both.
    co_return read ? std::move(*read) : std::nullopt;
  }

  // A: one pass from the loop head to its outcome.
  awaitable<PassOutcome> pass() {
    if (required_now()) co_return PassOutcome::of(Kind::UpdateRequired);
    std::optional<StoredDevice> device = co_await read_device();
    if (!device) co_return PassOutcome::of(Kind::Unpaired);
    // Just Unpaired is lifted to Offline here. A Pending status from an earlier refusal stays
    // until the attempt settles it.
    if (read_device_status(context_.device_status).state == DeviceState::Unpaired) {
      publish(DeviceState::Offline, device->device_id);
    }
    co_return co_await attempt(std::move(*device));
  }

  // B: the connection attempt.
  awaitable<PassOutcome> attempt(StoredDevice device) {
    const std::string relay_address = context_.base_address + "/desktop/relay";
    std::string address = replace_first(replace_first(relay_address, "https://", "wss://"), "http://", "ws://");
    // Percent-encoded, so no id the server gave can change the address.
    address += "?device_id=" + base::percent_encode_component(device.device_id);
    // The proof covers the address in its http form and without the query, so it must be built
    // from relay_address and not from the rewritten websocket address.
    auto proof = build_dpop_proof(device.keys, "GET", relay_address, clock_->realtime_clock());
    if (!proof) co_return PassOutcome::of(Kind::Failed);

    // Shared, because the control-frame callback stored in the socket options needs the same
    // deadline that the reader and the idle limit use.
    auto idle = std::make_shared<IdleDeadline>(IdleDeadline{clock_, {}});
    net::WebSocketOptions options;
    options.headers.emplace_back("DPoP", std::move(*proof));
    // A value that cannot be a header is left out, so a bad user agent does not stop the device
    // from connecting.
    if (context_.user_agent && base::http::is_valid_header_value(*context_.user_agent)) {
      options.headers.emplace_back("User-Agent", *context_.user_agent);
    }
    options.max_message_bytes = kMaxMessageBytes;
    options.write_buffer_bytes = kBufferBytes;
    options.read_buffer_bytes = kBufferBytes;
    options.tls_roots_pem = builtin_roots_pem() + context_.environment.extra_roots_pem;
    // Control frames such as pings count as traffic too; without this a healthy connection with no
    // messages would be cut after 75 seconds.
    options.on_control = [idle](net::ControlFrame, std::string_view) { idle->restart(); };

    auto connected = co_await async::race(
        net::connect_websocket(std::move(address), std::move(options)),
        async::race(clock_->sleep_for(kAttemptLimit),
                    update_required_.wait_for([](bool required) { return required; })));
    // Index 1 is the inner race: its index 0 is the 20-second limit, its index 1 the
    // update-required watch, which the next lines tell apart.
    if (connected.index() == 1) {
      publish(DeviceState::Offline, device.device_id);
      const bool required = std::get<1>(connected).index() == 1;
      co_return PassOutcome::of(required ? Kind::UpdateRequired : Kind::Failed);
    }
    auto& socket = std::get<0>(connected);
    if (!socket) {
      const net::WebSocketError& error = socket.error();
      // HTTP 426 Upgrade Required raises the shared flag, so the loop parks at its head until the
      // flag is cleared instead of retrying.
      if (error.failure == net::WebSocketFailure::Refused && error.http_status == 426) {
        mark_update_required(context_);
        publish(DeviceState::Offline, device.device_id);
        co_return PassOutcome::of(Kind::UpdateRequired);
      }
      // No status is published here, since forbidden() still has to decide between a pairing not
      // yet confirmed and a device to forget.
      if (error.failure == net::WebSocketFailure::Refused && error.http_status == 403) {
        co_return PassOutcome::forbidden(device.device_id, device.paired_at);
      }
      // An address or header that makes no request is our own failure: the status stays.
      if (error.failure != net::WebSocketFailure::BadAddress) publish(DeviceState::Offline, device.device_id);
      co_return PassOutcome::of(Kind::Failed);
    }
    {
      // Remembered beyond this connection: if the server later refuses the same id, forbidden()
      // knows it was accepted once and skips the grace period.
      std::lock_guard lock(context_.last_connected->mutex);
      context_.last_connected->device_id = device.device_id;
    }
    publish(DeviceState::Connected, device.device_id);
    // The limit has to be set before idle_limit first reads it, as a default time point would
    // already lie in the past and end the connection at once.
    idle->restart();
    co_return co_await connection(std::move(*socket), std::move(device), idle);
  }

  // C: the connection's three jobs, until the first ends.
  awaitable<PassOutcome> connection(net::WebSocket socket, StoredDevice device, std::shared_ptr<IdleDeadline> idle) {
    const std::string device_id = device.device_id;
    auto [queue, outgoing] = async::unbounded_channel<OutgoingFrame>();
    auto in_flight = std::make_shared<InFlightTable>();
    // The seen requests come from the context and outlive the connection, so a request id stays
    // known after a reconnect, unlike the in-flight table, which belongs to this connection.
    const FrameContext frames{
        .keys = std::make_shared<const DeviceKeys>(std::move(device.keys)),
        .sender = [queue](OutgoingFrame frame) { return queue.send(std::move(frame)); },
        .in_flight = in_flight,
        .seen = context_.seen_requests,
        .clock = clock_->realtime_clock(),
        .turns = turn_control(),
        .run_browser_call = browser_call_starter(),
        .handle_agent_call = agent_call_starter(),
    };
    auto ended = co_await async::race(pump(socket, outgoing, frames, *idle),
                                      async::race(announce(queue), watch()));
    // Whatever the stopped requests still answer is dropped with the queue.
    outgoing.close();
    // drain has released the table's lock before anything is stopped. A cancelled turn may finish
    // its request, which takes that lock again to remove the entry.
    for (auto& entry : in_flight->drain()) {
      if (auto* turn = std::get_if<in_flight::Turn>(&entry)) {
        frames.turns.cancel_local_turn(turn->turn_id);
      } else if (auto& task = std::get<in_flight::Task>(entry); task.abort) {
        task.abort();
      }
    }
    publish(DeviceState::Offline, device_id);
    if (ended.index() == 0) co_return std::get<0>(std::move(ended));
    // Both alternatives hold a PassOutcome, so the winner is taken by visiting, whichever job it
    // was.
    co_return std::visit([](auto& won) { return std::move(won); }, std::get<1>(ended));
  }

  // C.1: the websocket's reader, writer and idle limit.
  awaitable<PassOutcome> pump(net::WebSocket& socket, async::UnboundedReceiver<OutgoingFrame>& outgoing,
                              const FrameContext& frames, IdleDeadline& idle) {
    auto won = co_await async::race(read_frames(socket, frames, idle),
                                    async::race(write_frames(socket, outgoing), idle_limit(idle)));
    // Just the reader can learn of a forbidden close. A writer that stopped or an idle limit that
    // ran out is an ordinary end.
    if (won.index() == 0) co_return std::get<0>(won);
    co_return PassOutcome::ended(false);
  }

  awaitable<PassOutcome> read_frames(net::WebSocket& socket, const FrameContext& frames, IdleDeadline& idle) {
    for (;;) {
      auto message = co_await socket.read();
      idle.restart();
      if (!message) co_return PassOutcome::ended(is_forbidden_close(message.error()));
      // A binary message is no frame: the connection ends.
      if (message->binary) co_return PassOutcome::ended(false);
      // Called directly and not awaited, so the next read waits until it returns; lengthy work
      // belongs in tasks of its own.
      handle_server_frame(frames, message->data);
    }
  }

  // The connection's single writer. It awaits each write before taking the next frame, so frames
  // leave in queue order, which the answers' sequence numbers rely on.
  static awaitable<void> write_frames(net::WebSocket& socket, async::UnboundedReceiver<OutgoingFrame>& outgoing) {
    for (;;) {
      std::optional<OutgoingFrame> frame = co_await outgoing.recv();
      if (!frame) co_return;
      auto sent = co_await socket.write_text(write_outgoing_frame(*frame));
      if (!sent) co_return;
    }
  }

  // Sleeps to the deadline it saw, then checks whether it moved. With a deadline at 75 s and a
  // message at 30 s, it wakes at 75, finds 105 and sleeps again; messages need not interrupt the
  // sleep.
  awaitable<void> idle_limit(IdleDeadline& idle) {
    for (;;) {
      const Steady::time_point deadline = idle.at;
      co_await clock_->sleep_until(deadline);
      if (idle.at == deadline) co_return;
    }
  }

  // C.2: the suppliers, sent when they differ from the last list sent on this connection.
  awaitable<PassOutcome> announce(const async::UnboundedSender<OutgoingFrame>& queue) {
    // Subscribed before the first listing, so a provider change during that listing still triggers
    // another one.
    auto changes = context_.engine.providers_changed.subscribe();
    std::optional<std::vector<SupplierEntry>> sent;
    for (;;) {
      std::vector<SupplierEntry> suppliers = co_await list_relay_suppliers(context_.engine);
      // Cut before the comparison, so changes beyond the cap do not cause a resend.
      if (suppliers.size() > kMaxSuppliers) suppliers.resize(kMaxSuppliers);
      // `sent` starts empty, so the first list goes out on every connection, even when it has no
      // suppliers.
      if (!sent || *sent != suppliers) {
        if (!queue.send(SuppliersFrame{suppliers})) co_return PassOutcome::ended(false);
        sent = std::move(suppliers);
      }
      // Either a change or 300 seconds leads to a fresh listing; a change watch without its sender
      // ends the connection.
      auto woke = co_await async::race(changes.changed(), clock_->sleep_for(kSupplierRefresh));
      if (woke.index() == 0 && !std::get<0>(woke)) co_return PassOutcome::ended(false);
    }
  }

  // C.3: a wake ends the connection; update-required ends it for good.
  awaitable<PassOutcome> watch() {
    auto won = co_await async::race(wake_.changed(),
                                    update_required_.wait_for([](bool required) { return required; }));
    // A false result means the watch lost its sender. That is reported as a plain end.
    if (won.index() == 1 && std::get<1>(won)) co_return PassOutcome::of(Kind::UpdateRequired);
    co_return PassOutcome::ended(false);
  }

  // Where the tool dispatchers plug in, each with the context's browser or folder agent. Empty
  // slots answer every such call tool_denied.
  ToolTaskStarter<cdp::BrowserCall> browser_call_starter() const {
    if (!context_.browser_control) return {};
    return cdp::browser_call_starter(context_.browser_control);
  }
  // Each folder-tool call is a task of its own; commands inherit from the environment the engine
  // captured at start.
  ToolTaskStarter<workspace::AgentCall> agent_call_starter() const {
    if (!context_.folder_tool_agent) return {};
    // The environment stays empty when the engine has no host.
    workspace::AgentTools tools{context_.folder_tool_agent, {}};
    if (context_.engine.host) tools.environment = context_.engine.host->environment;
    return [tools = std::move(tools)](std::shared_ptr<RelayRequest> request,
                                      workspace::AgentCall call) -> std::function<void()> {
      // std::function needs a copyable callable, so the task sits behind a shared pointer that the
      // returned abort function keeps alive. The task may finish before its entry is registered, a
      // case register_unless_finished covers.
      auto task = std::make_shared<async::Task<void>>(
          async::spawn(workspace::handle_agent_call(std::move(request), tools, std::move(call))));
      return [task] { task->abort(); };
    };
  }

  TurnControl turn_control() const {
    // A start function in the environment replaces the whole pair, its cancel included, so turns
    // are started and stopped by the same side.
    if (context_.environment.turns.start_turn) return context_.environment.turns;
    return TurnControl{
        [engine = context_.engine](std::string provider, std::string model,
                                   std::vector<providers::ChatMessage> messages, TurnSink sink) {
          return providers::start_turn(engine, provider, model, std::move(messages), std::move(sink));
        },
        [turns = context_.engine.turns](const std::string& turn_id) {
          if (turns) providers::cancel_local_turn(*turns, turn_id);
        },
    };
  }

  // D: what each outcome leads to. False once a watch the loop waits on has lost its sender.
  awaitable<bool> handle(PassOutcome outcome) {
    // Two forbidden closes in a row must not become a tight loop: the first reconnects at once,
    // the second waits and clears the flag. Any other outcome clears it too.
    const bool at_once = outcome.kind == Kind::Ended && outcome.forbidden_close && !forbidden_close_;
    forbidden_close_ = at_once;
    switch (outcome.kind) {
      case Kind::UpdateRequired:
        backoff_ = kFirstBackoff;
        co_return true;
      case Kind::Unpaired: {
        publish(DeviceState::Unpaired, std::nullopt);
        // There is no timer here, since nothing can change until a pairing wakes the loop or the
        // update flag moves. A result without a value means a sender is gone, and the loop ends.
        auto woke = co_await async::race(wake_.changed(), update_required_.changed());
        const bool open = std::visit([](const auto& r) { return r.has_value(); }, woke);
        if (woke.index() == 0) backoff_ = kFirstBackoff;
        co_return open;
      }
      case Kind::Forbidden:
        co_return co_await forbidden(outcome.device_id, outcome.paired_at);
      case Kind::Failed:
        co_return co_await wait_backoff();
      case Kind::Ended:
        backoff_ = kFirstBackoff;
        if (at_once) co_return true;
        co_return co_await wait_backoff();
    }
    co_return true;
  }

  // E: a device the server refused.
  awaitable<bool> forbidden(const std::string& device_id, std::uint64_t paired_at) {
    bool was_connected = false;
    {
      std::lock_guard lock(context_.last_connected->mutex);
      // An empty last_connected compares unequal, so a device not connected since then is judged
      // by its pairing age.
      was_connected = context_.last_connected->device_id == device_id;
    }
    if (!was_connected) {
      const auto now = clock_->realtime();
      // With paired_at = 1000 the device counts as pending up to 1659 and is forgotten from 1660
      // on. A clock set before 1970 cannot show the age, so it counts as pending as well.
      if (now < std::chrono::system_clock::time_point{} ||
          unix_seconds_or_zero(now) < saturating_add(paired_at, kPairingGraceSeconds)) {
        // Not confirmed yet: the person may still be typing the code.
        publish(DeviceState::Pending, device_id);
        co_return co_await wait_backoff();
      }
    }
    // Revoked, or its pairing expired: forget it, unless a pairing made meanwhile replaced it.
    async::AsyncMutex::Guard pairing = co_await context_.pairing_lock->lock();
    // Read again under the pairing lock, which stays held through the erase, so a pairing that
    // takes the same lock cannot slip in between the check and the removal.
    std::optional<StoredDevice> stored = co_await read_device();
    if (stored && stored->device_id == device_id) {
      auto erase = [store = context_.device_store] { return store->erase(providers::kDeviceAccount); };
      auto erased = co_await async::run_blocking(std::move(erase));
      if (!erased || !*erased) {
        // Released before the wait, which can last 60 seconds and would otherwise block a new
        // pairing for that long. The record stays, so a later pass tries again.
        pairing.unlock();
        publish(DeviceState::Pending, device_id);
        co_return co_await wait_backoff();
      }
    }
    {
      std::lock_guard lock(context_.last_connected->mutex);
      context_.last_connected->device_id.reset();
    }
    // Also reached when a newer pairing has replaced the record: grants made under the refused
    // device do not carry over.
    if (context_.folder_tool_agent) workspace::revoke_all_grants(*context_.folder_tool_agent);
    // No status is set here. The next pass either finds no device, which publishes Unpaired, or
    // connects with the new pairing.
    co_return true;
  }

  // F: the back-off wait, cut short by a wake or update-required.
  awaitable<bool> wait_backoff() {
    auto woke = co_await async::race(
        clock_->sleep_for(backoff_),
        async::race(wake_.changed(), update_required_.wait_for([](bool required) { return required; })));
    // Only a full sleep lengthens the next wait; being woken starts again at 5 seconds.
    if (woke.index() == 0) {
      backoff_ = std::min(backoff_ * 2, kLongestBackoff);
      co_return true;
    }
    backoff_ = kFirstBackoff;
    co_return std::visit([](const auto& r) { return r.has_value(); }, std::get<1>(woke));
  }

  RelayContext context_;
  std::shared_ptr<RelayClock> clock_;
  // Both receivers remember what was seen, so one waiter at a time may use them; the loop's steps
  // follow one another and keep to that.
  async::CounterReceiver wake_;
  async::WatchReceiver<bool> update_required_;
  Steady::duration backoff_ = kFirstBackoff;
  // True while the current pass is the immediate reconnect after a forbidden close.
  bool forbidden_close_ = false;
};

}  // namespace

bool publish_device_status(const base::async::WatchSender<DeviceStatus>& watch, DeviceState state,
                           std::optional<std::string_view> device_id) {
  DeviceStatus next{state, device_id ? std::optional<std::string>(*device_id) : std::nullopt};
  // An unchanged status is not sent, so the repeated Offline reports from different steps do not
  // wake the watchers.
  return watch.send_if_changed(std::move(next));
}

DeviceStatus read_device_status(const base::async::WatchSender<DeviceStatus>& watch) {
  const base::async::WatchRef<DeviceStatus> now = watch.borrow();
  return *now;
}

// Raises both watches, each just when it is not already true. Nothing here lowers them again.
void mark_update_required(const RelayContext& context) {
  (void)context.update_required.send_if_changed(true);
  (void)context.update_demand.send_if_changed(true);
}

// The engine is taken by reference and used once the coroutine runs, so it must outlive the await;
// announce passes the loop's own copy.
awaitable<std::vector<SupplierEntry>> list_relay_suppliers(const providers::EngineHandles& engine) {
  const std::vector<providers::ProviderView> views = co_await providers::list_providers(engine);
  std::vector<SupplierEntry> suppliers;
  suppliers.reserve(views.size());
  for (const auto& view : views) suppliers.push_back(providers::provider_summary_for_relay(view));
  co_return suppliers;
}

bool is_forbidden_close(const net::WebSocketError& error) noexcept {
  return error.failure == net::WebSocketFailure::Closed && error.close_code == 4403;
}

awaitable<void> run_relay_client(RelayContext context) {
  // The loop lives in this coroutine's frame, so the coroutines that use its members stay valid
  // until run() returns.
  RelayLoop loop(std::move(context));
  co_await loop.run();
}

}  // namespace quorvel::relay
