// A fixture for the folder, grant and terminal commands: a headless window shell whose loop runs
// on its own thread, with window "main" on the chat page, a home folder and project folders in a
// private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "app/workspace/commands.hpp"
#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app::testing {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;

class WorkspaceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    home_ = base_ / "home";
    fs::create_directories(home_ / "projects/app/src");
    fs::create_directories(home_ / "projects/other");
    std::ofstream(home_ / "projects/app/src/main.rs") << "fn main() {}\n";
    std::ofstream(home_ / "projects/app/README.md") << "# App\nmain entry\n";
    home_text_ = home_.string();
  }
  void TearDown() override {
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    runtime_->shutdown();
  }

  // The folder commands and what `more` adds.
  void start(std::string sandbox_tool = std::string(base::build::kSandboxToolPath),
             const std::function<void(commands::CommandBodies&)>& more = {}) {
    commands::CommandBodies bodies;
    add_folder_commands(bodies, FolderCommandsOptions{[this] { return home_text_; }, std::move(sandbox_tool)});
    if (more) more(bodies);
    auto managed = std::make_shared<ManagedShellState>();
    auto state = std::make_shared<ShellState>();
    state->update_required = std::make_shared<std::atomic<bool>>(false);
    state->page_generation = page_generation_;
    base::async::WatchSender<workspace::GrantsView> view(workspace::GrantsView{});
    auto approver = std::make_shared<workspace::Approver>();
    registry_ = std::make_shared<OpenFolderRegistry>(
        approver, std::make_shared<workspace::WorkspaceAgent>(base_ / "agent", view, approver));
    state->terminals = terminals_;
    state->folders = registry_;
    managed->set(state);
    commands_ = std::make_shared<commands::PageCommands>(std::move(bodies), std::vector<std::string>{"chat.test"},
                                                         runtime_, managed);

    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{base_, base_, base_ / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    builder->invoke_handler([commands = commands_](shell::InvokeRequest request) {
      return commands::dispatch_page_command(*commands, std::move(request));
    });
    shell::AppContext context;
    context.package.identifier = "test.quorvel";
    context.acl.capabilities.push_back(shell::Capability{
        "chat", {"main"}, "https://chat.test", std::vector<std::string>(kPageCommands.begin(), kPageCommands.end())});
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(context)));
    loop_ = std::thread([this] { (void)shell_->run([](shell::RunEvent) {}); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = "https://chat.test/c/1";
    ASSERT_TRUE(shell_->create_window(window));
    shell_->sync();
  }

  std::future<shell::PageCallOutcome> invoke(const std::string& command, const std::string& args = "{}") {
    return shell_->invoke("main", command, args);
  }

  static shell::PageCallOutcome answer(std::future<shell::PageCallOutcome>& call) {
    if (call.wait_for(20s) != std::future_status::ready) return {Kind::RejectText, "no answer"};
    return call.get();
  }

  shell::PageCallOutcome call(const std::string& command, const std::string& args = "{}") {
    auto pending = invoke(command, args);
    return answer(pending);
  }

  // Waits until `count` pickers have been shown in all.
  bool pickers_shown(std::size_t count) {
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
    const std::size_t shown = shell_->folder_pickers().size();
    auto pending = invoke("workspace_open");
    EXPECT_TRUE(pickers_shown(shown + 1));
    EXPECT_TRUE(shell_->answer_folder_picker(std::move(folder)));
    return answer(pending);
  }

  static std::string error(std::string_view kind, std::string_view message) {
    return R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + "\"}";
  }

  std::string opened(std::uint32_t id, const fs::path& folder) const {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + folder.filename().string() + R"(","folder":")" +
           folder.string() + "\"}";
  }

  base::test::SharedTempDir temp_{"qv-folder-commands-"};
  fs::path base_;
  fs::path home_;
  std::optional<std::string> home_text_;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<base::async::Runtime> runtime_ = std::make_shared<base::async::Runtime>();
  std::shared_ptr<OpenFolderRegistry> registry_;
  std::shared_ptr<TerminalRegistry> terminals_ = std::make_shared<TerminalRegistry>();
  std::shared_ptr<commands::PageCommands> commands_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
};

}  // namespace quorvel::app::testing
