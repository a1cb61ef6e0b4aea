// Helpers shared by the application's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "base/build_settings.hpp"
#include "engine/keys.hpp"
#include "platform/keychain/memory_backend.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app::testing {

// A key store in memory: no test reads or writes the keychain of the person running it.
inline std::shared_ptr<providers::KeyStore> memory_keys() {
  return std::make_shared<providers::KeyStore>(std::make_shared<platform::keychain::MemoryBackend>(),
                                               providers::byok_service_name());
}

// Start-up options whose requests for the chat and downloads hosts stay on this machine: the
// hosts on a loopback port where nothing listens, so every check, probe and update feed is
// unreachable.
[[nodiscard]] inline StartOptions hosts_unreachable() {
  StartOptions options;
  for (std::string_view host : {base::build::kChatHost, base::build::kDownloadsHost}) {
    options.network.overrides.connect_to.push_back({std::string(host), 443, "127.0.0.1", 1});
  }
  return options;
}

// No proxy from the environment of the person running the tests reaches the loopback servers.
inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
}

// Polls until `holds`, or gives up after five seconds.
template <class Pred>
[[nodiscard]] bool eventually(Pred holds) {
  for (int i = 0; i < 500; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error reply of a page command.
inline std::string error_reply(std::string_view kind, std::string_view message) {
  return R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + "\"}";
}

// A headless shell whose loop runs on a thread of its own, with one window "main" on about:blank
// carrying `handlers` (which may refer to the shell through `shell()`).
class HeadlessWindow {
 public:
  using MakeHandlers = std::function<platform::shell::WebViewHandlers(platform::shell::Shell& shell)>;
  HeadlessWindow(platform::shell::HeadlessShell::Options options, const MakeHandlers& make_handlers)
      : shell_(std::make_unique<platform::shell::HeadlessShell>(std::move(options))) {
    auto builder = platform::shell::Builder::create();
    if (!builder) return;
    builder->setup([this, handlers = make_handlers(*shell_)]() -> base::Result<void> {
      platform::shell::WindowOptions window;
      window.label = "main";
      window.url = "about:blank";
      window.handlers = handlers;
      return shell_->create_window(std::move(window));
    });
    if (!shell_->build(std::move(*builder).take(), platform::shell::AppContext{})) return;
    loop_ = std::thread([this] { (void)shell_->run([](platform::shell::RunEvent) {}); });
    started_ = shell_->wait_until_running();
    shell_->sync();
  }
  ~HeadlessWindow() {
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
  }
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] platform::shell::HeadlessShell& shell() { return *shell_; }

 private:
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::thread loop_;
  bool started_ = false;
};

// The whole application (run_app_on) on a headless shell whose loop runs on a thread of its own,
// with a private folder as home, configuration and data folder and its Downloads inside.
class HeadlessApp {
 public:
  explicit HeadlessApp(platform::shell::HeadlessShell::Options options = {},
                       StartOptions start_options = hosts_unreachable()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    std::filesystem::create_directory(folder_ / "Downloads");
    ::setenv("HOME", folder_.c_str(), 1);  // not the home of the person running the tests
    options.paths = platform::shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    shell_ = std::make_unique<platform::shell::HeadlessShell>(std::move(options));
    loop_ = std::thread([this, start_options] { status_ = run_app_on(*shell_, keys_, start_options); });
    started_ = shell_->wait_until_running();
    shell_->sync();
  }
  ~HeadlessApp() {
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] platform::shell::HeadlessShell& shell() { return *shell_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<providers::KeyStore> keys_ = memory_keys();
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::thread loop_;
  bool started_ = false;
  base::Result<int> status_ = 0;
};

#ifdef QV_MINISIGN
// A key pair made in `folder` by the real minisign program, and signatures by it: the update
// signatures an independent signer writes.
class MinisignSigner {
 public:
  MinisignSigner(std::filesystem::path folder, const std::string& name)
      : pub_(folder / (name + ".pub")), key_(folder / (name + ".key")) {
    ok_ = run("-G -W -f -p " + pub_.string() + " -s " + key_.string());
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // The updater's setting: the base64 text of the public key file.
  [[nodiscard]] std::string public_key_setting() const { return base::base64_encode(read_file(pub_)); }
  // The feed's signature of `file`: the base64 text of its .minisig file; empty on failure.
  [[nodiscard]] std::string sign(const std::filesystem::path& file) const {
    const std::string out = file.string() + ".minisig";
    if (!run("-S -s " + key_.string() + " -m " + file.string() + " -x " + out)) return {};
    return base::base64_encode(read_file(out));
  }

 private:
  static bool run(const std::string& args) {
    const std::string command = std::string(QV_MINISIGN) + " " + args + " >/dev/null 2>&1 </dev/null";
    return std::system(command.c_str()) == 0;
  }
  std::filesystem::path pub_;
  std::filesystem::path key_;
  bool ok_ = false;
};
#endif

}  // namespace quorvel::app::testing
