// The updater: an update feed (what is offered, and its download), signature checks against the
// built-in minisign key, and installation over the running executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/shell/minisign.hpp"

namespace quorvel::platform::shell {

struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the .minisig file's text
};

// Called per downloaded chunk with its size and the total when the server announced one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class UpdateFeed {
 public:
  virtual ~UpdateFeed() = default;
  // None when nothing newer is offered.
  [[nodiscard]] virtual base::Result<std::optional<Update>> check() = 0;
  [[nodiscard]] virtual base::Result<std::vector<std::uint8_t>> download(const Update& update,
                                                                        const ChunkCallback& on_chunk) = 0;
};

// The feed's JSON {"version", "url", "signature", "notes"?, "pub_date"?}: an update when its
// version text differs from `current_version`, none when it is the same.
[[nodiscard]] base::Result<std::optional<Update>> parse_update_feed(std::string_view json,
                                                                    std::string_view current_version);

// Checks `bytes` against the update's signature and `key`.
[[nodiscard]] base::Result<void> verify_update(const MinisignPublicKey& key, const Update& update,
                                               std::span<const std::uint8_t> bytes);

class Updater {
 public:
  // `pubkey_setting`: the base64 text of a minisign public key file.
  [[nodiscard]] static base::Result<Updater> create(std::string_view pubkey_setting, std::shared_ptr<UpdateFeed> feed,
                                                    std::filesystem::path install_target);

  [[nodiscard]] base::Result<std::optional<Update>> check() const;
  [[nodiscard]] base::Result<std::vector<std::uint8_t>> download(const Update& update,
                                                                const ChunkCallback& on_chunk) const;
  // Verifies first; only a verified package replaces the install target, atomically, as an
  // executable file (a temporary file beside it, flushed, then renamed over it).
  [[nodiscard]] base::Result<void> install(const Update& update, std::span<const std::uint8_t> bytes) const;

  [[nodiscard]] const std::filesystem::path& install_target() const { return install_target_; }

 private:
  Updater(MinisignPublicKey key, std::shared_ptr<UpdateFeed> feed, std::filesystem::path install_target)
      : key_(key), feed_(std::move(feed)), install_target_(std::move(install_target)) {}
  MinisignPublicKey key_;
  std::shared_ptr<UpdateFeed> feed_;
  std::filesystem::path install_target_;
};

// The running program's file (/proc/self/exe resolved).
[[nodiscard]] base::Result<std::filesystem::path> current_executable();

}  // namespace quorvel::platform::shell
