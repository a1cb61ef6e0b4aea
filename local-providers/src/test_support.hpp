// Helpers shared by this library's tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "engine/handles.hpp"
#include "engine/turns.hpp"
#include "host.hpp"
#include "platform/keychain/memory_backend.hpp"
#include "platform/proc/proc.hpp"
#include "process.hpp"
#include "turn.hpp"

extern char** environ;

namespace quorvel::providers::testing {

// Polls `done` every few milliseconds for up to ten seconds.
template <class F>
bool eventually(F done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The process's output as read_provider_output gives it, or nothing when `limit` passes first.
inline std::optional<ProviderOutput> output_within(base::async::Runtime& runtime, ProviderProcess& process,
                                                   std::chrono::milliseconds limit) {
  auto done = runtime.block_on(
      base::async::with_timeout(limit, read_provider_output(process.child, std::move(process.stdout_pipe))));
  if (!done || !*done) return std::nullopt;
  return std::move(**done);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values of a fake agent's record lines "KEY VALUE", in order.
inline std::vector<std::string> record_values(const std::string& record, std::string_view key) {
  std::vector<std::string> values;
  std::istringstream lines(record);
  const std::string prefix = std::string(key) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

// True once the process that had `pid` when it was `seen` has ended (a zombie counts: nothing
// of it runs).
inline bool ends(const platform::proc::ProcessEntry& seen) {
  return eventually([&] {
    const auto now = platform::proc::read_process(seen.pid);
    return !now || now->start_time != seen.start_time || now->state == 'Z';
  });
}

// The scripted fake agent (tests/fake-agent) under a program name in `folder`, its script
// beside it.
class FakeAgent {
 public:
  FakeAgent(const std::filesystem::path& folder, std::string_view name, const std::filesystem::path& fake_program)
      : program_(folder / name) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(fake_program, program_);
  }
  void script(std::string_view text) const {
    std::ofstream(program_.string() + ".script", std::ios::binary | std::ios::trunc) << text;
  }
  [[nodiscard]] std::string program() const { return program_.string(); }

 private:
  std::filesystem::path program_;
};

// Everything a sink was given, and whether anything came after the final event.
struct TurnRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TurnEvent> events;
  int after_final = 0;
  bool final_seen = false;

  static TurnSink sink(const std::shared_ptr<TurnRecorder>& recorder) {
    return TurnSink([recorder](const TurnEvent& event) {
      std::lock_guard lock(recorder->mutex);
      if (recorder->final_seen) ++recorder->after_final;
      recorder->events.push_back(event);
      if (!std::holds_alternative<turn_event::Delta>(event)) recorder->final_seen = true;
      recorder->changed.notify_all();
    });
  }
  bool wait_final(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return final_seen; });
  }
  bool wait_events(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
  }
  std::vector<TurnEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

inline std::string describe(const TurnEvent& event) {
  struct Visitor {
    std::string operator()(const turn_event::Delta& e) const { return "delta " + e.text; }
    std::string operator()(const turn_event::Done& e) const { return "done " + e.stop; }
    std::string operator()(const turn_event::Error& e) const { return "error " + base::display(e.error); }
    std::string operator()(const turn_event::Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Visitor{}, event);
}

inline std::vector<std::string> describe(const std::vector<TurnEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event));
  return out;
}

// start_turn as the relay calls it, from a task of the run time. Not inlined: g++ 12 then
// mistakes the coroutine frame's allocation for a mismatched one.
[[gnu::noinline]] inline boost::asio::awaitable<base::Result<std::string>> start_turn_on_task(
    const EngineHandles& engine, std::string provider, std::string model, std::vector<ChatMessage> messages,
    TurnSink sink) {
  co_return start_turn(engine, provider, model, std::move(messages), std::move(sink));
}

// A loopback port nothing listens on at the moment.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A program (a proxy) started for one test, ready once it listens on `port`, killed at the end.
class ProxyProcess {
 public:
  ProxyProcess(std::vector<std::string> argv, std::uint16_t port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, args[0], &quiet, nullptr, args.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; i < 200 && pid_ > 0 && !port_open(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A private folder (removed at the end) with a home, a data folder and the turn scratch root,
// and the engine's handles over a host there that starts programs directly, with an in-memory
// key store.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(base_ / "home");
    host.home = (base_ / "home").string();
    host.data_folder = (base_ / "data").string();
    host.turn_scratch_root = (base_ / "turns").string();
    host.search_path = "/usr/bin:/bin";
    host.app_version = "0.2.2";
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return base_; }
  void set_catalogue(std::vector<ProviderEntry> entries) {
    host.catalogue = std::make_shared<const std::vector<ProviderEntry>>(std::move(entries));
  }
  [[nodiscard]] bool scratch_root_empty() const {
    const std::filesystem::path root = host.turn_scratch_root;
    return !std::filesystem::exists(root) || std::filesystem::is_empty(root);
  }

  std::shared_ptr<platform::keychain::MemoryBackend> keychain =
      std::make_shared<platform::keychain::MemoryBackend>();
  EngineHandles engine{
      .host = std::make_shared<ProviderHost>(),
      .keys = std::make_shared<KeyStore>(keychain, "test.byok"),
      .turns = std::make_shared<TurnTable>(),
      .turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1),
      .preferences = std::make_shared<SharedPreferences>(),
  };
  ProviderHost& host = *engine.host;

 private:
  std::filesystem::path base_;
};

}  // namespace quorvel::providers::testing
