/*
 * Carries out the page's folder commands. Opening shows a picker and then checks and adds the
 * folder on the blocking pool; the commands that look into a folder find it by id and do their
 * work on the same pool. Their results pass through one helper, which turns a value into JSON and
 * hands on an error. The commands share a registry of open folders guarded by its mutex. Closing
 * just updates that registry and answers null, also for an id that is not open.
 */
#include "app/workspace/commands.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "app/setup.hpp"
#include "app/workspace/folders.hpp"
#include "base/fs.hpp"
#include "base/async/runtime.hpp"
#include "base/expected.hpp"
#include "process.hpp"
#include "workspace/agent/files.hpp"
#include "workspace/agent/search.hpp"
#include "workspace/git_status.hpp"
#include "workspace/paths.hpp"
#include "workspace/sandboxed.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::ErrorKind;
using commands::CommandCall;
using Reply = asio::awaitable<base::Result<std::string>>;

constexpr std::string_view kNotShown = "the folder could not be shown";

// Runs folder work on the blocking pool; its value is the reply, written in record order.
template <class F>
Reply reply_from_blocking(F work) {
  auto done = co_await base::async::run_blocking(std::move(work));
  // The outer result fails when the pool returned nothing from the work; the inner one is the
  // work's own, and its error goes to the page as it is.
  if (!done) co_return base::fail(ErrorKind::Unavailable, kFolderUnreadable);
  if (!*done) co_return std::unexpected(std::move(*done).error());
  // Work without a value, such as reveal, has nothing to write, so the page gets a JSON null.
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(**done)>>) {
    co_return std::string("null");
  } else {
    co_return base::write_json(**done);
  }
}

Reply workspace_open(const FolderCommandsOptions& options, CommandCall& call) {
  const std::shared_ptr<OpenFolderRegistry> registry = call.shell.folders;
  {
    std::lock_guard lock(registry->mutex);
    // Refuses early, so no picker is shown in vain. It is not the last word: two pickers may be
    // open with one place left, so the limit is checked again when the folder is added.
    if (registry->folders.size() >= kMaxOpenFolders) co_return base::fail(ErrorKind::InvalidRequest, kTooManyFolders);
  }
  const std::optional<std::string> home = options.home();
  // Unset, empty and relative homes all stop here, before the picker.
  if (!home || !home->starts_with('/')) co_return base::fail(ErrorKind::Sandbox, workspace::kHomeUnknown);
  workspace::LaunchMode mode = workspace::NoSandbox{};
  // Looked for at each opening. Without the tool the mode stays NoSandbox and the folder still
  // opens.
  if (auto found = providers::find_sandbox_exec(options.sandbox_tool)) {
    mode = std::get<providers::SandboxExecMode>(*found);
  }
  const std::shared_ptr<std::atomic<std::uint64_t>> page_generation = call.shell.page_generation;
  // Read before the picker and passed on, so a page load while the picker shows can be noticed
  // before the folder is added.
  const std::uint64_t generation = page_generation->load(std::memory_order_acquire);
  std::optional<fs::path> chosen;
  if (call.app != nullptr) chosen = co_await pick_folder(*call.app, std::string(kFolderPickerTitle));
  // Reached when the picker gave no folder and also when there is no app to show one.
  if (!chosen) co_return base::fail(ErrorKind::InvalidRequest, kNoFolderChosen);
  // A named local: g++ 12 destroys the captures of a lambda made inside co_await twice.
  auto work = [chosen = *chosen, home = fs::path(*home), mode, registry, page_generation, generation] {
    // The lambda owns copies of the path and of the shared pointers, so what it uses stays alive
    // on the pool's thread even if the command is dropped.
    return open_folder_blocking(chosen, home, mode, *registry, *page_generation, generation);
  };
  base::Result<std::string> reply = co_await reply_from_blocking(std::move(work));
  co_return reply;
}

// The folder with this id and what a command does in it on the blocking pool.
template <class F>
Reply in_folder(CommandCall& call, std::uint32_t id, F work) {
  QV_CO_TRY(std::shared_ptr<const workspace::OpenFolder> folder, find_open_folder(*call.shell.folders, id));
  // Holding the shared pointer lets work already started finish on the folder when the page closes
  // it meanwhile.
  auto in_it = [folder, work] { return work(*folder); };
  base::Result<std::string> reply = co_await reply_from_blocking(std::move(in_it));
  co_return reply;
}

base::Result<void> reveal_blocking(platform::shell::Shell* app, const workspace::OpenFolder& folder,
                                   const std::string& relative) {
  QV_TRY(const fs::path resolved, workspace::resolve_folder_path(folder, relative));
  // Follows links, so revealing a link shows the file it points to.
  const auto canonical = base::fs::canonical_path(resolved);
  // Three causes share one message: the path could not be made canonical, there is no app, or the
  // shell did not show it. A bad path has already failed above with its own error.
  if (!canonical || app == nullptr || !app->reveal_item(*canonical)) return base::fail(ErrorKind::Unavailable, kNotShown);
  return {};
}

}  // namespace

std::optional<std::string> process_home() {
  const char* home = std::getenv("HOME");
  // A std::string must not be built from a null pointer. An empty HOME is passed on as empty text
  // and refused at opening.
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

void add_folder_commands(commands::CommandBodies& bodies, FolderCommandsOptions options) {
  // Shared with the workspace_open body, which passes it on by reference; the parameter itself is
  // gone once this function returns.
  auto shared = std::make_shared<const FolderCommandsOptions>(std::move(options));
  bodies.workspace_open = [shared](CommandCall& call) { return workspace_open(*shared, call); };
  bodies.workspace_close = [](CommandCall& call, std::uint32_t& id) -> Reply {
    close_folder(*call.shell.folders, id);
    co_return std::string("null");
  };
  bodies.workspace_list = [](CommandCall& call, std::uint32_t& id, std::string& path) {
    // `path` is copied into the lambda, as here it is a reference to the caller's argument and the
    // work runs later on another thread.
    return in_folder(call, id, [path](const workspace::OpenFolder& folder) { return workspace::list_folder(folder, path); });
  };
  bodies.workspace_read = [](CommandCall& call, std::uint32_t& id, std::string& path) {
    return in_folder(call, id,
                     [path](const workspace::OpenFolder& folder) { return workspace::read_folder_file(folder, path); });
  };
  bodies.workspace_search = [](CommandCall& call, std::uint32_t& id, std::string& query, workspace::SearchMode& mode) {
    return in_folder(call, id, [query, mode](const workspace::OpenFolder& folder) {
      return workspace::search_folder_blocking(folder, query, mode);
    });
  };
  bodies.workspace_diff = [](CommandCall& call, std::uint32_t& id, std::optional<std::string>& path) {
    return in_folder(call, id,
                     [path](const workspace::OpenFolder& folder) { return workspace::diff_folder_blocking(folder, path); });
  };
  bodies.workspace_reveal = [](CommandCall& call, std::uint32_t& id, std::string& path) {
    // `app` may be null; reveal_blocking then answers that the folder could not be shown.
    return in_folder(call, id, [app = call.app, path](const workspace::OpenFolder& folder) {
      return reveal_blocking(app, folder, path);
    });
  };
}

}  // namespace quorvel::app
