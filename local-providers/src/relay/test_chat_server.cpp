/*
 * Runs a Node.js chat server as a child process and talks to it in lines of JSON. Commands go to
 * its standard input; a reader thread collects the events from its standard output in events_,
 * which the mutex guards together with cursor_ and ended_. Callers wait on arrived_ and search
 * that list: next() consumes events through the cursor, while command(), all() and quiet() look at
 * the whole list and leave the cursor alone. The constructor returns once the server has reported
 * its port and certificate authority, or has failed to.
 */
#include "relay/test_chat_server.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/base64.hpp"
#include "relay/crypto.hpp"

namespace quorvel::relay::test {
namespace {

std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    // For the last folder colon is npos, and substr then takes all that remains.
    const auto colon = folders.find(':');
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return "/usr/bin/node";
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A short write goes on with the rest; an error ends the loop without a report.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeChatServer::FakeChatServer(std::string names) {
  platform::proc::ChildOptions options;
  options.program = find_node();
  options.args = {"chat-server/server.mjs", "--names", std::move(names)};
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) options.env.emplace_back(name, value);
  }
  options.cwd = QV_PEERS_DIR;
  options.in = platform::proc::Stdio::pipe();
  options.out = platform::proc::Stdio::pipe();
  options.err = platform::proc::Stdio::borrow(STDERR_FILENO);
  auto child = platform::proc::spawn_child(options);
  // port_ stays 0, which is how started() tells the failure.
  if (!child) return;
  child_.emplace(std::move(*child));
  base::UniqueFd in = child_->take_stdin();
  base::UniqueFd out = child_->take_stdout();
  to_server_ = in.release();
  // The reader thread owns this descriptor and closes it at the end of read_events. It must run
  // before the wait below, since it alone supplies events.
  reader_ = std::thread([this, fd = out.release()] { read_events(fd); });
  // A child that exits at once closes its output, which sets ended_ and ends this wait before the
  // 30 seconds are over.
  if (auto listening = next("listening", std::chrono::seconds(30))) {
    port_ = (*listening)["port"].get<std::uint16_t>();
    ca_pem_ = (*listening)["ca"].get<std::string>();
  }
}

FakeChatServer::~FakeChatServer() {
  // The order matters: closing the input asks the server to end, the wait or the kill makes sure
  // it has, and only then does the reader see the end of the output and can be joined.
  if (to_server_ >= 0) ::close(to_server_);  // the server ends when its input does
  if (child_) {
    auto ended = child_->wait_for(std::chrono::seconds(5));
    if (!ended || !*ended) (void)child_->signal(SIGKILL);
    (void)child_->wait();
  }
  if (reader_.joinable()) reader_.join();
}

std::string FakeChatServer::base_address() const { return "https://localhost:" + std::to_string(port_); }

std::optional<base::SecretBytes> FakeChatServer::register_new_device(const std::string& id,
                                                                     std::optional<std::uint64_t> paired_at) {
  auto text = new_device_key_text();
  if (!text) return std::nullopt;
  auto keys = parse_device_keys(text->text());
  if (!keys) return std::nullopt;
  // command() returns an error text, so a value here means the registration failed.
  if (command({{"op", "register_device"},
               {"device_id", id},
               {"hpke_public_key", base::base64url_encode(keys->hpke_public_key)},
               {"x", base::base64url_encode(keys->signing_public_key)}})) {
    return std::nullopt;
  }
  return stored_device_text(id, paired_at.value_or(unix_seconds_or_zero(std::chrono::system_clock::now())),
                            text->text());
}

std::string FakeChatServer::request_id(std::chrono::system_clock::time_point at, unsigned n) {
  const auto millis = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  char text[64];
  // The first 12 hex digits are the milliseconds, 7 is the version and 8 the variant. For
  // 0x01890a5dac96 ms and n = 1 the id is 01890a5d-ac96-7abc-8def-000000000001.
  std::snprintf(text, sizeof text, "%08llx-%04llx-7abc-8def-%012x", (millis >> 16) & 0xffff'ffffu, millis & 0xffffu,
                n & 0xffff'ffffu);
  return text;
}

void FakeChatServer::read_events(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end = 0;
    // One read may bring several lines or part of one; an unfinished line stays in the buffer for
    // the next read.
    while ((end = buffer.find('\n')) != std::string::npos) {
      auto event = Json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      // Parsing runs without exceptions, so an output line that is not JSON is dropped here.
      if (event.is_discarded()) continue;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
      }
      arrived_.notify_all();
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    // Wakes the waiters in next() for good: no further event can come.
    ended_ = true;
  }
  arrived_.notify_all();
}

std::optional<std::string> FakeChatServer::command(Json op) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = ++next_command_;
  }
  op["n"] = n;
  write_all(to_server_, op.dump() + "\n");
  std::unique_lock lock(mutex_);
  std::optional<std::string> outcome;
  const bool answered = arrived_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const auto& event : events_) {
      // Events without a number count as 0, which matches no command because numbering starts at
      // 1. The search covers the whole list, so an answer that came before the wait began is found
      // too.
      if (event.value("n", std::uint64_t{0}) != n) continue;
      const std::string kind = event.value("event", "");
      if (kind == "done") return true;
      if (kind == "failed") {
        outcome = event.value("error", "failed");
        return true;
      }
    }
    return ended_;
  });
  if (!answered) return "the fake chat server did not answer";
  return outcome;
}

std::optional<std::string> FakeChatServer::reset() {
  auto failed = command({{"op", "reset"}});
  std::lock_guard lock(mutex_);
  // Done after the command's answer, so events the server wrote before that answer go as well. The
  // cursor must return to 0 with the list, or new events would lie before it and be skipped.
  events_.clear();
  cursor_ = 0;
  return failed;
}

std::optional<FakeChatServer::Json> FakeChatServer::next(const std::function<bool(const Json&)>& match,
                                                         std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  arrived_.wait_for(lock, limit, [&] {
    // The cursor moves past events that do not match even when the call then times out. match runs
    // with the mutex held, so it must not call back into this object.
    for (; cursor_ < events_.size(); ++cursor_) {
      if (match(events_[cursor_])) {
        found = events_[cursor_++];
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::optional<FakeChatServer::Json> FakeChatServer::next(const std::string& event, std::chrono::milliseconds limit) {
  return next([&event](const Json& e) { return e.value("event", "") == event; }, limit);
}

std::vector<FakeChatServer::Json> FakeChatServer::all(const std::function<bool(const Json&)>& match) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& event : events_) {
    if (match(event)) out.push_back(event);
  }
  return out;
}

std::vector<FakeChatServer::Json> FakeChatServer::all(const std::string& event) const {
  return all([&event](const Json& e) { return e.value("event", "") == event; });
}

bool FakeChatServer::quiet(const std::string& event, std::chrono::milliseconds limit) {
  // An event that arrives between this count and the lock below still raises the later count above
  // it, so it is not missed.
  const std::size_t before = all(event).size();
  std::unique_lock lock(mutex_);
  const bool more = arrived_.wait_for(lock, limit, [&] {
    std::size_t count = 0;
    for (const auto& e : events_) {
      if (e.value("event", "") == event) ++count;
    }
    return count > before;
  });
  return !more;
}

}  // namespace quorvel::relay::test
