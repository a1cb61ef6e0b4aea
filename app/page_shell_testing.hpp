// A fixture for page commands end to end: a headless window shell whose loop runs on its own
// thread, with window "main" on the chat page and the commands behind the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app::testing {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;

// Its host must match both the host list given to the page commands and the origin of the
// capability in start_shell, or the calls are refused.
inline constexpr std::string_view kChatPage = "https://chat.test/c/1";

// A test calls start_shell once, then sends commands with call, or with invoke and answer when it
// has to act while a call is pending.
class PageShellTest : public ::testing::Test {
 protected:
  // The loop ends first, so no page call can reach the runtime while it shuts down.
  void TearDown() override {
    stop_shell();
    runtime_->shutdown();
  }

  // Runs the shell with `bodies` over `state` (its page generation and update flag set here);
  // the chat page may call the commands named in `allowed`. The shell's folders are `folder`.
  void start_shell(const fs::path& folder, commands::CommandBodies bodies, std::shared_ptr<ShellState> state,
                   std::vector<std::string> allowed) {
    // Both fields are filled in before the state is handed over. The test keeps its own pointer to
    // the page generation and can change it during a call.
    state->update_required = std::make_shared<std::atomic<bool>>(false);
    state->page_generation = page_generation_;
    auto managed = std::make_shared<ManagedShellState>();
    managed->set(std::move(state));
    commands_ = std::make_shared<commands::PageCommands>(std::move(bodies), std::vector<std::string>{"chat.test"},
                                                         runtime_, managed);

    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder, folder, folder / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    // The handler holds its own reference to the commands, so they live as long as the shell may
    // call them.
    builder->dialogs().invoke_handler([commands = commands_](shell::InvokeRequest request) {
      return commands::dispatch_page_command(*commands, std::move(request));
    });
    shell::AppContext context;
    context.package.identifier = "test.quorvel";
    context.acl.capabilities.push_back(shell::Capability{"chat", {"main"}, "https://chat.test", std::move(allowed)});
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(context)));
    // run occupies its thread until exit, hence the separate one; the window is created only once
    // the loop is known to be running.
    loop_ = std::thread([this] { (void)shell_->run([](shell::RunEvent) {}); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = std::string(kChatPage);
    ASSERT_TRUE(shell_->create_window(window));
    shell_->sync();
  }

  void stop_shell() {
    // Does nothing when the loop never started or was already stopped, so a test may stop the
    // shell itself before TearDown.
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
  }

  std::future<shell::PageCallOutcome> invoke(const std::string& command, const std::string& args = "{}") {
    return shell_->invoke("main", command, args);
  }

  static shell::PageCallOutcome answer(std::future<shell::PageCallOutcome>& call) {
    // A call that hangs turns into a rejection after 20 seconds, which lets the test fail with a
    // readable outcome.
    if (call.wait_for(20s) != std::future_status::ready) return {Kind::RejectText, "no answer"};
    return call.get();
  }
  // The named parameter is an lvalue, so this picks the overload above and does not call itself.
  static shell::PageCallOutcome answer(std::future<shell::PageCallOutcome>&& call) { return answer(call); }

  shell::PageCallOutcome call(const std::string& command, const std::string& args = "{}") {
    return answer(invoke(command, args));
  }

  std::shared_ptr<std::atomic<std::uint64_t>> page_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<base::async::Runtime> runtime_ = std::make_shared<base::async::Runtime>();
  std::shared_ptr<commands::PageCommands> commands_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  // Has to be joined before the fixture is destroyed, since destroying a joinable thread ends the
  // process.
  std::thread loop_;
};

}  // namespace quorvel::app::testing
