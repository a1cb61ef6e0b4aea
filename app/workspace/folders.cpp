/*
 * Takes a folder from the picker into the registry and out again. A path from pick_folder must
 * still pass the sandbox check in open_folder_blocking, which stores it under a new id;
 * find_open_folder then looks it up by that id until it is closed. The map and counter are used
 * here under the registry's mutex, and closing revokes grants under the same lock.
 */
#include "app/workspace/folders.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "base/async/channel.hpp"
#include "base/text.hpp"
#include "platform/shell/shell.hpp"
#include "workspace/sandboxed.hpp"

namespace quorvel::app {

namespace fs = std::filesystem;
using base::ErrorKind;

void OpenFolderRegistry::close_all_folders() {
  std::map<std::uint32_t, std::shared_ptr<const workspace::OpenFolder>> closed;
  {
    std::lock_guard lock(mutex);
    closed.swap(folders);
    workspace::revoke_all_grants(*agent_);
  }
  // `closed` goes here, outside the lock: the last holder of a folder may be anywhere.
}

base::Result<std::shared_ptr<const workspace::OpenFolder>> find_open_folder(OpenFolderRegistry& registry,
                                                                           std::uint32_t id) {
  std::lock_guard lock(registry.mutex);
  const auto found = registry.folders.find(id);
  if (found == registry.folders.end()) return base::fail(ErrorKind::InvalidRequest, kNoSuchFolder);
  // The caller gets its own reference, so the folder object outlives a close_folder that erases
  // the entry right after the unlock.
  return found->second;
}

boost::asio::awaitable<std::optional<fs::path>> pick_folder(platform::shell::Shell& app, std::string title) {
  auto [sender, receiver] = base::async::oneshot_channel<std::optional<fs::path>>();
  auto answer = std::make_shared<base::async::OneshotSender<std::optional<fs::path>>>(std::move(sender));
  std::string parent = app.has_webview("main") ? "main" : "";
  app.pick_folder(platform::shell::FolderPicker{std::move(title), std::move(parent)},
                  [answer](std::optional<fs::path> folder) { answer->send(std::move(folder)); });
  // From here the callback alone keeps the sender alive: if the shell drops it uncalled, the
  // channel closes and recv returns instead of waiting forever.
  answer.reset();
  auto chosen = co_await receiver.recv();
  if (!chosen || !*chosen) co_return std::nullopt;
  const fs::path& path = **chosen;
  struct stat st {};
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) co_return std::nullopt;
  co_return path;
}

base::Result<OpenedFolder> open_folder_blocking(const fs::path& chosen, const fs::path& home, workspace::LaunchMode mode,
                                                OpenFolderRegistry& registry,
                                                const std::atomic<std::uint64_t>& page_generation,
                                                std::uint64_t generation) {
  // Done before locking, so a slow check does not hold up other users of the registry.
  auto root = workspace::check_terminal_sandbox_folder(chosen, home);
  if (!root) return std::unexpected(std::move(root).error());
  OpenedFolder opened;
  opened.name = base::decode_utf8_lossy(root->filename().native());
  opened.folder = base::decode_utf8_lossy(root->native());

  std::lock_guard lock(registry.mutex);
  // Compared with the lock held: if a page change raises the generation before calling
  // close_all_folders, a late open either fails here or is inserted in time to be swept away.
  if (page_generation.load(std::memory_order_acquire) != generation) {
    return base::fail(ErrorKind::InvalidRequest, kFolderPageGone);
  }
  if (registry.folders.size() >= kMaxOpenFolders) return base::fail(ErrorKind::InvalidRequest, kTooManyFolders);
  opened.id = ++registry.counter;  // wraps at the u32 limit
  registry.folders.insert_or_assign(opened.id, std::make_shared<const workspace::OpenFolder>(workspace::OpenFolder{
                                                   .id = opened.id,
                                                   .name = opened.name,
                                                   .root = std::move(*root),
                                                   .home = home,
                                                   .launch_mode = std::move(mode),
                                               }));
  return opened;
}

void close_folder(OpenFolderRegistry& registry, std::uint32_t id) {
  // Declared before the lock and so destroyed after the unlock; if this is the last reference, the
  // folder is torn down outside the mutex.
  std::shared_ptr<const workspace::OpenFolder> closed;
  std::lock_guard lock(registry.mutex);
  if (auto found = registry.folders.find(id); found != registry.folders.end()) {
    closed = std::move(found->second);
    registry.folders.erase(found);
  }
  // Runs for an id that is not open too, and before the unlock, so nobody holding the mutex sees
  // the folder gone with its grant still in place.
  workspace::revoke_grant(*registry.agent(), id);
}

}  // namespace quorvel::app
