// A fixture for the folder, grant and terminal commands: the page shell with a home folder and
// project folders in a private temporary folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/config.hpp"
#include "app/page_shell_testing.hpp"
#include "app/workspace/commands.hpp"
#include "base/build_settings.hpp"
#include "base/test_staging.hpp"

namespace quorvel::app::testing {

// A test calls start() before open(): until then registry_ is null and the folder commands are not
// registered.
class WorkspaceCommandsTest : public PageShellTest {
 protected:
  void SetUp() override {
    // Symbolic links are resolved up front because the commands answer with canonical paths, and
    // opened() compares them as text.
    base_ = fs::canonical(temp_.path());
    home_ = base_ / "home";
    fs::create_directories(home_ / "projects/app/src");
    fs::create_directories(home_ / "projects/other");
    std::ofstream(home_ / "projects/app/src/main.rs") << "fn main() {}\n";
    std::ofstream(home_ / "projects/app/README.md") << "# App\nmain entry\n";
    home_text_ = home_.string();
  }

  // The folder commands and what `more` adds.
  void start(std::string sandbox_tool = std::string(base::build::kSandboxToolPath),
             const std::function<void(commands::CommandBodies&)>& more = {}) {
    commands::CommandBodies bodies;
    // The home folder is read through the fixture at each call, so a test can change or clear
    // home_text_ after start().
    add_folder_commands(bodies, FolderCommandsOptions{[this] { return home_text_; }, std::move(sandbox_tool)});
    // An empty std::function would throw when called, hence the test; `more` sees the folder
    // commands already added.
    if (more) more(bodies);
    auto state = std::make_shared<ShellState>();
    base::async::WatchSender<workspace::GrantsView> view(workspace::GrantsView{});
    // One approver is shared by the registry and its agent.
    auto approver = std::make_shared<workspace::Approver>();
    registry_ = std::make_shared<OpenFolderRegistry>(
        approver, std::make_shared<workspace::WorkspaceAgent>(base_ / "agent", view, approver));
    state->terminals = terminals_;
    state->folders = registry_;
    start_shell(base_, std::move(bodies), std::move(state),
                std::vector<std::string>(kPageCommands.begin(), kPageCommands.end()));
  }

  // Waits until `count` pickers have been shown in all.
  bool pickers_shown(std::size_t count) {
    // Gives up after 2000 pauses of 5 ms, about 10 seconds. The count covers earlier pickers too,
    // so callers add to what was shown before.
    for (int i = 0; i < 2000; ++i) {
      if (shell_->folder_pickers().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until `count` dialogs have been shown in all.
  bool dialogs_shown(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (shell_->dialogs().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Opens `folder` through the picker and returns the answer.
  shell::PageCallOutcome open(std::optional<fs::path> folder) {
    // Read before the call is made: with 2 pickers already shown, the wait below is for the third,
    // and an old one cannot satisfy it.
    const std::size_t shown = shell_->folder_pickers().size();
    auto pending = invoke("workspace_open");
    EXPECT_TRUE(pickers_shown(shown + 1));
    // The command stays pending until the picker is answered, so this comes before answer();
    // nullopt stands for no folder chosen.
    EXPECT_TRUE(shell_->answer_folder_picker(std::move(folder)));
    return answer(pending);
  }

  // Builds the expected JSON without escaping, so it suits only text free of quotes, backslashes
  // and control characters.
  static std::string error(std::string_view kind, std::string_view message) {
    return R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + "\"}";
  }

  // Field order follows OpenedFolder::json_record: id 1 and /t/app give
  // {"id":1,"name":"app","folder":"/t/app"}.
  std::string opened(std::uint32_t id, const fs::path& folder) const {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + folder.filename().string() + R"(","folder":")" +
           folder.string() + "\"}";
  }

  base::test::SharedTempDir temp_{"qv-folder-commands-"};
  fs::path base_;
  fs::path home_;
  std::optional<std::string> home_text_;
  std::shared_ptr<OpenFolderRegistry> registry_;
  std::shared_ptr<TerminalRegistry> terminals_ = std::make_shared<TerminalRegistry>();
};

}  // namespace quorvel::app::testing
