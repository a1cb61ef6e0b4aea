/*
 * Runs HTTP requests through libcurl's multi interface on a Boost.Asio strand and hands the
 * answers to coroutines. A RequestBuilder collects settings and the first error; send() turns them
 * into a Transfer, starts it on the client's Engine and waits for the final headers. libcurl names
 * the sockets and timer to watch, the Engine reports events back, and the Transfer's callbacks
 * queue body chunks under a mutex for Response to take. A full queue pauses the transfer and
 * reading resumes it. Dropping a Response ends its transfer.
 */
#include "base/http/client.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/url.hpp"

namespace quorvel::base::http {
namespace detail {
namespace {

// A transfer stops reading from the network while this much of its body waits for the caller.
constexpr std::size_t kPauseAt = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Easy handles must be taken out of the multi handle before this runs, which the Engine's
// destructor sees to.
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// Header texts may carry keys: wiped before they are freed.
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      crypto::secure_zero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append copies the text and returns the list's head, or null with the old list intact
// and still owned. The old pointer is released before the reset because head is usually the same
// node, and reset would otherwise free the list just extended.
bool append(SlistPtr& list, const std::string& text) {
  curl_slist* head = curl_slist_append(list.get(), text.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

// Folds just A to Z, so the result does not depend on the locale and bytes above 0x7f must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Returns the first match as a pointer into the vector, so it is good only while the vector is
// unchanged.
const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return &header;
  }
  return nullptr;
}

// The exact length a header block announces: one decimal value (repeats must agree), and no
// chunked coding beside it.
std::optional<std::uint64_t> announced_length(const std::vector<Header>& headers) {
  // Two values of "12" give 12, while "12" beside "13" gives nothing. "12x" gives nothing too,
  // since from_chars stops before the end of the text. A Transfer-Encoding header cancels the
  // length wherever it stands in the block.
  std::optional<std::uint64_t> length;
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, "Transfer-Encoding")) return std::nullopt;
    if (!ascii_iequal(header.name, "Content-Length")) continue;
    const std::string_view text = header.value;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (length && *length != value) return std::nullopt;
    length = value;
  }
  return length;
}

// Sorts libcurl's codes into the few kinds callers tell apart; a code without a case stays Failed.
// The message is libcurl's general text, followed by the detail from the transfer's error buffer
// if that is not empty.
HttpError error_for(CURLcode code, const char* detail) {
  HttpErrorKind kind = HttpErrorKind::Failed;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      kind = HttpErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::TimedOut;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      kind = HttpErrorKind::Tls;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = HttpErrorKind::Redirects;
      break;
    case CURLE_FILESIZE_EXCEEDED:
      kind = HttpErrorKind::TooLarge;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      kind = HttpErrorKind::Broken;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 answer, or a redirect to another scheme
      kind = HttpErrorKind::Broken;
      break;
    case CURLE_URL_MALFORMAT:
      kind = HttpErrorKind::InvalidRequest;
      break;
    default:
      break;
  }
  std::string message = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    message += ": ";
    message += detail;
    while (message.ends_with('\n')) message.pop_back();
  }
  return HttpError{kind, std::move(message)};
}

bool global_init() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is remembered as well, so later calls do not try again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A colon marks an IPv6 address, whose own colons would clash with the separators of libcurl's
// entries: "::1" becomes "[::1]", while "example.com" stays as it is. The host must come in
// without brackets.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

// One request from start to end. The engine's strand runs every libcurl callback; the response
// reads what they publish under `mu`.
struct Transfer {
  // The callbacks, error buffer and request body are given to this handle as raw pointers into the
  // Transfer, so a Transfer must stay at one address; it is held by shared_ptr throughout.
  EasyPtr easy;
  SlistPtr header_list;
  SlistPtr connect_to;
  SlistPtr resolve;
  // libcurl reads the request body from here without copying it, so it must not change once the
  // handle is set up.
  std::string body;
  std::optional<std::size_t> max_body;
  bool head = false;
  bool follows_redirects = false;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  // Engine strand only.
  std::uint16_t block_status = 0;
  std::vector<Header> block_headers;
  // Set once the block that counts as the answer is in; header lines after that are trailers and
  // are ignored.
  bool final_block = false;
  std::uint64_t received = 0;
  // Why a callback stopped the transfer. It takes the place of the generic write error that
  // libcurl reports for such a stop.
  std::optional<HttpError> abort_reason;

  std::mutex mu;
  bool ready = false;  // the final status and headers are in
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  std::deque<std::string> chunks;
  // Bytes now waiting in chunks. It falls as the caller reads, unlike received, which counts the
  // whole body for the limit.
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  std::optional<HttpError> failure;
  // Raised after a change to the shared fields, outside the lock, so a woken reader does not run
  // straight into a held mutex.
  async::CounterWatch events{0};

  // Moves the current header block into the fields the reader sees. The length is worked out
  // before the headers are moved away, since it is read from them.
  void publish_ready() {
    final_block = true;
    {
      std::lock_guard lock(mu);
      ready = true;
      status = block_status;
      content_length = announced_length(block_headers);
      headers = std::move(block_headers);
    }
    async::notify_unit_watchers(events);
  }

  // Called once libcurl is finished with the transfer, or when it could not be added. A callback's
  // own reason wins over libcurl's code. If the request succeeded but no final block was seen, the
  // status is asked from libcurl and published, so a success always becomes ready before it is
  // done.
  void complete(CURLcode code) {
    std::optional<HttpError> error = abort_reason;
    if (!error && code != CURLE_OK) error = error_for(code, error_text.data());
    if (!ready_seen() && !error) {
      long response_code = 0;
      (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response_code);
      block_status = static_cast<std::uint16_t>(response_code);
      publish_ready();
    }
    {
      std::lock_guard lock(mu);
      done = true;
      failure = std::move(error);
    }
    async::notify_unit_watchers(events);
  }

  [[nodiscard]] bool ready_seen() const noexcept { return final_block; }

  // A block is final unless it is informational or a redirect that libcurl will follow.
  [[nodiscard]] bool block_is_final() const {
    // Status 0, meaning unreadable, counts as final. With redirects on, 302 with a Location is
    // skipped, while 302 without one, or 304, is the answer.
    if (block_status != 0 && block_status < 200) return false;
    if (follows_redirects && block_status >= 300 && block_status < 400 && block_status != 304 &&
        find_header(block_headers, "Location") != nullptr)
      return false;
    return true;
  }

  // libcurl calls this with one header line at a time, and the empty line ends a block. Any return
  // value other than n makes it abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (self->final_block) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new block, so headers from an earlier redirect or informational
      // answer do not mix with the new ones.
      self->block_headers.clear();
      self->block_status = 0;
      const std::size_t space = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at index 8, so the line needs at least 12 characters for
      // the three digits at 9 to 11. Fewer than three digits leave the status at 0.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::uint16_t status = 0;
        const char* first = line.data() + space + 1;
        const auto [end, ec] = std::from_chars(first, first + 3, status);
        if (ec == std::errc{} && end == first + 3) self->block_status = status;
      }
      return n;
    }
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!self->block_is_final()) return n;
      self->publish_ready();
      std::optional<std::uint64_t> announced;
      {
        std::lock_guard lock(self->mu);
        announced = self->content_length;
      }
      // Stops before the body is read if it is known to be too long. A HEAD answer announces the
      // length of a body it does not carry, so it is exempt. The headers are already published, so
      // the caller gets its Response and meets the error when reading.
      if (!self->head && self->max_body && announced && *announced > *self->max_body) {
        self->abort_reason = HttpError{HttpErrorKind::TooLarge, "the answer announces a body above its limit"};
        return 0;
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->block_headers.empty()) {
      // A line that starts with a blank continues the previous header: "a" followed by a tab and
      // "b" becomes "a b".
      auto& value = self->block_headers.back().value;
      value += ' ';
      value += trim_ows(line);
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    self->block_headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
  }

  // Takes a piece of body from libcurl. It either accepts all n bytes, pauses without taking any,
  // or aborts.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n == 0) return 0;
    // Body bytes mean this block was the answer after all, so the status is published before the
    // first chunk is queued.
    if (!self->final_block) self->publish_ready();
    // The limit itself is allowed: with a limit of 10 and 8 received, 2 more pass and 3 more
    // abort. This also covers answers that announce no length.
    if (self->max_body && self->received + n > *self->max_body) {
      self->abort_reason = HttpError{HttpErrorKind::TooLarge, "the answer's body passed its limit"};
      return CURL_WRITEFUNC_ERROR;
    }
    {
      std::lock_guard lock(self->mu);
      // The test looks at what is already queued, so the last piece accepted may take the total
      // past the mark. With pieces of 16384 bytes, 16 fill the 262144 and the 17th is held back.
      if (self->buffered >= kPauseAt) {
        // libcurl hands the same bytes again once the caller has caught up.
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->chunks.emplace_back(data, n);
      self->buffered += n;
    }
    // Counted only after the bytes are accepted; a paused piece comes again and would otherwise
    // count twice.
    self->received += n;
    async::notify_unit_watchers(self->events);
    return n;
  }
};

// The libcurl multi handle of one client, driven on a strand of the run time: libcurl says which
// sockets it waits for and when its timer runs out; the strand tells it what happened.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::any_io_executor executor, MultiPtr multi)
      : strand_(asio::make_strand(std::move(executor))), multi_(std::move(multi)), timer_(strand_) {
    // libcurl keeps this object as a raw pointer, so the Engine must not move, and copying is
    // deleted. No callback comes before a handle is added, by when the shared_ptr exists that
    // shared_from_this needs.
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  }

  // Runs wherever the last owner lets go; no strand handler can run meanwhile, since each holds
  // a reference while it runs.
  ~Engine() {
    // The order matters: handles leave the multi handle first, then it is closed while the socket
    // table and timer still exist for its last callbacks, and the transfers with their easy
    // handles are freed after that.
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_.get(), easy);
    multi_.reset();  // may still report sockets and the timer
    active_.clear();
    sockets_.clear();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // libcurl handles may not be used from two threads at once, so the work is posted to the strand.
  // A release posted later by the same caller runs after this.
  void start(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
      CURL* easy = transfer->easy.get();
      // Registered before the handle is added, so the transfer stays owned while libcurl holds its
      // easy handle. On refusal it is taken out again and completed with an error, or the waiting
      // caller would not wake.
      self->active_.emplace(easy, transfer);
      if (curl_multi_add_handle(self->multi_.get(), easy) != CURLM_OK) {
        self->active_.erase(easy);
        transfer->complete(CURLE_FAILED_INIT);
      }
    });
  }

  // The response lets go: a running transfer is taken out of the multi handle (its connection
  // closes) and freed on the strand.
  void release(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
      CURL* easy = transfer->easy.get();
      // Nothing is left to take out if the transfer has already finished, because drain_finished
      // erased it then.
      if (self->active_.erase(easy) > 0) curl_multi_remove_handle(self->multi_.get(), easy);
      transfer.reset();
    });
  }

  // Called when the reader has brought the queue below the mark. The transfer may have been
  // released or finished before this runs, so it is looked up first. Unpausing can call on_body at
  // once with the held bytes, which may pause it again.
  void resume(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
      if (!self->active_.contains(transfer->easy.get())) return;
      (void)curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
      self->drain_finished();
    });
  }

 private:
  // One socket that libcurl asked to have watched. The reading, writing and recheck_posted flags
  // each stand for a handler still on its way, so that no second one of its kind is started.
  struct Socket {
    Socket(asio::strand<asio::any_io_executor>& strand, std::uint64_t socket_id)
        : descriptor(strand), id(socket_id) {}
    ~Socket() {
      // libcurl owns the descriptor: stop watching it without closing it.
      if (descriptor.is_open()) (void)descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    // The system reuses descriptor numbers, so a late handler for an old socket could meet a new
    // one with the same fd. The id tells them apart.
    std::uint64_t id;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool recheck_posted = false;
  };

  // libcurl calls this from inside its own functions when its interest in a socket changes. The
  // first call for an fd creates the entry, later ones update what is wanted, and CURL_POLL_REMOVE
  // drops it before libcurl closes the descriptor.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->sockets_.erase(fd);
      return 0;
    }
    auto& slot = self->sockets_[fd];
    if (!slot) {
      slot = std::make_unique<Socket>(self->strand_, ++self->next_socket_id_);
      boost::system::error_code ec;
      slot->descriptor.assign(fd, ec);
      if (ec) {
        self->sockets_.erase(fd);
        return -1;
      }
    }
    slot->wanted = what;
    self->arm(fd, *slot);
    return 0;
  }

  // A negative time deletes the timer. Setting a new expiry cancels the earlier wait, whose
  // handler then sees an error and returns. Even a time of 0 goes through the timer, because
  // libcurl must not be called again from its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // The wait holds a weak reference, so a pending timer does not keep the Engine alive.
    self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto engine = weak.lock()) engine->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  Socket* find(curl_socket_t fd, std::uint64_t id) {
    auto it = sockets_.find(fd);
    return it != sockets_.end() && it->second->id == id ? it->second.get() : nullptr;
  }

  // The readiness libcurl waits for that the socket has now (poll with no wait).
  static int ready_now(curl_socket_t fd, int wanted) {
    // poll reports hang-ups and errors unasked. They count as readiness for the wanted direction,
    // so libcurl tries the socket and finds the failure itself: waiting to read with POLLHUP gives
    // CURL_CSELECT_IN.
    pollfd probe{fd, 0, 0};
    if (wanted & CURL_POLL_IN) probe.events |= POLLIN;
    if (wanted & CURL_POLL_OUT) probe.events |= POLLOUT;
    if (::poll(&probe, 1, 0) <= 0) return 0;
    int flags = 0;
    if ((wanted & CURL_POLL_IN) && (probe.revents & (POLLIN | POLLHUP | POLLERR))) flags |= CURL_CSELECT_IN;
    if ((wanted & CURL_POLL_OUT) && (probe.revents & (POLLOUT | POLLHUP | POLLERR))) flags |= CURL_CSELECT_OUT;
    return flags;
  }

  // The reactor reports edges, and libcurl may leave bytes unread: after each wait starts, a poll
  // finds what is already there, so nothing waits for an edge that came before.
  void arm(curl_socket_t fd, Socket& socket) {
    // Starts the waits that are wanted and not already running. Handlers carry fd and id instead
    // of a pointer, since the Socket may be gone when they run.
    auto weak = weak_from_this();
    const std::uint64_t id = socket.id;
    if ((socket.wanted & CURL_POLL_IN) && !socket.reading) {
      socket.reading = true;
      socket.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [weak, fd, id](const boost::system::error_code& ec) {
                                     if (auto engine = weak.lock()) engine->on_ready(fd, id, CURL_CSELECT_IN, ec);
                                   });
    }
    if ((socket.wanted & CURL_POLL_OUT) && !socket.writing) {
      socket.writing = true;
      socket.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [weak, fd, id](const boost::system::error_code& ec) {
                                     if (auto engine = weak.lock()) engine->on_ready(fd, id, CURL_CSELECT_OUT, ec);
                                   });
    }
    // What is found now is posted and not acted on here, because this can run inside on_socket,
    // within a libcurl call that must not be entered again.
    if (socket.recheck_posted || ready_now(fd, socket.wanted) == 0) return;
    socket.recheck_posted = true;
    asio::post(strand_, [weak, fd, id] {
      if (auto engine = weak.lock()) engine->on_recheck(fd, id);
    });
  }

  // A wait has ended. Its flag is cleared before libcurl is told, so that a change of interest
  // during that call can start a new wait.
  void on_ready(curl_socket_t fd, std::uint64_t id, int direction, const boost::system::error_code& ec) {
    Socket* socket = find(fd, id);
    if (socket == nullptr) return;
    (direction == CURL_CSELECT_IN ? socket->reading : socket->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    act(fd, ec ? CURL_CSELECT_ERR : direction);
    // The call into libcurl may have removed the socket or put another under the same fd, so the
    // earlier pointer is not used again.
    if (Socket* again = find(fd, id)) arm(fd, *again);
  }

  void on_recheck(curl_socket_t fd, std::uint64_t id) {
    Socket* socket = find(fd, id);
    if (socket == nullptr) return;
    socket->recheck_posted = false;
    // Polled again because another handler may have consumed the readiness between the post and
    // now.
    const int flags = ready_now(fd, socket->wanted);
    if (flags == 0) return;  // the waits are armed
    act(fd, flags);
    if (Socket* again = find(fd, id)) arm(fd, *again);
  }

  // The way into libcurl for socket and timer events alike. Transfers can finish during such a
  // call, so the finished ones are collected straight after it.
  void act(curl_socket_t fd, int flags) {
    int running = 0;
    (void)curl_multi_socket_action(multi_.get(), fd, flags, &running);
    drain_finished();
  }

  // Completes the transfers libcurl reports as done. The handle and result are copied first, since
  // removing the handle invalidates the message. The shared_ptr is moved out before the erase,
  // which keeps the easy handle alive through complete.
  void drain_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> transfer = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_.get(), easy);
      transfer->complete(code);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  MultiPtr multi_;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  // The owning reference here keeps a transfer alive while libcurl works on it, so giving up a
  // Response has to go through release.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::uint64_t next_socket_id_ = 0;
};

}  // namespace detail

namespace {

HttpError invalid(std::string message) { return HttpError{HttpErrorKind::InvalidRequest, std::move(message)}; }

std::string header_line(std::string_view name, std::string_view value) {
  // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
  if (value.empty()) return std::string(name) + ";";
  std::string line;
  // Room for name, ": " and value in one go, so the appends do not reallocate and leave pieces of
  // a sensitive value in freed memory.
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  return line;
}

// The token characters HTTP allows in a header name: digits, letters and the listed signs. A space
// or colon fails, since either would change where the name ends.
bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// CR and LF fall under the refused control bytes, so a value cannot end its line and begin another
// header. Tab, bytes from 0x80 up and an empty value pass.
bool is_valid_header_value(std::string_view value) noexcept {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Takes the executor of the run time on the calling thread and fails if there is none; the other
// overload works without one.
HttpResult<HttpClient> HttpClient::create(ClientOptions options) {
  async::Runtime* runtime = async::Runtime::current();
  if (runtime == nullptr) return std::unexpected(HttpError{HttpErrorKind::Failed, "no run time on this thread"});
  return create(runtime->executor(), std::move(options));
}

// Checks the proxy and default headers once here, so a bad setting fails at creation and not in a
// later request. The options become shared and constant, since builders keep a reference to them.
HttpResult<HttpClient> HttpClient::create(asio::any_io_executor executor, ClientOptions options) {
  if (!is_usable_proxy(options.proxy)) return std::unexpected(invalid("the proxy address is refused"));
  for (const auto& [name, value] : options.default_headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return std::unexpected(invalid("a default header is not valid"));
    }
  }
  if (!detail::global_init()) return std::unexpected(HttpError{HttpErrorKind::Failed, "libcurl could not start"});
  detail::MultiPtr multi(curl_multi_init());
  if (!multi) return std::unexpected(HttpError{HttpErrorKind::Failed, "libcurl could not start"});
  auto engine = std::make_shared<detail::Engine>(std::move(executor), std::move(multi));
  return HttpClient(std::move(engine), std::make_shared<const ClientOptions>(std::move(options)));
}

// ---- responses -------------------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)), events_(transfer_->events.subscribe()) {}

// The moved-from Response has no transfer left, so its destructor releases nothing and its
// next_chunk reports the end.
Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The transfer held so far is released through its own engine before either member is
    // replaced; otherwise it would go on running with nobody to read it.
    if (transfer_) engine_->release(std::move(transfer_));
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    events_ = std::move(other.events_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
  }
  return *this;
}

Response::~Response() {
  if (transfer_) engine_->release(std::move(transfer_));
}

// The view points into this Response's headers, so it must not outlive them. Of several headers
// with the same name, the first is returned.
std::optional<std::string_view> Response::header(std::string_view name) const {
  const Header* found = detail::find_header(headers_, name);
  if (found == nullptr) return std::nullopt;
  return std::string_view(found->value);
}

// Gives the next piece of body, an empty optional at the end, or the failure that cut the body
// short. It waits while nothing is queued and the transfer still runs.
asio::awaitable<HttpResult<std::optional<std::string>>> Response::next_chunk() {
  using Out = HttpResult<std::optional<std::string>>;
  if (!transfer_) co_return Out(std::in_place, std::nullopt);
  detail::Transfer& transfer = *transfer_;
  for (;;) {
    std::optional<std::string> chunk;
    bool ended = false;
    bool resume = false;
    std::optional<HttpError> failure;
    {
      std::lock_guard lock(transfer.mu);
      // Queued chunks come before the end is looked at, so bytes that arrived ahead of a failure
      // are still delivered before the error.
      if (!transfer.chunks.empty()) {
        chunk.emplace(std::move(transfer.chunks.front()));
        transfer.chunks.pop_front();
        transfer.buffered -= chunk->size();
        // The flag is cleared under the lock, so one pause leads to one resume. With 262144 bytes
        // queued, taking a chunk of 16384 leaves 245760, which is below the mark.
        if (transfer.paused && transfer.buffered < detail::kPauseAt) {
          transfer.paused = false;
          resume = true;
        }
      } else if (transfer.done) {
        ended = true;
        failure = transfer.failure;
      }
    }
    if (resume) engine_->resume(transfer_);
    if (chunk) co_return Out(std::in_place, std::move(chunk));
    if (ended) {
      if (failure) co_return Out(std::unexpect, std::move(*failure));
      co_return Out(std::in_place, std::nullopt);
    }
    (void)co_await events_->changed();
  }
}

// Joins the chunks to the end. If the transfer fails midway, the part read so far is dropped and
// the error returned. The size is bounded only if the request set max_body_bytes.
asio::awaitable<HttpResult<std::string>> Response::read_body() {
  std::string body;
  for (;;) {
    HttpResult<std::optional<std::string>> chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    body += **chunk;
  }
  co_return body;
}

// ---- requests --------------------------------------------------------------------------------

struct RequestBuilder::State {
  std::shared_ptr<detail::Engine> engine;
  std::shared_ptr<const ClientOptions> options;
  Method method = Method::Get;
  std::string url;
  // Every header line is wiped when released: some carry keys.
  std::vector<std::pair<std::string, SecretString>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_body;
  std::optional<HttpError> error;

  // Keeps the first error, so the chained calls can go on and send reports the earliest cause.
  void fail(HttpError e) {
    if (!error) error = std::move(e);
  }
};

// A bad URL does not throw: the error is stored and send returns it before any transfer is made.
// Otherwise the parsed and rewritten form is kept, so libcurl gets the URL as this parser
// understood it.
RequestBuilder::RequestBuilder(const HttpClient& client, Method method, std::string_view url)
    : state_(std::make_unique<State>()) {
  state_->engine = client.engine_;
  state_->options = client.options_;
  state_->method = method;
  auto parsed = Url::parse(url);
  if (!parsed) {
    state_->fail(invalid("the URL does not parse: " + std::string(url_error_text(parsed.error()))));
  } else if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    state_->fail(invalid("the URL is not http or https"));
  } else {
    state_->url = parsed->href();
  }
}

RequestBuilder::RequestBuilder(RequestBuilder&&) noexcept = default;
RequestBuilder& RequestBuilder::operator=(RequestBuilder&&) noexcept = default;
RequestBuilder::~RequestBuilder() = default;

RequestBuilder http_request_to_url(const HttpClient& client, Method method, std::string_view url) {
  return RequestBuilder(client, method, url);
}

// Adds to the headers already given and does not replace one of the same name. After send the
// state is gone, and this and the other setters do nothing.
RequestBuilder& RequestBuilder::add_header_text(std::string_view name, std::string_view text) {
  if (!state_) return *this;
  if (!is_valid_header_name(name)) {
    state_->fail(invalid("a header name is not valid"));
  } else if (!is_valid_header_value(text)) {
    state_->fail(invalid("the value of header " + std::string(name) + " is not valid"));
  } else {
    state_->headers.emplace_back(std::string(name), SecretString(text));
  }
  return *this;
}

RequestBuilder& RequestBuilder::add_sensitive_header(std::string_view name, const SecretString& text) {
  if (!state_) return *this;
  if (!is_valid_header_name(name) || !is_valid_header_value(text.text())) {
    // The value stays out of the message.
    state_->fail(invalid("a sensitive header is not valid"));
  } else {
    state_->headers.emplace_back(std::string(name), text.clone());
  }
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  if (state_) state_->body = std::move(bytes);
  return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) {
  if (state_) state_->timeout = limit;
  return *this;
}

RequestBuilder& RequestBuilder::max_body_bytes(std::size_t limit) {
  if (state_) state_->max_body = limit;
  return *this;
}

namespace {

// curl_easy_setopt is variadic and converts nothing, so the value must already have the type the
// option expects: 1L and not 1, curl_off_t for a large size.
template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// The easy handle for one request, every option in one place.
HttpResult<std::shared_ptr<detail::Transfer>> make_transfer(RequestBuilder::State& state) {
  auto transfer = std::make_shared<detail::Transfer>();
  transfer->easy.reset(curl_easy_init());
  CURL* easy = transfer->easy.get();
  if (easy == nullptr) return std::unexpected(HttpError{HttpErrorKind::Failed, "libcurl could not start"});
  const ClientOptions& options = *state.options;
  // Moved to its final place before POSTFIELDS is given its address further down.
  transfer->body = std::move(state.body);
  transfer->max_body = state.max_body;
  transfer->head = state.method == Method::Head;
  transfer->follows_redirects = options.max_redirects > 0;

  // The chain stops at the first refused option. CONNECT headers are suppressed because on_header
  // would take a proxy's "200" block for the final answer. NOSIGNAL keeps libcurl from using
  // signals, which do not suit a program with threads.
  bool ok = set(easy, CURLOPT_URL, state.url.c_str()) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
            // Cancelling a request whose name is still being resolved must not wait for the lookup.
            set(easy, CURLOPT_QUICK_EXIT, 1L) && set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            set(easy, CURLOPT_ERRORBUFFER, transfer->error_text.data()) &&
            set(easy, CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header) &&
            set(easy, CURLOPT_HEADERDATA, transfer.get()) &&
            set(easy, CURLOPT_WRITEFUNCTION, &detail::Transfer::on_body) &&
            set(easy, CURLOPT_WRITEDATA, transfer.get());
  // With 0 redirects libcurl does not follow, and a 302 is handed to the caller as the answer, in
  // step with follows_redirects.
  if (options.max_redirects > 0) {
    ok = ok && set(easy, CURLOPT_FOLLOWLOCATION, 1L) &&
         set(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  // The request's own limit wins over the client's. It covers the whole transfer, including time
  // spent paused for a slow reader.
  if (const auto limit = state.timeout ? state.timeout : options.timeout) {
    ok = ok && set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
  if (options.connect_timeout) {
    ok = ok && set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  const bool has_body = !transfer->body.empty();
  switch (state.method) {
    case Method::Get:
      ok = ok && set(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      ok = ok && set(easy, CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      ok = ok && set(easy, CURLOPT_POST, 1L);
      break;
    case Method::Put:
      ok = ok && set(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Patch:
      ok = ok && set(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case Method::Delete:
      ok = ok && set(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  // POST sets the fields even when the body is empty, or libcurl would ask its read callback for
  // data. PUT, PATCH and DELETE do so only with a body, and CUSTOMREQUEST keeps their method name.
  // A body given to GET or HEAD is not sent.
  if (state.method == Method::Post || (has_body && state.method != Method::Get && state.method != Method::Head)) {
    ok = ok && set(easy, CURLOPT_POSTFIELDS, transfer->body.data()) &&
         set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
  }

  // The request's own headers replace defaults of the same name.
  for (const auto& [name, value] : options.default_headers) {
    bool replaced = false;
    // The names are compared without case, so an own "user-agent" takes the place of a default
    // "User-Agent".
    for (const auto& own : state.headers) replaced = replaced || detail::ascii_iequal(own.first, name);
    if (!replaced) ok = ok && detail::append(transfer->header_list, header_line(name, value));
  }
  for (const auto& [name, value] : state.headers) {
    std::string line = header_line(name, value.text());
    ok = ok && detail::append(transfer->header_list, line);
    // The list holds its own copy, which SlistDeleter wipes later; this wipes the temporary one,
    // even if the append failed.
    crypto::secure_zero(line.data(), line.size());
  }
  // No wait for "100 Continue" before a body.
  if (has_body) ok = ok && detail::append(transfer->header_list, "Expect:");
  // libcurl borrows the list without copying it, so it is kept in the Transfer, as are connect_to
  // and resolve below.
  if (transfer->header_list) ok = ok && set(easy, CURLOPT_HTTPHEADER, transfer->header_list.get());

  const NetworkOverrides& network = options.network;
  // An entry reads host:port:to_host:to_port, for example "example.com:443:[::1]:8443". It changes
  // where the connection goes, while the URL's host stays in use for the request and for TLS.
  for (const auto& entry : network.connect_to) {
    ok = ok && detail::append(transfer->connect_to, detail::bracketed(entry.host) + ":" + std::to_string(entry.port) +
                                                        ":" + detail::bracketed(entry.to_host) + ":" +
                                                        std::to_string(entry.to_port));
  }
  if (transfer->connect_to) ok = ok && set(easy, CURLOPT_CONNECT_TO, transfer->connect_to.get());
  for (const auto& entry : network.resolve) {
    ok = ok && detail::append(transfer->resolve, entry.host + ":" + std::to_string(entry.port) + ":" +
                                                     detail::bracketed(entry.address));
  }
  if (transfer->resolve) ok = ok && set(easy, CURLOPT_RESOLVE, transfer->resolve.get());
  if (network.trusted_roots_pem) {
    // Copied by libcurl at once.
    curl_blob roots{const_cast<char*>(network.trusted_roots_pem->data()), network.trusted_roots_pem->size(), CURL_BLOB_COPY};
    // CAPATH is cleared so that a default certificate folder is not consulted beside the given
    // roots.
    ok = ok && set(easy, CURLOPT_CAINFO_BLOB, &roots) && set(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  ok = ok && apply_proxy(easy, options.proxy);
  if (!ok) return std::unexpected(HttpError{HttpErrorKind::Failed, "libcurl refused the request's options"});
  return transfer;
}

}  // namespace

// Uses up the builder and returns as soon as the final headers are in, while the body may still be
// arriving. An HTTP error status such as 404 is a normal Response; only a failed request gives an
// HttpError.
asio::awaitable<HttpResult<Response>> RequestBuilder::send() && {
  std::unique_ptr<State> state = std::move(state_);
  if (!state) co_return std::unexpected(invalid("the request was already sent"));
  if (state->error) co_return std::unexpected(std::move(*state->error));
  auto transfer = make_transfer(*state);
  if (!transfer) co_return std::unexpected(std::move(transfer).error());
  // Made before the start, so every event is seen; dropped on cancellation, which stops the transfer.
  Response response(state->engine, *transfer);
  state->engine->start(*transfer);
  detail::Transfer& t = **transfer;
  for (;;) {
    bool ready = false;
    std::optional<HttpError> failure;
    {
      std::lock_guard lock(t.mu);
      // ready is looked at before done: a transfer that failed after its headers still yields a
      // Response, and next_chunk reports the failure.
      if (t.ready) {
        ready = true;
        response.status_ = t.status;
        response.headers_ = t.headers;
        response.content_length_ = t.content_length;
      } else if (t.done) {
        failure = t.failure.value_or(HttpError{HttpErrorKind::Failed, "the request ended without an answer"});
      }
    }
    if (ready) co_return HttpResult<Response>(std::in_place, std::move(response));
    if (failure) co_return std::unexpected(std::move(*failure));
    (void)co_await response.events_->changed();
  }
}

// Sends and reads the whole body. A failure in the body loses the status and headers too, since
// only the error is returned.
asio::awaitable<HttpResult<FullResponse>> RequestBuilder::fetch() && {
  HttpResult<Response> response = co_await std::move(*this).send();
  if (!response) co_return std::unexpected(std::move(response).error());
  HttpResult<std::string> body = co_await response->read_body();
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return FullResponse{response->status(), response->headers(), std::move(*body)};
}

// A code missing from the table, such as 306 or 599, gives nothing, so callers need their own text
// for it. The views point at string literals and stay valid for the whole run.
std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) noexcept {
  // The IANA registry of status codes (RFC 9110 and the RFCs that add to it).
  static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

}  // namespace quorvel::base::http
