#include "platform/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/crypto.hpp"

namespace quorvel::platform::shell {
namespace {

std::unexpected<base::EngineError> fail(std::string_view message) {
  return base::fail(base::ErrorKind::Unavailable, message);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::optional<Update>> parse_update_feed(std::string_view json, std::string_view current_version) {
  const auto root = nlohmann::json::parse(json, nullptr, false);
  if (!root.is_object()) return fail("the update feed is not a JSON object");
  Update update;
  for (const auto& [key, out] : {std::pair{"version", &update.version}, std::pair{"url", &update.url},
                                 std::pair{"signature", &update.signature}}) {
    const auto found = root.find(key);
    if (found == root.end() || !found->is_string()) return fail("the update feed misses its version, url or signature");
    *out = found->get<std::string>();
  }
  if (update.version == current_version) return std::optional<Update>();
  return std::optional<Update>(std::move(update));
}

base::Result<void> verify_update(const MinisignPublicKey& key, const Update& update,
                                 std::span<const std::uint8_t> bytes) {
  const auto text = base::base64_decode(update.signature);
  if (!text) return fail("the update signature is malformed");
  auto signature = parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!signature) return std::unexpected(signature.error());
  return minisign_verify(key, bytes, *signature);
}

base::Result<Updater> Updater::create(std::string_view pubkey_setting, std::shared_ptr<UpdateFeed> feed,
                                      std::filesystem::path install_target) {
  auto key = decode_minisign_public_key_setting(pubkey_setting);
  if (!key) return std::unexpected(key.error());
  return Updater(*key, std::move(feed), std::move(install_target));
}

base::Result<std::optional<Update>> Updater::check() const {
  if (!feed_) return fail("no update feed is configured");
  return feed_->check();
}

base::Result<std::vector<std::uint8_t>> Updater::download(const Update& update, const ChunkCallback& on_chunk) const {
  if (!feed_) return fail("no update feed is configured");
  return feed_->download(update, on_chunk);
}

base::Result<void> Updater::install(const Update& update, std::span<const std::uint8_t> bytes) const {
  if (auto verified = verify_update(key_, update, bytes); !verified) return verified;
  const std::filesystem::path folder = install_target_.parent_path();
  std::string temporary = (folder / ("." + install_target_.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("the update could not be written next to the application");
  const bool written = write_all(fd, bytes) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), install_target_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail("the update could not be installed");
  }
  // The rename is durable once the folder's entry is.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the application's own file is unknown");
  return path;
}

}  // namespace quorvel::platform::shell
