#include "workspace/agent/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "workspace/agent/files.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

using base::ErrorKind;

auto refuse(std::string_view message) { return base::fail(ErrorKind::InvalidRequest, message); }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Runs `call` with a NUL-terminated copy of `name`; a name holding NUL is EINVAL.
template <class Call>
auto with_c_name(std::string_view name, Call&& call) -> std::expected<decltype(call("")), int> {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const std::string copy(name);
  return call(copy.c_str());
}

bool is_link_error(int error) { return error == ENOTDIR || error == ELOOP || error == EMLINK; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool flush_to_storage(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::EngineError access_turned_off() { return base::engine_error_new(ErrorKind::ToolDenied, kAccessTurnedOff); }

std::expected<base::UniqueFd, int> openat_path(int folder_fd, std::string_view name, int flags, mode_t mode) {
  auto fd = with_c_name(name, [&](const char* c_name) { return ::openat(folder_fd, c_name, flags, mode); });
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::unexpected(errno);
  return base::UniqueFd(*fd);
}

std::expected<void, int> unlinkat_path(int folder_fd, std::string_view name, int flags) {
  auto done = with_c_name(name, [&](const char* c_name) { return ::unlinkat(folder_fd, c_name, flags); });
  if (!done) return std::unexpected(done.error());
  if (*done != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> renameat_path(int folder_fd, std::string_view from, std::string_view to) {
  if (to.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const std::string to_copy(to);
  auto done = with_c_name(from, [&](const char* c_from) { return ::renameat(folder_fd, c_from, folder_fd, to_copy.c_str()); });
  if (!done) return std::unexpected(done.error());
  if (*done != 0) return std::unexpected(errno);
  return {};
}

ApprovalChange approval_change(const PreparedChange& change) {
  if (change.edit) return FileEdit{change.path, change.edit->old_text, change.edit->new_text};
  return FileWrite{change.path, change.content, change.content.size(), change.create};
}

base::Result<WritePath> check_write_path(std::string_view path) {
  QV_TRY(auto parts, split_relative_path(path));
  if (path_has_secret_component(path)) return std::unexpected(secret_refusal());
  if (parts.empty()) return refuse(kNameAFile);
  WritePath out;
  out.name = std::move(parts.back());
  parts.pop_back();
  out.parents = std::move(parts);
  return out;
}

base::Result<std::optional<base::UniqueFd>> open_folder_chain(const std::filesystem::path& root,
                                                             const std::vector<std::string>& parents,
                                                             bool may_create) {
  base::UniqueFd current(::open(root.c_str(), kFolderFlags));
  if (!current) return refuse(kFolderNotOpened);
  for (const std::string& name : parents) {
    auto next = openat_path(current.get(), name, kFolderFlags);
    if (!next && next.error() == ENOENT) {
      if (!may_create) return std::optional<base::UniqueFd>();
      auto made = with_c_name(name, [&](const char* c_name) { return ::mkdirat(current.get(), c_name, 0755); });
      // Another program may have made it meanwhile; the second open judges what is there.
      if (!made || (*made != 0 && errno != EEXIST)) return refuse(kParentNotCreated);
      next = openat_path(current.get(), name, kFolderFlags);
      if (!next) return refuse(kLinkOnPath);
    }
    if (!next) return refuse(is_link_error(next.error()) ? kLinkOnPath : kParentNotOpened);
    current = std::move(*next);
  }
  return std::optional<base::UniqueFd>(std::move(current));
}

base::Result<std::optional<CurrentFile>> open_file_in_folder(int folder_fd, std::string_view name) {
  // Not blocking: a FIFO in the file's place cannot hold the open up.
  auto fd = openat_path(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<CurrentFile>();
    return refuse(fd.error() == ELOOP || fd.error() == EMLINK ? kLinkOnPath : kFileUnreadable);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return refuse(kFileUnreadable);
  if (!S_ISREG(st.st_mode)) return refuse(kNotAFile);
  if (st.st_nlink >= 2) return refuse(kOtherHardLinks);
  auto bytes = read_limited(fd->get(), kChangeLimit + 1);
  if (!bytes) return refuse(kFileUnreadable);
  return std::optional<CurrentFile>(CurrentFile{std::move(*bytes), static_cast<mode_t>(st.st_mode & 0777)});
}

base::Result<std::optional<CurrentFile>> open_existing_for_change(const std::filesystem::path& root,
                                                                 const std::vector<std::string>& parents,
                                                                 std::string_view name) {
  QV_TRY(auto folder, open_folder_chain(root, parents, false));
  if (!folder) return std::optional<CurrentFile>();
  QV_TRY(auto file, open_file_in_folder(folder->get(), name));
  if (!file) return file;
  if (file->bytes.size() > kChangeLimit) return refuse(kTooLargeToChange);
  if (holds_private_key(file->bytes)) return std::unexpected(secret_refusal());
  return file;
}

base::Result<void> check_base_sha256(std::string_view current, std::string_view base_sha256) {
  if (lower_ascii(base_sha256) != sha256_hex(current)) return refuse(kChangedSinceRead);
  return {};
}

base::Result<PreparedChange> prepare_write_blocking(const OpenFolder& folder, const WriteInput& input) {
  if (input.content.size() > kWriteLimit) return refuse(kWriteTooLong);
  if (holds_private_key(input.content)) return std::unexpected(secret_refusal());
  QV_TRY(auto where, check_write_path(input.path));
  QV_TRY(const auto current, open_existing_for_change(folder.root, where.parents, where.name));
  PreparedChange change;
  if (!current) {
    if (input.base_sha256) return refuse(kCreateWithBase);
    change.create = true;
  } else {
    if (!input.base_sha256) return refuse(kReplaceWithoutBase);
    QV_TRY_VOID(check_base_sha256(current->bytes, *input.base_sha256));
    change.base_sha256 = lower_ascii(*input.base_sha256);
  }
  change.path = input.path;
  change.parents = std::move(where.parents);
  change.name = std::move(where.name);
  change.content = input.content;
  return change;
}

base::Result<PreparedChange> prepare_edit_blocking(const OpenFolder& folder, const EditInput& input) {
  QV_TRY(auto where, check_write_path(input.path));
  QV_TRY(const auto current, open_existing_for_change(folder.root, where.parents, where.name));
  if (!current) return refuse(kNoSuchFile);
  QV_TRY_VOID(check_base_sha256(current->bytes, input.base_sha256));
  const std::string_view text = current->bytes;
  if (text.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return refuse(kBinaryEdit);
  if (!base::is_valid_utf8(text)) return refuse(kNotUtf8);
  const std::size_t at = input.old_text.empty() ? std::string_view::npos : text.find(input.old_text);
  if (at == std::string_view::npos) return refuse(kOldTextMissing);
  // From one character on, so overlapping occurrences count; a match of valid text never starts
  // inside a character, so one byte on is the same.
  if (text.find(input.old_text, at + 1) != std::string_view::npos) return refuse(kOldTextRepeated);
  std::string content;
  content.reserve(text.size() - input.old_text.size() + input.new_text.size());
  content.append(text.substr(0, at)).append(input.new_text).append(text.substr(at + input.old_text.size()));
  if (content.size() > kChangeLimit) return refuse(kTooLargeToChange);
  if (holds_private_key(content)) return std::unexpected(secret_refusal());

  PreparedChange change;
  change.path = input.path;
  change.parents = std::move(where.parents);
  change.name = std::move(where.name);
  change.content = std::move(content);
  change.base_sha256 = lower_ascii(input.base_sha256);
  change.edit = PreparedChange::EditTexts{input.old_text, input.new_text};
  return change;
}

base::Result<FileWritten> commit_change_blocking(const PreparedChange& change, const OpenFolder& folder,
                                                 const base::async::WatchSender<bool>& revoked) {
  if (*revoked.borrow()) return std::unexpected(access_turned_off());
  QV_TRY(auto parent, open_folder_chain(folder.root, change.parents, true));
  if (!parent) return refuse(kParentNotOpened);  // cannot happen: folders are made
  QV_TRY(const auto current, open_file_in_folder(parent->get(), change.name));
  const bool present = current.has_value();
  if (present == change.create) return refuse(kChangedSinceRead);
  if (present && sha256_hex(current->bytes) != change.base_sha256) return refuse(kChangedSinceRead);
  if (*revoked.borrow()) return std::unexpected(access_turned_off());
  QV_TRY_VOID(write_file_atomically(parent->get(), change.name, change.content, present ? current->mode : 0644,
                                    present));
  return FileWritten{change.path, change.content.size(), sha256_hex(change.content), !present};
}

base::Result<void> write_file_atomically(int folder_fd, std::string_view name, std::string_view content, mode_t mode,
                                         bool replace) {
  constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!replace) {
    auto fd = openat_path(folder_fd, name, kCreateFlags, 0644);
    if (!fd) return refuse(fd.error() == EEXIST ? kChangedSinceRead : kNotWritten);
    if (write_all(fd->get(), content) && flush_to_storage(fd->get())) return {};
    fd->reset();
    (void)unlinkat_path(folder_fd, name);
    return refuse(kNotWritten);
  }

  std::array<std::uint8_t, 8> random{};
  if (!base::crypto::random_bytes(random)) return refuse(kNotWritten);
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < random.size(); ++i) number |= std::uint64_t{random[i]} << (8 * i);
  std::array<char, 32> temp_name{};
  std::snprintf(temp_name.data(), temp_name.size(), ".quorvel-%016llx.tmp", static_cast<unsigned long long>(number));
  const std::string_view temp(temp_name.data());

  auto fd = openat_path(folder_fd, temp, kCreateFlags, 0600);
  if (!fd) return refuse(kNotWritten);
  const bool written = write_all(fd->get(), content) && ::fchmod(fd->get(), mode) == 0 && flush_to_storage(fd->get());
  fd->reset();
  if (written && renameat_path(folder_fd, temp, name)) return {};
  (void)unlinkat_path(folder_fd, temp);
  return refuse(kNotWritten);
}

}  // namespace quorvel::workspace
