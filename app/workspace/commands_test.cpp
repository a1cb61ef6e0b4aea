#include "app/workspace/commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "platform/shell/headless.hpp"
#include "workspace/sandboxed.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;

// The folder commands behind a headless shell whose loop runs on its own thread, with window "main"
// on the chat page, a home folder and project folders in a private temporary folder.
class FolderCommandsTest : public ::testing::Test {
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

  void start(std::string sandbox_tool = std::string(base::build::kSandboxToolPath)) {
    commands::CommandBodies bodies;
    add_folder_commands(bodies, FolderCommandsOptions{[this] { return home_text_; }, std::move(sandbox_tool)});
    auto managed = std::make_shared<ManagedShellState>();
    auto state = std::make_shared<ShellState>();
    state->update_required = std::make_shared<std::atomic<bool>>(false);
    state->page_generation = page_generation_;
    base::async::WatchSender<workspace::GrantsView> view(workspace::GrantsView{});
    auto approver = std::make_shared<workspace::Approver>();
    registry_ = std::make_shared<OpenFolderRegistry>(
        approver, std::make_shared<workspace::WorkspaceAgent>(base_ / "agent", view, approver));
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
  std::shared_ptr<commands::PageCommands> commands_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
};

TEST_F(FolderCommandsTest, OpenListReadSearchRevealAndClose) {
  start();
  const fs::path app = home_ / "projects/app";
  const auto first = open(app);
  EXPECT_EQ(first.kind, Kind::Resolve);
  EXPECT_EQ(first.payload, opened(1, app));
  const auto picker = shell_->folder_pickers().back();
  EXPECT_EQ(picker.title, kFolderPickerTitle);
  EXPECT_EQ(picker.parent_label, "main");
  {
    auto folder = find_open_folder(*registry_, 1);
    ASSERT_TRUE(folder);
    EXPECT_EQ((*folder)->home, home_);
    EXPECT_EQ((*folder)->launch_mode, workspace::LaunchMode{providers::SandboxExecMode{std::string(base::build::kSandboxToolPath)}});
  }

  const auto listing = call("workspace_list", R"({"id":1,"path":""})");
  EXPECT_EQ(listing.kind, Kind::Resolve);
  EXPECT_EQ(listing.payload,
            R"({"path":"","entries":[)"
            R"({"name":"src","path":"src","kind":"dir","link":false,"size_bytes":null,"git":null,"sensitive":false},)"
            R"({"name":"README.md","path":"README.md","kind":"file","link":false,"size_bytes":17,"git":null,"sensitive":false}],)"
            R"("truncated":false})");
  EXPECT_EQ(call("workspace_read", R"({"id":1,"path":"src/main.rs"})").payload,
            R"({"path":"src/main.rs","size_bytes":13,"kind":"text","content":"fn main() {}\n","truncated":false})");
  EXPECT_EQ(call("workspace_search", R"({"id":1,"query":"main","mode":"text"})").payload,
            R"({"hits":[{"path":"README.md","line":2,"text":"main entry"},{"path":"src/main.rs","line":1,"text":"fn main() {}"}],"truncated":false})");
  EXPECT_EQ(call("workspace_search", R"({"id":1,"query":"main","mode":{"files":null}})").payload,
            R"({"hits":[{"path":"src/main.rs","line":null,"text":null}],"truncated":false})");
  EXPECT_EQ(call("workspace_search", R"({"id":1,"query":" ","mode":"files"})").payload,
            error("invalid_request", "this search cannot be run"));
  EXPECT_EQ(call("workspace_read", R"({"id":1,"path":"../x"})").payload, error("invalid_request", "this path is not allowed"));
  EXPECT_EQ(call("workspace_list", R"({"id":1,"path":"README.md"})").payload, error("invalid_request", "this is not a folder"));

  fs::create_symlink("src/main.rs", app / "entry");
  EXPECT_EQ(call("workspace_reveal", R"({"id":1,"path":"entry"})").payload, "null");
  EXPECT_EQ(shell_->revealed(), std::vector<fs::path>{app / "src/main.rs"});
  EXPECT_EQ(call("workspace_reveal", R"({"id":1,"path":"missing"})").payload, error("invalid_request", "no such file or folder"));

  EXPECT_EQ(call("workspace_close", R"({"id":1})").payload, "null");
  for (const char* command : {"workspace_list", "workspace_read", "workspace_reveal"}) {
    EXPECT_EQ(call(command, R"({"id":1,"path":""})").payload, error("invalid_request", "no such folder is open")) << command;
  }
  EXPECT_EQ(call("workspace_close", R"({"id":1})").payload, "null");
  EXPECT_EQ(call("workspace_close", R"({"id":77})").payload, "null");
  // Ids are never given out again; the same folder opened twice is two entries.
  EXPECT_EQ(open(app).payload, opened(2, app));
  EXPECT_EQ(open(app).payload, opened(3, app));
}

// A repository: the listing carries git's marks, and the changes view the list and one file's diff.
TEST_F(FolderCommandsTest, ListingMarksAndChanges) {
  const fs::path app = home_ / "projects/app";
  const std::string git = "cd '" + app.string() + "' && export HOME='" + base_.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 && git init -q && git -c user.email=a@b -c user.name=a "
                          "commit -q --allow-empty -m one && git add README.md >/dev/null";
  ASSERT_EQ(std::system(git.c_str()), 0);
  start();
  ASSERT_EQ(open(app).payload, opened(1, app));
  EXPECT_EQ(call("workspace_list", R"({"id":1,"path":""})").payload,
            R"({"path":"","entries":[)"
            R"({"name":"src","path":"src","kind":"dir","link":false,"size_bytes":null,"git":"?","sensitive":false},)"
            R"({"name":"README.md","path":"README.md","kind":"file","link":false,"size_bytes":17,"git":"A","sensitive":false}],)"
            R"("truncated":false})");
  EXPECT_EQ(call("workspace_diff", R"({"id":1,"path":null})").payload,
            R"({"git":true,"changes":[{"path":"README.md","mark":"A","sensitive":false},)"
            R"({"path":"src/","mark":"?","sensitive":false}],"file":null})");
  EXPECT_EQ(call("workspace_diff", R"({"id":1,"path":"src/main.rs"})").payload,
            R"({"git":true,"changes":[{"path":"README.md","mark":"A","sensitive":false},)"
            R"({"path":"src/","mark":"?","sensitive":false}],)"
            R"("file":{"path":"src/main.rs","diff":"--- /dev/null\n+++ b/src/main.rs\n@@ -0,0 +1,1 @@\n+fn main() {}\n","truncated":false}})");
  EXPECT_EQ(call("workspace_diff", R"({"id":1,"path":".env"})").payload,
            error("invalid_request", "the changes of a secret file are not shown"));
  EXPECT_EQ(call("workspace_diff", R"({"id":2})").payload, error("invalid_request", "no such folder is open"));
  // Without a repository there is no git, and no failure.
  ASSERT_EQ(open(home_ / "projects/other").payload, opened(2, home_ / "projects/other"));
  EXPECT_EQ(call("workspace_diff", R"({"id":2,"path":null})").payload, R"({"git":false,"changes":[],"file":null})");
}

TEST_F(FolderCommandsTest, AtMostFourFoldersAndTheLastCheckUnderTheLock) {
  start();
  const fs::path other = home_ / "projects/other";
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(open(other).payload, opened(id, other));
  // Two pickers at once with 3 folders open: the first answered wins, the second finds 4 open.
  auto a = invoke("workspace_open");
  auto b = invoke("workspace_open");
  ASSERT_TRUE(pickers_shown(5));
  ASSERT_TRUE(shell_->answer_folder_picker(other));
  ASSERT_TRUE(shell_->answer_folder_picker(other));
  std::vector<std::string> answers = {answer(a).payload, answer(b).payload};
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{opened(4, other), error("invalid_request", "too many folders are open")}));
  // With 4 open, the refusal comes before any picker.
  EXPECT_EQ(call("workspace_open").payload, error("invalid_request", "too many folders are open"));
  EXPECT_EQ(shell_->folder_pickers().size(), 5U);
  // The failed open took no id; closing frees a place, not the id.
  EXPECT_EQ(call("workspace_close", R"({"id":2})").payload, "null");
  EXPECT_EQ(open(other).payload, opened(5, other));
}

TEST_F(FolderCommandsTest, RefusalsLeaveTheRegistryAsItWas) {
  start("/nonexistent/sandbox-tool");
  auto pending = invoke("workspace_open");
  ASSERT_TRUE(pickers_shown(1));
  page_generation_->fetch_add(1);  // the page reloads while the picker shows
  ASSERT_TRUE(shell_->answer_folder_picker(home_ / "projects/app"));
  EXPECT_EQ(answer(pending).payload, error("invalid_request", "the page that asked for this folder is gone"));

  EXPECT_EQ(open(home_).payload, error("sandbox", "this folder cannot be the terminal's sandbox"));
  EXPECT_EQ(open(base_).payload, error("sandbox", "this folder cannot be the terminal's sandbox"));
  EXPECT_EQ(open(std::nullopt).payload, error("invalid_request", "no folder was chosen"));
  EXPECT_EQ(open(home_ / "projects/app/README.md").payload, error("invalid_request", "no folder was chosen"));
  EXPECT_EQ(open("relative/path").payload, error("invalid_request", "no folder was chosen"));
  {
    std::lock_guard lock(registry_->mutex);
    EXPECT_TRUE(registry_->folders.empty());
  }

  // Without the sandbox tool the folder still opens, and knows it has no sandbox.
  const auto first = open(home_ / "projects/app");
  EXPECT_EQ(first.payload, opened(1, home_ / "projects/app"));
  EXPECT_EQ((*find_open_folder(*registry_, 1))->launch_mode, workspace::LaunchMode{workspace::NoSandbox{}});

  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("home")}) {
    home_text_ = home;
    EXPECT_EQ(call("workspace_open").payload, error("sandbox", "the home folder is unknown"));
  }
  EXPECT_EQ(shell_->folder_pickers().size(), 7U);
}

}  // namespace
}  // namespace quorvel::app
