/*
 * Asks an update feed for an offer, fetches the offered package and puts it in place of the
 * installed file. The caller carries an Update from check() to download() and hands it with the
 * bytes to install(); the Updater holds only its key, settings and target, and none of these steps
 * changes them. The bytes from download() have not been compared with the signature yet, so
 * install() does that itself before it touches the disk. Feed, transfer and file-writing failures
 * come back as Unavailable with a fixed message instead of the errno or HTTP error.
 */
#include "platform/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/async/time.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"

namespace quorvel::platform::shell {
namespace {

namespace asio = boost::asio;
namespace http = base::http;

constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "no update feed name for this processor"
#endif

struct FeedRecord {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string pub_date;
  // A feed without notes or pub_date still parses, while one without version, url or signature is
  // malformed. The two optional values are read but not carried into Update.
  static constexpr auto json_record() {
    return base::json_record(base::field("version", &FeedRecord::version), base::field("url", &FeedRecord::url),
                             base::field("signature", &FeedRecord::signature),
                             base::optional_field("notes", &FeedRecord::notes),
                             base::optional_field("pub_date", &FeedRecord::pub_date))
        .skipping_unknown_keys();
  }
};

std::unexpected<base::EngineError> fail(std::string_view message) {
  return base::fail(base::ErrorKind::Unavailable, message);
}

http::HttpResult<http::HttpClient> make_client(const UpdateFeedSettings& feed, std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.timeout = limit;
  options.max_redirects = feed.limits.redirects;
  options.network = feed.network;
  return http::HttpClient::create(std::move(options));
}

// Serves both the failed request and a body that fails midway, so the same cause gives the same
// message at either point.
std::unexpected<base::EngineError> download_failure(const http::HttpError& error) {
  switch (error.kind) {
    case http::HttpErrorKind::TooLarge:
      return fail("the update package is too large");
    case http::HttpErrorKind::TimedOut:
      return fail("the update download took too long");
    case http::HttpErrorKind::Broken:
      return fail("the update download broke off");
    default:
      return fail("the update could not be downloaded");
  }
}

// A write may take only part of the data, so the span shrinks by what was taken: if 4 of 10 bytes
// go out, the next round offers the other 6. An interrupted call is repeated; a result of 0 counts
// as failure, since retrying it could loop forever.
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
  auto feed = base::read_json<FeedRecord>(json);
  if (!feed) return fail("the update feed is malformed");
  // Versions are compared as text and not ordered: with "1.2.0" running, an offer of "1.2.0" is
  // none and an offer of "1.2.0-1" is an update.
  if (feed->version == current_version) return std::optional<Update>();
  return std::optional<Update>(Update{std::move(feed->version), std::move(feed->url), std::move(feed->signature)});
}

std::string fill_update_endpoint(std::string_view address) {
  std::string out(address);
  for (const auto& [placeholder, value] : {std::pair<std::string_view, std::string_view>{"{{target}}", kTarget},
                                           std::pair<std::string_view, std::string_view>{"{{arch}}", kArch}}) {
    // Replaces each occurrence and resumes the search behind the inserted value, so inserted text
    // is not scanned again. On x86_64, "/{{target}}/{{arch}}" becomes "/linux/x86_64".
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

base::Result<void> verify_update(const MinisignPublicKey& key, const Update& update,
                                 std::span<const std::uint8_t> bytes) {
  // The signature is wrapped twice: this layer of base64 gives the text of the .minisig file,
  // which is then parsed in its own format. The view passed to the parser points into `text`, so
  // `text` has to stay alive during that call.
  const auto text = base::base64_decode(update.signature);
  if (!text) return fail("the update signature is malformed");
  auto signature = parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!signature) return std::unexpected(signature.error());
  return minisign_verify(key, bytes, *signature);
}

base::Result<Updater> Updater::create(std::string_view pubkey_setting, UpdateFeedSettings feed,
                                      std::filesystem::path install_target) {
  // The key is decoded before an Updater exists, and the constructor is private, so install() can
  // rely on having a decoded key.
  auto key = decode_minisign_public_key_setting(pubkey_setting);
  if (!key) return std::unexpected(key.error());
  return Updater(*key, std::move(feed), std::move(install_target));
}

// The coroutine reads feed_ through `this` after it has been suspended, so the Updater must
// outlive the awaitable.
asio::awaitable<base::Result<std::optional<Update>>> Updater::check() const {
  if (feed_.endpoint.empty()) co_return fail("no update feed is configured");
  auto client = make_client(feed_, feed_.limits.feed_time);
  if (!client) co_return fail("the update feed could not be asked");
  auto request = http::http_request_to_url(*client, http::Method::Get, feed_.endpoint);
  request.add_header_text("Accept", "application/json").max_body_bytes(feed_.limits.feed_bytes);
  auto response = co_await std::move(request).fetch();
  if (!response) {
    co_return fail(response.error().kind == http::HttpErrorKind::TooLarge ? "the update feed is too large"
                                                                           : "the update feed is unreachable");
  }
  // 204 has to be handled before the range check: it lies within 200 to 299, and its empty body
  // would be reported as a malformed feed.
  if (response->status == 204) co_return std::optional<Update>();
  if (response->status < 200 || response->status > 299) co_return fail("the update feed answered with an error status");
  co_return parse_update_feed(response->body, feed_.current_version);
}

// The Update is taken by value so that the coroutine owns it across suspensions, whatever the
// caller does with its own copy. The Updater itself must still outlive the awaitable.
asio::awaitable<base::Result<std::vector<std::uint8_t>>> Updater::download(Update update, ChunkCallback on_chunk) const {
  auto client = make_client(feed_, feed_.limits.download_time);
  if (!client) co_return fail("the update could not be downloaded");
  auto request = http::http_request_to_url(*client, http::Method::Get, update.url);
  request.add_header_text("Accept", "application/octet-stream").max_body_bytes(feed_.limits.package_bytes);
  auto response = co_await std::move(request).send();
  if (!response) co_return download_failure(response.error());
  if (response->status() < 200 || response->status() > 299) {
    co_return fail("the update download answered with an error status");
  }
  // The layer refuses a package above the cap, announced or received.
  const std::optional<std::uint64_t> total = response->content_length();
  std::vector<std::uint8_t> bytes;
  for (;;) {
    // Two clocks run: `stall` starts afresh for each chunk, while download_time was given to the
    // client as its timeout. The result has three layers, checked from the outside in: no value
    // means the stall limit passed, an error means the transfer failed, and an empty optional
    // means the body has ended.
    auto chunk = co_await base::async::with_timeout(feed_.limits.stall, response->next_chunk());
    if (!chunk) co_return fail("the update download stalled");
    if (!*chunk) co_return download_failure(chunk->error());
    if (!**chunk) break;
    const std::string& piece = ***chunk;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    // The callback gets the size of this piece, not a running sum, so a progress display has to
    // add the pieces up.
    if (on_chunk) on_chunk(piece.size(), total);
  }
  // A server that announced more than it sent has broken off.
  if (total && *total != bytes.size()) co_return fail("the update download broke off");
  co_return bytes;
}

base::Result<void> Updater::install(const Update& update, std::span<const std::uint8_t> bytes) const {
  if (auto verified = verify_update(key_, update, bytes); !verified) return verified;
  const std::filesystem::path folder = install_target_.parent_path();
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "/opt/a/app" the template is "/opt/a/.app.update-XXXXXX"; mkostemp writes the final name
  // into this string, so it must be modifiable.
  std::string temporary = (folder / ("." + install_target_.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("the update could not be written next to the application");
  // The order matters: mkostemp creates the file for its owner alone, so the mode is widened to
  // make it executable, and the flush comes before the rename so that a crash cannot leave the
  // target's name on unwritten data.
  const bool written = write_all(fd, bytes) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // Renaming swaps the folder's entry and leaves the old file to the process still running from
  // it; Linux refuses to open a running executable for writing.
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
  // Once the running file has been replaced, Linux adds " (deleted)" to this link's text, so a
  // path meant as the install target has to be read before an install.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the application's own file is unknown");
  return path;
}

}  // namespace quorvel::platform::shell
