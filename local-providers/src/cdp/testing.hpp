// For the browser tests: a scripted DevTools peer and stand-ins for Chrome.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json_value.hpp"
#include "cdp/address.hpp"
#include "cdp/wire.hpp"
#include "platform/net/test_server.hpp"

namespace quorvel::cdp::testing {

// What the peer sends back for one command, in order. "<drop>" drops the connection, "<ping>"
// pings with "abc", "<sleep>N" waits N milliseconds.
using Script = std::function<std::vector<std::string>(std::uint64_t id, const std::string& method)>;
// The same, seeing the whole command (params, sessionId).
using CommandScript = std::function<std::vector<std::string>(const base::JsonValue& command)>;

// A DevTools peer: reads commands until the connection ends and answers each as scripted.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script)
      : ScriptedPeer(CommandScript([script = std::move(script)](const base::JsonValue& command) {
          return script(command.value("id", std::uint64_t{0}), command.value("method", std::string()));
        })) {}
  explicit ScriptedPeer(CommandScript script)
      : server_([this, script = std::move(script)](platform::net::testing::ServerConnection& c) {
          while (std::optional<std::string> text = c.read()) {
            auto command = base::parse_json_value(*text);
            {
              std::lock_guard lock(mutex_);
              received_.push_back(*text);
            }
            if (!command || !command->is_object()) continue;
            for (const std::string& answer : script(*command)) {
              if (answer == "<drop>") return c.drop();
              if (answer == "<ping>") {
                c.ping("abc");
              } else if (answer.starts_with("<sleep>")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(answer.substr(7))));
              } else {
                c.write_text(answer);
              }
            }
          }
          std::lock_guard lock(mutex_);
          pongs_ = c.pongs();
        }) {}

  // Answers every command with an empty result.
  static Script answer_all() {
    return [](std::uint64_t id, const std::string&) {
      return std::vector<std::string>{"{\"id\":" + std::to_string(id) + ",\"result\":{}}"};
    };
  }

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::string address() const { return server_.address("/devtools/browser/peer"); }
  [[nodiscard]] std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  [[nodiscard]] std::vector<std::string> pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::string> pongs_;
  platform::net::testing::WebSocketTestServer server_;  // last: its sessions use the fields above
};

// A wire to `address` (a peer's), made on the current run time.
inline boost::asio::awaitable<std::unique_ptr<DevToolsWire>> connect_test_wire(
    std::string address, std::chrono::milliseconds reply_limit = kDevToolsReplyLimit) {
  platform::net::WebSocketOptions options;
  options.max_message_bytes = 33'554'432;  // Chrome's screenshots
  auto socket = co_await platform::net::connect_websocket(std::move(address), std::move(options));
  if (!socket) co_return nullptr;
  co_return std::make_unique<DevToolsWire>(std::move(*socket), reply_limit);
}

// A shell script standing in for Chrome: it finds its profile folder in its arguments, records
// its arguments, environment and pid next to $FAKE_CHROME_RECORD when that is set, then runs
// `behaviour`.
inline std::filesystem::path write_fake_chrome(const std::filesystem::path& folder, const std::string& name,
                                               const std::string& behaviour) {
  const std::filesystem::path program = folder / name;
  std::ofstream(program)
      << "#!/bin/sh\n"
         "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; "
         "esac; done\n"
         "if [ -n \"$FAKE_CHROME_RECORD\" ]; then printf '%s\\n' \"$@\" > \"$FAKE_CHROME_RECORD.args\"; "
         "env > \"$FAKE_CHROME_RECORD.env\"; echo $$ > \"$FAKE_CHROME_RECORD.pid\"; fi\n"
      << behaviour << "\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

// Writes DevToolsActivePort for the port in $FAKE_DEVTOOLS_PORT, then waits to be ended.
inline constexpr const char* kServeDevTools =
    "printf '%s\\n/devtools/browser/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d' \"$FAKE_DEVTOOLS_PORT\" > "
    "\"$profile/DevToolsActivePort\"\nexec sleep 600";

// True when the process is gone or only a zombie is left of it.
inline bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A host lookup from a table: a name not in it fails as a name that does not resolve. Counts the
// lookups it is asked for.
class FakeHostResolver final : public HostResolver {
 public:
  void map(std::string name, std::vector<IpAddress> addresses) {
    std::lock_guard lock(mutex_);
    names_[std::move(name)] = std::move(addresses);
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> resolve_host(
      std::string host, std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(host, port);
    const auto found = names_.find(host);
    if (found == names_.end()) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    co_return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<IpAddress>> names_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

// A new folder of mode 0700 in the private temporary base, where profiles may go; empty when it
// cannot be made.
inline std::filesystem::path make_private_folder(std::string_view prefix) {
  auto base = base::fs::private_temp_base();
  if (!base) return {};
  auto made = base::fs::make_unique_dir(*base, prefix);
  if (!made || ::chmod(made->c_str(), 0700) != 0) return {};
  return *made;
}

// The folders "quorvel-chrome-*" in `folder`.
inline std::vector<std::filesystem::path> chrome_profiles_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("quorvel-chrome-")) found.push_back(entry.path());
  }
  return found;
}

}  // namespace quorvel::cdp::testing
