// The folders the person opened, by id, with the assistant's agent that may be granted them; the
// folder picker; opening and closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace/agent.hpp"

namespace quorvel::platform::shell {
class Shell;
}

namespace quorvel::app {

inline constexpr std::size_t kMaxOpenFolders = 4;
inline constexpr std::string_view kFolderPickerTitle = "Папка для файлов и терминала";
inline constexpr std::string_view kNoSuchFolder = "no such folder is open";
inline constexpr std::string_view kTooManyFolders = "too many folders are open";
inline constexpr std::string_view kNoFolderChosen = "no folder was chosen";
inline constexpr std::string_view kFolderPageGone = "the page that asked for this folder is gone";
inline constexpr std::string_view kFolderUnreadable = "the folder could not be read";

class OpenFolderRegistry {
 public:
  OpenFolderRegistry(std::shared_ptr<workspace::Approver> approver, std::shared_ptr<workspace::WorkspaceAgent> agent)
      : approver_(std::move(approver)), agent_(std::move(agent)) {}

  [[nodiscard]] const std::shared_ptr<workspace::Approver>& approver() const { return approver_; }
  [[nodiscard]] const std::shared_ptr<workspace::WorkspaceAgent>& agent() const { return agent_; }

  // Closes every folder and revokes every grant, the registry's lock held throughout (it comes
  // before the grant registry's). The counter keeps its value.
  void close_all_folders();

  // Taken before the grant registry's lock wherever both are held.
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<const workspace::OpenFolder>> folders;  // at most 4
  std::uint32_t counter = 0;  // the last id handed out, never reset; under `mutex`

 private:
  std::shared_ptr<workspace::Approver> approver_;
  std::shared_ptr<workspace::WorkspaceAgent> agent_;
};

// What the page is told of an opened folder.
struct OpenedFolder {
  std::uint32_t id = 0;
  std::string name;
  std::string folder;  // the canonical path as text
  static constexpr auto json_record() {
    return base::json_record(base::field("id", &OpenedFolder::id), base::field("name", &OpenedFolder::name),
                             base::field("folder", &OpenedFolder::folder));
  }
};

// The open folder with this id, or InvalidRequest "no such folder is open".
[[nodiscard]] base::Result<std::shared_ptr<const workspace::OpenFolder>> find_open_folder(OpenFolderRegistry& registry,
                                                                                          std::uint32_t id);

// The person's choice in the folder picker (parent: window "main" when it exists): an absolute
// path naming a folder, or none.
[[nodiscard]] boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(platform::shell::Shell& app,
                                                                                      std::string title);

// Checks the chosen folder as a sandbox and registers it, unless the page has changed since
// `generation` was read or 4 folders are open by now. Blocking.
[[nodiscard]] base::Result<OpenedFolder> open_folder_blocking(const std::filesystem::path& chosen,
                                                              const std::filesystem::path& home,
                                                              workspace::LaunchMode mode, OpenFolderRegistry& registry,
                                                              const std::atomic<std::uint64_t>& page_generation,
                                                              std::uint64_t generation);

// Removes the folder (an id that is not open is no error) and its assistant grant.
void close_folder(OpenFolderRegistry& registry, std::uint32_t id);

}  // namespace quorvel::app
