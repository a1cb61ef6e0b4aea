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

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/json_value.hpp"
#include "cdp.hpp"
#include "cdp/address.hpp"
#include "cdp/launch.hpp"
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

// Chrome's reply to Runtime.evaluate for one page script (without the id).
inline base::JsonValue script_returns(base::JsonValue value) {
  base::JsonValue evaluated{{"type", "object"}, {"value", std::move(value)}};
  return base::JsonValue{{"result", {{"result", std::move(evaluated)}}}};
}
inline base::JsonValue script_throws() {
  base::JsonValue thrown{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}};
  return base::JsonValue{{"result", std::move(thrown)}};
}

// "point" of "/*quorvel:point*/...".
inline std::string page_script_name(const std::string& expression) {
  if (!expression.starts_with("/*quorvel:")) return "";
  return expression.substr(10, expression.find("*/") - 10);
}

// A scripted Chrome with pages: its target list, attaching (page T gets session "S-T"), new
// blank pages, and the page scripts answered by name (info, and ready as "complete", unless a
// test says otherwise). Other methods answer {} unless the table says otherwise.
class FakePage {
 public:
  using Answer = std::function<base::JsonValue(const base::JsonValue& params)>;

  FakePage()
      : peer_(CommandScript([this](const base::JsonValue& command) -> std::vector<std::string> {
          base::JsonValue reply = answer(command.value("method", std::string()),
                                         command.value("params", base::JsonValue::object()));
          if (reply.is_null()) return {};
          reply["id"] = command["id"];
          return {base::write_json_value(reply)};
        })) {}

  void on_script(const std::string& name, Answer answer) {
    std::lock_guard lock(mutex_);
    scripts_[name] = std::move(answer);
  }
  void on(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    methods_[method] = std::move(answer);
  }
  // What the info script reports.
  void show(std::string url, std::string title = "A page") {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
    title_ = std::move(title);
  }
  // The targetIds of the pages Chrome lists (after a browser_ui target it always lists).
  void list_pages(std::vector<std::string> pages) {
    std::lock_guard lock(mutex_);
    pages_ = std::move(pages);
  }

  // Each command's method, with the script's name for evaluations ("Runtime.evaluate:info") and
  // the session it went to, if any ("Runtime.evaluate:info@S-T1").
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const std::string& text : peer_.received()) {
      auto command = base::parse_json_value(text);
      std::string name = command->value("method", std::string());
      if (name == "Runtime.evaluate")
        name += ":" + page_script_name((*command)["params"].value("expression", std::string()));
      if (command->contains("sessionId")) name += "@" + command->value("sessionId", std::string());
      names.push_back(std::move(name));
    }
    return names;
  }
  [[nodiscard]] std::vector<std::string> received() const { return peer_.received(); }
  [[nodiscard]] std::string address() const { return peer_.address(); }

 private:
  base::JsonValue answer(const std::string& method, const base::JsonValue& params) {
    using base::JsonValue;
    std::lock_guard lock(mutex_);
    if (const auto it = methods_.find(method); it != methods_.end()) return it->second(params);
    if (method == "Runtime.evaluate") {
      const std::string name = page_script_name(params.value("expression", std::string()));
      if (const auto it = scripts_.find(name); it != scripts_.end()) return it->second(params);
      if (name == "info") return script_returns({{"url", url_}, {"title", title_}});
      if (name == "ready") return script_returns("complete");
      return script_returns(nullptr);
    }
    if (method == "Target.getTargets") {
      JsonValue list = JsonValue::array();
      list.push_back({{"targetId", "UI"}, {"type", "browser_ui"}});
      for (const std::string& page : pages_) list.push_back({{"targetId", page}, {"type", "page"}});
      return JsonValue{{"result", {{"targetInfos", std::move(list)}}}};
    }
    if (method == "Target.createTarget") {
      pages_.push_back("T-new");
      return JsonValue{{"result", {{"targetId", "T-new"}}}};
    }
    if (method == "Target.attachToTarget")
      return JsonValue{{"result", {{"sessionId", "S-" + params.value("targetId", std::string())}}}};
    return JsonValue{{"result", JsonValue::object()}};
  }

  mutable std::mutex mutex_;
  std::string url_ = "https://page.quorvel-test.net/";
  std::string title_ = "A page";
  std::vector<std::string> pages_{"T1"};
  std::map<std::string, Answer> scripts_;
  std::map<std::string, Answer> methods_;
  ScriptedPeer peer_;  // last: its sessions use the fields above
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

// The browser ready as a finished start leaves it, with the peer at `address` (a FakePage's) as
// its Chrome. Null when the peer cannot be reached.
inline std::shared_ptr<ChromeSession> store_ready_session(base::async::Runtime& runtime, LocalBrowser& browser,
                                                          std::string address) {
  auto wire = runtime.block_on(connect_test_wire(std::move(address)));
  if (!wire || !*wire) return nullptr;
  auto [exited, exit_watch] = base::async::watch_channel<bool>(true);
  auto session = std::make_shared<ChromeSession>(std::move(*wire), exit_watch, 1, providers::ProcessTreeGuard(),
                                                 std::nullopt, nullptr, browser.launch_settings().timings);
  std::lock_guard lock(browser.session_mutex);
  browser.session = session;
  set_local_browser_state(browser, BrowserStateCode::Ready);
  return session;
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

// True when the process is gone or only a zombie is left of it. The process may be reaped
// between the open and the read; getline turns that failed read into a failed stream.
inline bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.empty()) return true;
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
