#include "workspace/agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/async/runtime.hpp"

namespace quorvel::workspace {
namespace {

TEST(WorkspaceAgent, RevokeAllGrantsTellsEachGrantAndPublishesAnEmptyView) {
  base::async::WatchSender<GrantsView> view(GrantsView{{{1, "a", GrantMode::Ask}}, 1});
  auto receiver = view.subscribe();
  WorkspaceAgent agent("/tmp/x", view, std::make_shared<Approver>());
  auto folder = std::make_shared<OpenFolder>(OpenFolder{.id = 1, .name = "a", .root = "/a", .home = "/h", .launch_mode = NoSandbox{}});
  agent.registry.emplace(1, FolderGrant{1, folder, GrantMode::Ask});
  auto revoked = agent.registry.at(1).revoked.subscribe();

  revoke_all_grants(agent);
  EXPECT_TRUE(agent.registry.empty());
  EXPECT_TRUE(*revoked.borrow());
  // The acting folder is the dispatcher's to clear; only the grants go.
  EXPECT_EQ(*receiver.borrow(), (GrantsView{{}, 1}));
}

TEST(WorkspaceAgent, RevokeGrantTakesOneFolderOut) {
  base::async::WatchSender<GrantsView> view(GrantsView{{{1, "a", GrantMode::Ask}, {2, "b", GrantMode::ReadOnly}}, 2});
  auto receiver = view.subscribe();
  WorkspaceAgent agent("/tmp/x", view, std::make_shared<Approver>());
  for (std::uint32_t id : {1U, 2U}) {
    auto folder = std::make_shared<OpenFolder>(OpenFolder{.id = id, .name = "f", .root = "/f", .home = "/h", .launch_mode = NoSandbox{}});
    agent.registry.emplace(id, FolderGrant{id, folder, GrantMode::Ask});
  }
  auto revoked = agent.registry.at(1).revoked.subscribe();
  auto kept = agent.registry.at(2).revoked.subscribe();

  revoke_grant(agent, 1);
  EXPECT_TRUE(*revoked.borrow());
  EXPECT_FALSE(*kept.borrow());
  EXPECT_EQ(agent.registry.count(1), 0U);
  // The view is rebuilt from the registry; acting stays.
  EXPECT_EQ(*receiver.borrow(), (GrantsView{{{2, "f", GrantMode::Ask}}, 2}));
  // No grant: nothing else changes, but the view is published again, so forwarders send it.
  receiver.mark_seen();
  revoke_grant(agent, 7);
  EXPECT_EQ(agent.registry.size(), 1U);
  base::async::Runtime runtime;
  auto changed = runtime.spawn(receiver.changed()).wait();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->has_value());
  runtime.shutdown();
}

TEST(WorkspaceAgent, ViewIsSortedByFolderAndWrittenAsJson) {
  base::async::WatchSender<GrantsView> view(GrantsView{});
  WorkspaceAgent agent("/tmp/x", view, std::make_shared<Approver>());
  for (std::uint32_t id : {9U, 3U, 5U}) {
    auto folder = std::make_shared<OpenFolder>(OpenFolder{.id = id, .name = "p\"" + std::to_string(id), .root = "/f", .home = "/h", .launch_mode = NoSandbox{}});
    agent.registry.emplace(id, FolderGrant{id, folder, id == 3 ? GrantMode::Ask : GrantMode::ReadOnly});
  }
  publish_grants(agent);
  EXPECT_EQ(write_grants_json(snapshot_grants(agent)),
            R"({"grants":[{"workspace":3,"name":"p\"3","mode":"ask"},{"workspace":5,"name":"p\"5","mode":"read_only"},)"
            R"({"workspace":9,"name":"p\"9","mode":"read_only"}],"acting":null})");
  set_acting_folder(agent, 5);
  EXPECT_EQ(snapshot_grants(agent).acting, 5U);
  revoke_all_grants(agent);
  EXPECT_EQ(write_grants_json(snapshot_grants(agent)), R"({"grants":[],"acting":5})");
  clear_acting_folder(agent);
  EXPECT_EQ(write_grants_json(snapshot_grants(agent)), R"({"grants":[],"acting":null})");
}

// Dialogs kept until the test answers them, oldest first.
class RecordingHost final : public ConfirmationHost {
 public:
  void confirm(DialogText text, std::function<void(bool)> answer) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(text));
    open_.push_back(std::move(answer));
  }
  std::vector<DialogText> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Answers the oldest open dialog; a dropped answer when `applied` is empty.
  void answer(std::optional<bool> applied) {
    std::function<void(bool)> oldest;
    {
      std::lock_guard lock(mutex_);
      oldest = std::move(open_.front());
      open_.erase(open_.begin());
    }
    if (applied) oldest(*applied);
  }

 private:
  std::mutex mutex_;
  std::vector<DialogText> shown_;
  std::vector<std::function<void(bool)>> open_;
};

TEST(Approver, TakesItsDialogsOnce) {
  Approver approver;
  auto first = std::make_shared<RecordingHost>();
  EXPECT_EQ(approver.host(), nullptr);
  EXPECT_FALSE(approver.set_host(nullptr));
  EXPECT_TRUE(approver.set_host(first));
  EXPECT_FALSE(approver.set_host(std::make_shared<RecordingHost>()));
  EXPECT_EQ(approver.host(), first);
}

class ApproverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(approver_.set_host(host_)); }
  void TearDown() override { runtime_.shutdown(); }

  base::async::Task<base::Result<void>> ask(ApprovalChange change, std::chrono::milliseconds limit = kApprovalLimit) {
    return runtime_.spawn(wait_for_approval(approver_, folder_, std::move(change), limit));
  }

  OpenFolder folder_{.id = 1, .name = "app", .root = "/home/p/app", .home = "/home/p", .launch_mode = NoSandbox{}};
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  Approver approver_;
  base::async::Runtime runtime_;
};

TEST_F(ApproverTest, OnlyTheApplyButtonConfirms) {
  std::size_t shown = 0;
  for (const std::optional<bool> applied : {std::optional(true), std::optional(false), std::optional<bool>()}) {
    auto pending = ask(FileWrite{"a.txt", "x", 1, true});
    ++shown;
    for (int i = 0; i < 2000 && host_->shown().size() < shown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host_->answer(applied);
    auto result = pending.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_value(), applied == true);
    if (applied != true) {
      EXPECT_EQ(*result, base::fail(base::ErrorKind::ToolDenied, "the person declined"));
    }
  }
  // The dialog shows at the call, with the folder and the change described.
  EXPECT_EQ(host_->shown().back().title, "Создать файл?");
  EXPECT_TRUE(host_->shown().back().message.starts_with("Папка: /home/p/app\n"));
}

TEST_F(ApproverTest, UnansweredDialogTimesOutAndALateAnswerChangesNothing) {
  auto late = ask(CommandRun{"make", 30}, std::chrono::milliseconds(200));
  auto result = late.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, base::fail(base::ErrorKind::ToolDenied, "the person did not answer in time"));
  ASSERT_EQ(host_->shown().size(), 1U);
  host_->answer(true);  // the dialog stayed open; its answer finds nobody waiting
  // A later dialog of its own, answered on its own.
  auto next = ask(CommandRun{"make test", 30});
  for (int i = 0; i < 2000 && host_->shown().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  host_->answer(false);
  auto second = next.wait();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, base::fail(base::ErrorKind::ToolDenied, "the person declined"));
}

TEST_F(ApproverTest, RefusalsBeforeAnyDialog) {
  auto hidden = ask(CommandRun{"ls\n\npwd", 30}).wait();
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, base::fail(base::ErrorKind::InvalidRequest, kCommandNotShowable));
  Approver unready;
  auto early = runtime_.spawn(wait_for_approval(unready, folder_, CommandRun{"ls", 30})).wait();
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, base::fail(base::ErrorKind::InvalidRequest, "the app is not ready to ask"));
  EXPECT_TRUE(host_->shown().empty());
}

}  // namespace
}  // namespace quorvel::workspace
