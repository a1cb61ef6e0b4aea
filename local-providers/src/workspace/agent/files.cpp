#include "workspace/agent/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "workspace/git_status.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

using base::ErrorKind;
namespace fs = std::filesystem;

auto refuse(std::string_view message) { return base::fail(ErrorKind::InvalidRequest, message); }

bool is_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

// The first 256 KiB as text; a longer file is cut just after its last line feed there.
struct TextContent {
  std::string text;
  bool truncated = false;
};
TextContent text_content(std::string_view bytes) {
  if (bytes.size() <= kTextLimit) return {base::decode_utf8_lossy(bytes), false};
  std::string_view head = bytes.substr(0, kTextLimit);
  if (const std::size_t feed = head.rfind('\n'); feed != std::string_view::npos) head = head.substr(0, feed + 1);
  return {base::decode_utf8_lossy(head), true};
}

struct Resolved {
  fs::path path;
  std::string text;  // relative to the root
};
base::Result<Resolved> resolve_with_text(const OpenFolder& folder, std::string_view relative) {
  auto resolved = resolve_folder_path(folder, relative);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  auto text = relative_path_text(folder.root, *resolved);
  if (!text) return refuse(kPathCannotBeShown);
  return Resolved{std::move(*resolved), std::move(*text)};
}

// What a listing shows of one entry: its own status, or for a link the status of its target when
// that lies inside the folder.
void describe_entry(const OpenFolder& folder, int dir_fd, const fs::path& dir_path, const std::string& name,
                    ListingEntry& entry) {
  entry.kind = "other";
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    entry.link = true;
    const auto target = base::fs::canonical_path(dir_path / name);
    if (!target || !check_inside_folder(folder.root, *target) || ::stat(target->c_str(), &st) != 0) return;
  }
  if (S_ISDIR(st.st_mode)) {
    entry.kind = "dir";
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = "file";
    entry.size_bytes = static_cast<std::uint64_t>(st.st_size);
  }
}

}  // namespace

base::Result<FolderListing> list_folder(const OpenFolder& folder, std::string_view relative) {
  auto resolved = resolve_folder_path(folder, relative);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(kNotAFolder);
  auto folder_text = relative_path_text(folder.root, *resolved);
  if (!folder_text) return refuse(kPathCannotBeShown);
  const GitChanges changes = git_status(folder);

  const base::UniqueDir dir =
      base::dir_stream(base::UniqueFd(::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!dir) return refuse(kFolderUnreadable);

  FolderListing listing;
  listing.path = *folder_text;
  for (;;) {
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) break;  // the end, or an entry that cannot be read
    std::string name = base::decode_utf8_lossy(item->d_name);
    if (!is_listable_name(name)) continue;
    if (listing.entries.size() == kListingLimit) {
      listing.truncated = true;
      break;
    }
    ListingEntry entry;
    entry.path = listing.path.empty() ? name : listing.path + "/" + name;
    describe_entry(folder, ::dirfd(dir.get()), *resolved, name, entry);
    if (changes) entry.git = git_mark_for_path(*changes, entry.path, entry.kind == "dir");
    entry.sensitive = is_secret_name(name);
    entry.name = std::move(name);
    listing.entries.push_back(std::move(entry));
  }

  std::vector<std::pair<std::string, ListingEntry>> keyed;
  keyed.reserve(listing.entries.size());
  for (ListingEntry& entry : listing.entries) keyed.emplace_back(base::to_lower_unicode(entry.name), std::move(entry));
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    const bool a_dir = a.second.kind == "dir";
    const bool b_dir = b.second.kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  listing.entries.clear();
  for (auto& [key, entry] : keyed) listing.entries.push_back(std::move(entry));
  return listing;
}

base::Result<void> verify_same_file(const struct stat& opened, const fs::path& resolved) {
  struct stat now {};
  if (::stat(resolved.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return refuse(kFileChanged);
  }
  if (opened.st_nlink >= 2) return refuse(kHardLinked);
  return {};
}

base::Result<OpenedFile> open_file_checked(const OpenFolder& folder, std::string_view relative, const fs::path& resolved) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return refuse(kFileUnreadable);
  if (!S_ISREG(st.st_mode)) return refuse(kNotAFile);
  // Not blocking: a FIFO put in the file's place cannot hold the open up.
  base::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refuse(kFileUnreadable);
  if (::fstat(fd.get(), &st) != 0) return refuse(kFileUnreadable);
  if (!S_ISREG(st.st_mode)) return refuse(kNotAFile);
  auto again = resolve_folder_path(folder, relative);
  if (!again) return std::unexpected(std::move(again).error());
  if (auto same = verify_same_file(st, *again); !same) return std::unexpected(same.error());
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<void, std::error_code> read_limited_into(int fd, std::size_t limit, std::string& bytes) {
  constexpr std::size_t kFirstPiece = 64 * 1024;
  while (bytes.size() < limit) {
    const std::size_t held = bytes.size();
    const std::size_t room = std::min(limit - held, std::max(kFirstPiece, held));
    ssize_t got = 0;
    int failure = 0;
    // Grown without filling: the read writes the new part. The operation's size argument is not
    // used: libstdc++ 12 may pass the grown capacity there.
    bytes.resize_and_overwrite(held + room, [&](char* data, std::size_t) {
      do {
        got = ::read(fd, data + held, room);
      } while (got < 0 && errno == EINTR);
      if (got < 0) failure = errno;
      return held + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (failure != 0) return std::unexpected(std::error_code(failure, std::generic_category()));
    if (got == 0) break;
  }
  return {};
}

std::expected<std::string, std::error_code> read_limited(int fd, std::size_t limit) {
  std::string bytes;
  if (auto read = read_limited_into(fd, limit, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

std::string sha256_hex(std::string_view bytes) { return base::crypto::to_hex(base::crypto::sha256(bytes)); }

base::Result<FileRead> read_file_blocking(const OpenFolder& folder, std::string_view relative) {
  auto resolved = resolve_with_text(folder, relative);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  if (path_has_secret_component(relative) || path_has_secret_component(resolved->text)) {
    return std::unexpected(secret_refusal());
  }
  auto opened = open_file_checked(folder, relative, resolved->path);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto bytes = read_limited(opened->fd.get(), kAssistantReadLimit);
  opened->fd.reset();
  if (!bytes) return refuse(kFileUnreadable);
  if (holds_private_key(*bytes)) return std::unexpected(secret_refusal());

  FileRead read;
  read.path = std::move(resolved->text);
  read.size_bytes = opened->size;
  if (bytes->size() <= kHashLimit) read.sha256 = sha256_hex(*bytes);
  read.binary = is_binary(*bytes);
  if (!read.binary) {
    TextContent text = text_content(*bytes);
    read.content = std::move(text.text);
    read.truncated = text.truncated;
  }
  return read;
}

base::Result<FilePreview> read_folder_file(const OpenFolder& folder, std::string_view relative) {
  auto resolved = resolve_with_text(folder, relative);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  FilePreview preview;
  preview.path = std::move(resolved->text);
  if (path_has_secret_component(preview.path)) {
    struct stat st {};
    preview.kind = "sensitive";
    preview.size_bytes = ::stat(resolved->path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return preview;
  }
  auto opened = open_file_checked(folder, relative, resolved->path);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto bytes = read_limited(opened->fd.get(), kPreviewReadLimit);
  opened->fd.reset();
  if (!bytes) return refuse(kFileUnreadable);
  preview.size_bytes = opened->size;
  if (is_binary(*bytes)) {
    preview.kind = "binary";
  } else if (holds_private_key(*bytes)) {
    preview.kind = "sensitive";
  } else {
    TextContent text = text_content(*bytes);
    preview.kind = "text";
    preview.content = std::move(text.text);
    preview.truncated = text.truncated;
  }
  return preview;
}

}  // namespace quorvel::workspace
