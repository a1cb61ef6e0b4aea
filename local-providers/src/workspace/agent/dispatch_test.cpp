/*
 * Drives whole calls from JSON text to the recorded relay answer, with real folders in a temporary
 * directory and scripted replies to the confirmation dialogs. The fixture's grant registers a
 * folder, call spawns the handler on the runtime, and answer_of waits for the single text of a
 * call that needs no dialog. A test that expects a dialog uses call, answers through
 * ScriptedDialogs and only then waits for the task, because the handler stays suspended until the
 * reply comes.
 */
#include "workspace/agent/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "relay/answer_test_support.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dialogs kept until the test answers them, oldest first.
class ScriptedDialogs final : public ConfirmationHost {
 public:
  // Keeps the callback and returns at once, leaving the reply to the test thread. Title and
  // callback are added under one lock, so a position means the same dialog in both lists.
  void confirm(DialogText text, std::function<void(bool)> answer) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(std::move(text.title));
    open_.push_back(std::move(answer));
  }
  // Waits for the n-th dialog (from 1) and answers it.
  bool answer(std::size_t n, bool applied) {
    std::function<void(bool)> reply;
    // Tries up to 1000 times with 5 ms between, so about five seconds, then gives up and returns
    // false.
    for (int i = 0; i < 1000 && !reply; ++i) {
      {
        std::lock_guard lock(mutex_);
        // Empties the slot instead of erasing it: a dialog can be answered only once, and the
        // numbers of later dialogs don't shift.
        if (open_.size() >= n && open_[n - 1]) reply = std::exchange(open_[n - 1], nullptr);
      }
      if (!reply) std::this_thread::sleep_for(5ms);
    }
    // Called after the lock is released, since the reply may lead to another confirm, which takes
    // the same mutex.
    if (reply) reply(applied);
    return static_cast<bool>(reply);
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> titles_;
  std::vector<std::function<void(bool)>> open_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path may lead through a link, as /var does on macOS, while the sandbox checks
    // compare resolved paths.
    base_ = fs::canonical(temp_.path());
    ASSERT_TRUE(approver_->set_host(dialogs_));
    tools_.agent = std::make_shared<WorkspaceAgent>(base_ / "tmp" / kAgentScratchRoot, view_, approver_);
    tools_.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", (base_ / "home").string()}};
  }
  // Stops the tasks while the dialogs, the approver and the view they use still exist. For the
  // same reason runtime_ is declared last and temp_ first.
  void TearDown() override { runtime_.shutdown(); }

  // Places the folder below the test's home, which a command's sandbox denies, so commands also
  // prove that the folder is opened again inside it. Granting an id a second time replaces the old
  // entry, which is how a test gives a folder back after revoking it.
  std::shared_ptr<const OpenFolder> grant(std::uint32_t id, std::string name, GrantMode mode) {
    auto folder = std::make_shared<OpenFolder>();
    folder->id = id;
    folder->name = name;
    folder->root = base_ / "home" / name;
    folder->home = base_ / "home";
    folder->launch_mode = providers::SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    fs::create_directories(folder->root);
    // Taken only for the insertion; choose_grant reads the registry under the same mutex from the
    // runtime's threads.
    std::lock_guard lock(tools_.agent->registry_mutex);
    tools_.agent->registry.insert_or_assign(id, FolderGrant{id, folder, mode});
    return folder;
  }

  // Starts the call as the relay does and returns its task.
  base::async::Task<void> call(const std::string& json, std::shared_ptr<relay::test::RecordingQueue> queue) {
    auto node = base::parse_json(json);
    EXPECT_TRUE(node);
    auto read = read_agent_call(*node);
    EXPECT_TRUE(read) << json;
    auto request = std::make_shared<relay::RelayRequest>(std::string(relay::test::kId), queue->sender(),
                                                         std::make_shared<relay::InFlightTable>(),
                                                         relay::test::golden_sealer());
    return runtime_.spawn(handle_agent_call(request, tools_, std::move(*read)));
  }
  // The one answer of a call run to its end.
  std::string answer_of(const std::string& json) {
    // A fresh queue for each call, so the count below proves that this call gave exactly one
    // answer.
    auto queue = std::make_shared<relay::test::RecordingQueue>();
    EXPECT_TRUE(call(json, queue).wait());
    const auto texts = queue->texts();
    EXPECT_EQ(texts.size(), 1U);
    return texts.empty() ? "(none)" : texts.front();
  }

  base::test::SharedTempDir temp_{"qv-dispatch-"};
  fs::path base_;
  base::async::WatchSender<GrantsView> view_{GrantsView{}};
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<Approver> approver_ = std::make_shared<Approver>();
  AgentTools tools_;
  base::async::Runtime runtime_;
};

// The steps build on each other: no grant, one grant, a wrong number, then two grants. Workspace 4
// is refused although a single folder is open, because a named workspace must match.
TEST_F(Dispatch, TheFolderIsTheNamedOrTheOnlyGrant) {
  EXPECT_EQ(answer_of(R"({"tool":"local_list_files","input":{}})"),
            R"({"kind":"error","code":"tool_denied","message":"the person has not opened any folder to the assistant"})");
  const auto folder = grant(10, "a", GrantMode::ReadOnly);
  write_file(folder->root / "x.txt", "hi");
  EXPECT_EQ(answer_of(R"({"tool":"local_read_file","input":{"path":"x.txt"}})"),
            R"({"kind":"workspace","result":{"folder":"a","result":{"binary":false,"content":"hi","path":"x.txt",)"
            R"("sha256":"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4","size_bytes":2,)"
            R"("truncated":false,"type":"file"},"workspace":10}})");
  EXPECT_EQ(answer_of(R"({"tool":"local_list_files","input":{"workspace":4}})"),
            R"({"kind":"error","code":"tool_denied","message":"the person has not opened this folder to the assistant"})");
  grant(2, "b", GrantMode::Ask);
  // Byte order: "10 (a)" before "2 (b)".
  EXPECT_EQ(answer_of(R"({"tool":"local_list_files","input":{}})"),
            R"({"kind":"error","code":"invalid_request","message":"several folders are open to the assistant; )"
            "name one as workspace: 10 (a), 2 (b)\"}");
  // A read-only folder is read, never changed.
  EXPECT_EQ(answer_of(R"({"tool":"local_write_file","input":{"workspace":10,"path":"y","content":"z"}})"),
            R"({"kind":"error","code":"tool_denied","message":"the person opened this folder to the assistant read-only"})");
  EXPECT_EQ(answer_of(R"({"tool":"local_exec","input":{"workspace":10,"command":"touch y"}})"),
            R"({"kind":"error","code":"tool_denied","message":"the person opened this folder to the assistant read-only"})");
  // Both the write and the command would have created y, so its absence covers both refusals, and
  // the empty title list shows that neither reached the person.
  EXPECT_FALSE(fs::exists(folder->root / "y"));
  EXPECT_TRUE(dialogs_->titles().empty());
}

// Dialogs are numbered across the whole test: the write is 1, the declined command 2 and the
// accepted command 3.
TEST_F(Dispatch, ChangesAndCommandsRunOnceThePersonConfirms) {
  const auto folder = grant(2, "b", GrantMode::Ask);
  auto queue = std::make_shared<relay::test::RecordingQueue>();
  auto write = call(R"({"tool":"local_write_file","input":{"path":"n.txt","content":"new"}})", queue);
  ASSERT_TRUE(dialogs_->answer(1, true));
  ASSERT_TRUE(write.wait());
  EXPECT_EQ(queue->texts(),
            std::vector<std::string>{R"({"kind":"workspace","result":{"folder":"b","result":{"created":true,)"
                                     R"("path":"n.txt","sha256":"11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437",)"
                                     R"("size_bytes":3,"type":"written"},"workspace":2}})"});

  // The hash "00" can't match the file, so the edit is refused while it is prepared. answer_of can
  // be used because no dialog opens.
  EXPECT_EQ(answer_of(R"({"tool":"local_edit_file","input":{"path":"n.txt","base_sha256":"00","old_text":"e","new_text":"o"}})"),
            R"({"kind":"error","code":"invalid_request","message":"this file changed since the assistant read it; read it again"})");

  queue = std::make_shared<relay::test::RecordingQueue>();
  auto declined = call(R"({"tool":"local_exec","input":{"command":"touch ran","timeout_seconds":5}})", queue);
  ASSERT_TRUE(dialogs_->answer(2, false));
  ASSERT_TRUE(declined.wait());
  EXPECT_EQ(queue->texts(),
            std::vector<std::string>{R"({"kind":"error","code":"tool_denied","message":"the person declined"})"});
  EXPECT_FALSE(fs::exists(folder->root / "ran"));

  queue = std::make_shared<relay::test::RecordingQueue>();
  // Reads the file written by the first step and ends with code 4, which shows that a failing
  // command is still a workspace result and not an error.
  auto exec = call(R"({"tool":"local_exec","input":{"command":"cat n.txt; exit 4"}})", queue);
  ASSERT_TRUE(dialogs_->answer(3, true));
  ASSERT_TRUE(exec.wait());
  EXPECT_EQ(queue->texts(), std::vector<std::string>{R"({"kind":"workspace","result":{"folder":"b","result":{)"
                                                     R"("exit_code":4,"stderr":"","stdout":"new","timed_out":false,)"
                                                     R"("truncated":false,"type":"exec"},"workspace":2}})"});
  // Three titles for four calls: the outdated edit asked nothing.
  EXPECT_EQ(dialogs_->titles(), (std::vector<std::string>{"Создать файл?", "Выполнить команду ассистента?",
                                                           "Выполнить команду ассистента?"}));
}

TEST_F(Dispatch, TurningTheGrantOffEndsTheCallAtOnce) {
  const auto folder = grant(2, "b", GrantMode::Ask);
  auto queue = std::make_shared<relay::test::RecordingQueue>();
  auto waiting = call(R"({"tool":"local_write_file","input":{"path":"n.txt","content":"new"}})", queue);
  // Once the first dialog is open, the first call is known to hold the call lock and to have set
  // the acting mark.
  for (int i = 0; i < 1000 && dialogs_->titles().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(dialogs_->titles().size(), 1U);
  EXPECT_EQ(view_.borrow()->acting, 2U);
  // A second call waits for the call lock behind the first one's dialog. Started only once the
  // first holds the lock: two calls started together may reach it in either order.
  auto second_queue = std::make_shared<relay::test::RecordingQueue>();
  auto second = call(R"({"tool":"local_list_files","input":{}})", second_queue);
  // Gives the second call time to choose its grant and queue for the lock before the grant goes.
  std::this_thread::sleep_for(20ms);
  revoke_grant(*tools_.agent, 2);
  ASSERT_TRUE(waiting.wait());
  ASSERT_TRUE(second.wait());
  const std::string revoked =
      R"({"kind":"error","code":"tool_denied","message":"the person turned off the assistant's access to this folder"})";
  EXPECT_EQ(queue->texts(), std::vector<std::string>{revoked});
  // The second call never ran its tool, yet it ends with the same answer, because the revocation
  // is watched while the call waits for the lock too.
  EXPECT_EQ(second_queue->texts(), std::vector<std::string>{revoked});
  EXPECT_EQ(view_.borrow()->acting, std::nullopt);
  // The dialog's late confirmation writes nothing.
  ASSERT_TRUE(dialogs_->answer(1, true));
  // Leaves time for a wrongly started commit to show itself before the file is looked for.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(folder->root / "n.txt"));

  // Given again, the folder is served again.
  grant(2, "b", GrantMode::Ask);
  EXPECT_NE(answer_of(R"({"tool":"local_list_files","input":{}})").find(R"("kind":"workspace")"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::workspace
