// The page commands that open folders to the assistant and close them again, the grant dialog,
// and the task that keeps the page's grants view current.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/dispatch.hpp"
#include "workspace/agent.hpp"

namespace quorvel::app {

inline constexpr std::string_view kGrantDialogTitle = "Открыть папку ассистенту?";
inline constexpr std::string_view kGrantButton = "Разрешить";
inline constexpr std::string_view kAlreadyAsking = "the person is already being asked to open a folder";
inline constexpr std::string_view kGrantRefused = "the person did not open the folder to the assistant";

// The grant dialog's message for the folder's root text and the mode.
[[nodiscard]] std::string grant_dialog_message(std::string_view folder, workspace::GrantMode mode);

// Sends the view on `events` now and after each change, while the page of `generation` is the
// one shown; ends when a send fails, the page changed or the view's channel closed.
[[nodiscard]] boost::asio::awaitable<void> forward_grant_changes(platform::shell::Channel events,
                                                                 base::async::WatchReceiver<workspace::GrantsView> view,
                                                                 std::shared_ptr<std::atomic<std::uint64_t>> page,
                                                                 std::uint64_t generation);

// The approver's dialogs: the window shell's warning dialogs with the three buttons, a child of
// window "main" when it exists.
class ShellConfirmations final : public workspace::ConfirmationHost {
 public:
  explicit ShellConfirmations(platform::shell::Shell& app) : app_(app) {}
  void confirm(workspace::DialogText text, std::function<void(bool applied)> answer) override;

 private:
  platform::shell::Shell& app_;
};

// Fills the bodies of workspace_agent_grant and workspace_agent_revoke.
void add_grant_commands(commands::CommandBodies& bodies);

}  // namespace quorvel::app
