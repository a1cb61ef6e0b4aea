/*
 * Runs the folder commands as a page would and compares the replies with exact JSON. An open is
 * started, its picker awaited and answered, and then its reply taken; the other commands are
 * simply called. Each test calls start itself, so it can first prepare a repository or choose
 * another sandbox tool path. Ids count up from 1 within a test, so the expected id follows from
 * the opens that succeeded before. Some cases change the page counter or the home text directly to
 * stand for a reload or a bad environment.
 */
#include "app/workspace/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/workspace/testing.hpp"
#include "workspace/sandboxed.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;
using FolderCommandsTest = testing::WorkspaceCommandsTest;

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
    // The path found at opening is stored with the folder, so later work does not look for the
    // tool again.
    EXPECT_EQ((*folder)->launch_mode, workspace::LaunchMode{providers::SandboxExecMode{std::string(base::build::kSandboxToolPath)}});
  }

  // The empty path is the folder itself. Folders come before files and have no size, and without a
  // repository the git marks are null.
  const auto listing = call("workspace_list", R"({"id":1,"path":""})");
  EXPECT_EQ(listing.kind, Kind::Resolve);
  EXPECT_EQ(listing.payload,
            R"({"path":"","entries":[)"
            R"({"name":"src","path":"src","kind":"dir","link":false,"size_bytes":null,"git":null,"sensitive":false},)"
            R"({"name":"README.md","path":"README.md","kind":"file","link":false,"size_bytes":17,"git":null,"sensitive":false}],)"
            R"("truncated":false})");
  // 13 bytes: the twelve characters of the line and its newline.
  EXPECT_EQ(call("workspace_read", R"({"id":1,"path":"src/main.rs"})").payload,
            R"({"path":"src/main.rs","size_bytes":13,"kind":"text","content":"fn main() {}\n","truncated":false})");
  // A text search looks at contents and counts lines from 1, so both files match.
  EXPECT_EQ(call("workspace_search", R"({"id":1,"query":"main","mode":"text"})").payload,
            R"({"hits":[{"path":"README.md","line":2,"text":"main entry"},{"path":"src/main.rs","line":1,"text":"fn main() {}"}],"truncated":false})");
  // A file search looks at names, so README.md drops out although its text holds "main", and a hit
  // has no line or text. The mode is given in its object form here.
  EXPECT_EQ(call("workspace_search", R"({"id":1,"query":"main","mode":{"files":null}})").payload,
            R"({"hits":[{"path":"src/main.rs","line":null,"text":null}],"truncated":false})");
  // A query of blanks is refused rather than matching everything.
  EXPECT_EQ(call("workspace_search", R"({"id":1,"query":" ","mode":"files"})").payload,
            error("invalid_request", "this search cannot be run"));
  EXPECT_EQ(call("workspace_read", R"({"id":1,"path":"../x"})").payload, error("invalid_request", "this path is not allowed"));
  EXPECT_EQ(call("workspace_list", R"({"id":1,"path":"README.md"})").payload, error("invalid_request", "this is not a folder"));

  // The target is relative to the link's own folder, so "entry" leads to app/src/main.rs, and that
  // is the path the shell is asked to reveal.
  fs::create_symlink("src/main.rs", app / "entry");
  EXPECT_EQ(call("workspace_reveal", R"({"id":1,"path":"entry"})").payload, "null");
  EXPECT_EQ(shell_->revealed(), std::vector<fs::path>{app / "src/main.rs"});
  // Fails while the path is resolved, so the reply has that step's message and not the general one
  // for reveal.
  EXPECT_EQ(call("workspace_reveal", R"({"id":1,"path":"missing"})").payload, error("invalid_request", "no such file or folder"));

  EXPECT_EQ(call("workspace_close", R"({"id":1})").payload, "null");
  // The id is looked up before the path is used, so the empty path plays no part in the error.
  for (const char* command : {"workspace_list", "workspace_read", "workspace_reveal"}) {
    EXPECT_EQ(call(command, R"({"id":1,"path":""})").payload, error("invalid_request", "no such folder is open")) << command;
  }
  // Closing is harmless to repeat: a closed id and one that was not opened at all both answer
  // null.
  EXPECT_EQ(call("workspace_close", R"({"id":1})").payload, "null");
  EXPECT_EQ(call("workspace_close", R"({"id":77})").payload, "null");
  // Ids are never given out again; the same folder opened twice is two entries.
  EXPECT_EQ(open(app).payload, opened(2, app));
  EXPECT_EQ(open(app).payload, opened(3, app));
}

// A repository: the listing carries git's marks, and the changes view the list and one file's diff.
TEST_F(FolderCommandsTest, ListingMarksAndChanges) {
  const fs::path app = home_ / "projects/app";
  // A HOME of its own and no system config keep the machine's git settings out of the result. The
  // commit needs an identity, which is given on the command line. README.md is added after the
  // commit and so stays staged, while src is left untracked.
  const std::string git = "cd '" + app.string() + "' && export HOME='" + base_.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 && git init -q && git -c user.email=a@b -c user.name=a "
                          "commit -q --allow-empty -m one && git add README.md >/dev/null";
  ASSERT_EQ(std::system(git.c_str()), 0);
  start();
  ASSERT_EQ(open(app).payload, opened(1, app));
  // The same listing as without a repository, but with marks: "A" for the staged file and "?" for
  // the untracked folder.
  EXPECT_EQ(call("workspace_list", R"({"id":1,"path":""})").payload,
            R"({"path":"","entries":[)"
            R"({"name":"src","path":"src","kind":"dir","link":false,"size_bytes":null,"git":"?","sensitive":false},)"
            R"({"name":"README.md","path":"README.md","kind":"file","link":false,"size_bytes":17,"git":"A","sensitive":false}],)"
            R"("truncated":false})");
  // An untracked folder is one entry, "src/" with its slash, and the files in it are not listed
  // one by one. With no path asked for, "file" is null.
  EXPECT_EQ(call("workspace_diff", R"({"id":1,"path":null})").payload,
            R"({"git":true,"changes":[{"path":"README.md","mark":"A","sensitive":false},)"
            R"({"path":"src/","mark":"?","sensitive":false}],"file":null})");
  // The file is untracked, yet it has a diff: against /dev/null, with its one line as added. The
  // list of changes comes along with it.
  EXPECT_EQ(call("workspace_diff", R"({"id":1,"path":"src/main.rs"})").payload,
            R"({"git":true,"changes":[{"path":"README.md","mark":"A","sensitive":false},)"
            R"({"path":"src/","mark":"?","sensitive":false}],)"
            R"("file":{"path":"src/main.rs","diff":"--- /dev/null\n+++ b/src/main.rs\n@@ -0,0 +1,1 @@\n+fn main() {}\n","truncated":false}})");
  EXPECT_EQ(call("workspace_diff", R"({"id":1,"path":".env"})").payload,
            error("invalid_request", "the changes of a secret file are not shown"));
  // Folder 2 is not open yet. The path is left out of the arguments, which is allowed, and the
  // failure is about the id.
  EXPECT_EQ(call("workspace_diff", R"({"id":2})").payload, error("invalid_request", "no such folder is open"));
  // Without a repository there is no git, and no failure.
  ASSERT_EQ(open(home_ / "projects/other").payload, opened(2, home_ / "projects/other"));
  EXPECT_EQ(call("workspace_diff", R"({"id":2,"path":null})").payload, R"({"git":false,"changes":[],"file":null})");
}

TEST_F(FolderCommandsTest, AtMostFourFoldersAndTheLastCheckUnderTheLock) {
  start();
  const fs::path other = home_ / "projects/other";
  // Opening the same folder three times takes three places and the ids 1 to 3.
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(open(other).payload, opened(id, other));
  // Two pickers at once with 3 folders open: the first answered wins, the second finds 4 open.
  auto a = invoke("workspace_open");
  // Both commands pass the early check, since three folders are open when they start. Just one
  // place is left for the two of them.
  auto b = invoke("workspace_open");
  // Three pickers from the loop and these two make five; both must show before either is answered.
  ASSERT_TRUE(pickers_shown(5));
  ASSERT_TRUE(shell_->answer_folder_picker(other));
  ASSERT_TRUE(shell_->answer_folder_picker(other));
  std::vector<std::string> answers = {answer(a).payload, answer(b).payload};
  // Which of the two commands is answered first is not fixed, so the replies are compared in
  // sorted order. The winner has id 4 in either case.
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{opened(4, other), error("invalid_request", "too many folders are open")}));
  // With 4 open, the refusal comes before any picker.
  EXPECT_EQ(call("workspace_open").payload, error("invalid_request", "too many folders are open"));
  // Still five: the refused open above did not show a picker.
  EXPECT_EQ(shell_->folder_pickers().size(), 5U);
  // The failed open took no id; closing frees a place, not the id.
  EXPECT_EQ(call("workspace_close", R"({"id":2})").payload, "null");
  // Ids 1 to 4 were given out and the failed open took none, so this is 5, although the place it
  // fills was that of 2.
  EXPECT_EQ(open(other).payload, opened(5, other));
}

TEST_F(FolderCommandsTest, RefusalsLeaveTheRegistryAsItWas) {
  // A path without a tool, so the folders in this test are opened with no sandbox.
  start("/nonexistent/sandbox-tool");
  auto pending = invoke("workspace_open");
  ASSERT_TRUE(pickers_shown(1));
  page_generation_->fetch_add(1);  // the page reloads while the picker shows
  ASSERT_TRUE(shell_->answer_folder_picker(home_ / "projects/app"));
  EXPECT_EQ(answer(pending).payload, error("invalid_request", "the page that asked for this folder is gone"));

  // Home itself is refused as a sandbox even though this test has no sandbox tool: the check does
  // not depend on the launch mode.
  EXPECT_EQ(open(home_).payload, error("sandbox", "this folder cannot be the terminal's sandbox"));
  EXPECT_EQ(open(base_).payload, error("sandbox", "this folder cannot be the terminal's sandbox"));
  // A cancelled picker, a file and a relative path all count as no folder chosen.
  EXPECT_EQ(open(std::nullopt).payload, error("invalid_request", "no folder was chosen"));
  EXPECT_EQ(open(home_ / "projects/app/README.md").payload, error("invalid_request", "no folder was chosen"));
  EXPECT_EQ(open("relative/path").payload, error("invalid_request", "no folder was chosen"));
  {
    // The block ends the lock before the next open, which takes the same mutex.
    std::lock_guard lock(registry_->mutex);
    EXPECT_TRUE(registry_->folders.empty());
  }

  // Without the sandbox tool the folder still opens, and knows it has no sandbox.
  const auto first = open(home_ / "projects/app");
  // Id 1: none of the refused opens used up an id.
  EXPECT_EQ(first.payload, opened(1, home_ / "projects/app"));
  EXPECT_EQ((*find_open_folder(*registry_, 1))->launch_mode, workspace::LaunchMode{workspace::NoSandbox{}});

  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("home")}) {
    // The home is read again at each call, so a new value works without another start. Unset,
    // empty and relative are tried in turn.
    home_text_ = home;
    EXPECT_EQ(call("workspace_open").payload, error("sandbox", "the home folder is unknown"));
  }
  // One picker for the reload, five for the refused choices and one for the open that worked make
  // seven. The three calls with a bad home stopped before theirs.
  EXPECT_EQ(shell_->folder_pickers().size(), 7U);
}

}  // namespace
}  // namespace quorvel::app
