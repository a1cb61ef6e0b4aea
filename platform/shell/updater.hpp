// The updater: an update feed on the HTTP layer (what is offered, and its download), signature
// checks against the built-in minisign key, and installation over the running executable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http/client.hpp"
#include "platform/shell/minisign.hpp"

namespace quorvel::platform::shell {

struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the .minisig file's text
};

// Called per downloaded chunk with its size and the total when the server announced one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// How long and how much the updater waits for and takes from the feed and the package. A
// package is refused as soon as it passes its cap, announced or received; a download that
// receives nothing for `stall` fails, so a server that holds the connection open cannot hold
// the update checks up for the whole `download` limit.
struct UpdateLimits {
  std::size_t feed_bytes = 64 * 1024;
  std::chrono::milliseconds feed_time = std::chrono::seconds(30);
  std::uint64_t package_bytes = 256ull * 1024 * 1024;
  std::chrono::milliseconds download_time = std::chrono::minutes(15);
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  std::uint32_t redirects = 5;
};

// The feed address with "{{target}}" and "{{arch}}" replaced by this system's name ("linux") and
// its processor ("x86_64", "aarch64").
[[nodiscard]] std::string fill_update_endpoint(std::string_view address);

struct UpdateFeedSettings {
  std::string endpoint;         // filled in; empty: no feed
  std::string current_version;  // an offer of this version text is no update
  // Empty in the application; tests point the downloads host at a loopback server.
  base::http::NetworkOverrides network;
  UpdateLimits limits;
};

// The feed's JSON {"version", "url", "signature", "notes"?, "pub_date"?}, other keys skipped: an
// update when its version text differs from `current_version`, none when it is the same.
[[nodiscard]] base::Result<std::optional<Update>> parse_update_feed(std::string_view json,
                                                                    std::string_view current_version);

// Checks `bytes` against the update's signature and `key`.
[[nodiscard]] base::Result<void> verify_update(const MinisignPublicKey& key, const Update& update,
                                               std::span<const std::uint8_t> bytes);

class Updater {
 public:
  // `pubkey_setting`: the base64 text of a minisign public key file.
  [[nodiscard]] static base::Result<Updater> create(std::string_view pubkey_setting, UpdateFeedSettings feed,
                                                    std::filesystem::path install_target);

  // GET of the feed on the current run time: none for 204 or the running version.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::optional<Update>>> check() const;
  // The package, chunk by chunk; an answer outside 200 to 299 is an error.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> download(
      Update update, ChunkCallback on_chunk) const;
  // Verifies first; only a verified package replaces the install target, atomically, as an
  // executable file (a temporary file beside it, flushed, then renamed over it).
  [[nodiscard]] base::Result<void> install(const Update& update, std::span<const std::uint8_t> bytes) const;

  [[nodiscard]] const std::filesystem::path& install_target() const { return install_target_; }

 private:
  Updater(MinisignPublicKey key, UpdateFeedSettings feed, std::filesystem::path install_target)
      : key_(key), feed_(std::move(feed)), install_target_(std::move(install_target)) {}
  MinisignPublicKey key_;
  UpdateFeedSettings feed_;
  std::filesystem::path install_target_;
};

// The running program's file (/proc/self/exe resolved).
[[nodiscard]] base::Result<std::filesystem::path> current_executable();

}  // namespace quorvel::platform::shell
