// Helpers shared by the application's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell.hpp"
#include "base/base64.hpp"
#include "base/build_settings.hpp"
#include "engine/keys.hpp"
#include "platform/keychain/memory_backend.hpp"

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
