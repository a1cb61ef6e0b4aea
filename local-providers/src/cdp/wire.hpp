// The DevTools wire: numbered commands to one Chrome over its loopback websocket, each caller
// handed the reply that carries its number. One reader task owns the websocket; everything else
// Chrome sends (events, unmatched or malformed replies, texts that are not JSON) is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "platform/net/websocket.hpp"

namespace quorvel::cdp {

// Chrome's "error" answer: its message, at most 200 bytes.
struct DevToolsRefusal {
  std::string message;
};
using DevToolsReply = std::variant<base::JsonValue, DevToolsRefusal>;

// The commands sent and not yet answered, given up or cleared. Once the reader has ended no
// slot is taken any more, so no command can wait on a reader that will never answer it.
struct DevToolsWaiters {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, base::async::OneshotSender<DevToolsReply>> slots;
  bool ended = false;
};

inline constexpr std::chrono::milliseconds kDevToolsReplyLimit{10'000};

class DevToolsWire {
 public:
  // Starts the reader task on the current run time; it owns `socket` from now on.
  DevToolsWire(platform::net::WebSocket socket, std::chrono::milliseconds reply_limit = kDevToolsReplyLimit);
  // Aborts the reader at its current wait.
  ~DevToolsWire();
  DevToolsWire(const DevToolsWire&) = delete;
  DevToolsWire& operator=(const DevToolsWire&) = delete;

 private:
  friend boost::asio::awaitable<base::Result<base::JsonValue>> send_devtools_command(
      DevToolsWire& wire, std::string method, base::JsonValue params, std::optional<std::string> session_id);
  friend void forget_devtools_waiter(DevToolsWire& wire, std::uint64_t id);

  using Channel =
      std::pair<base::async::UnboundedSender<std::string>, base::async::UnboundedReceiver<std::string>>;
  DevToolsWire(platform::net::WebSocket socket, std::chrono::milliseconds reply_limit, Channel channel);

  std::shared_ptr<DevToolsWaiters> waiters_;
  base::async::UnboundedSender<std::string> outgoing_;
  base::async::Task<void> reader_;
  std::atomic<std::uint64_t> next_id_{1};
  std::chrono::milliseconds reply_limit_;
};

// Sends one command ({"id","method","params"[,"sessionId"]}, keys in byte order) and waits for
// its reply at most the wire's limit. A refusal is "the browser refused {method}: {message}".
// Every failure is Unavailable. A caller cancelled while it waits leaves its slot behind; the
// late reply is dropped and the reader's final clear removes the slot.
[[nodiscard]] boost::asio::awaitable<base::Result<base::JsonValue>> send_devtools_command(
    DevToolsWire& wire, std::string method, base::JsonValue params,
    std::optional<std::string> session_id = {});

// Removes the slot of command `id`, if it is still there.
void forget_devtools_waiter(DevToolsWire& wire, std::uint64_t id);

// The reader task's body: writes queued commands, routes replies, answers pings (the websocket
// client does), ignores the rest. Ends with the connection or the queue, then fails every
// command still waiting.
[[nodiscard]] boost::asio::awaitable<void> run_devtools_wire(
    platform::net::WebSocket socket, base::async::UnboundedReceiver<std::string> outgoing,
    std::shared_ptr<DevToolsWaiters> waiters);

// How the reader reads one text from Chrome: the command id and the reply it carries, or nothing
// when the text is to be dropped.
struct DevToolsIncoming {
  std::uint64_t id = 0;
  DevToolsReply reply;
};
[[nodiscard]] std::optional<DevToolsIncoming> read_devtools_reply(std::string_view text);

}  // namespace quorvel::cdp
