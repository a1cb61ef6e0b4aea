#include "workspace/agent.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(*receiver.borrow(), (GrantsView{{{2, "b", GrantMode::ReadOnly}}, 2}));
  revoke_grant(agent, 7);  // no grant: nothing else changes
  EXPECT_EQ(agent.registry.size(), 1U);
}

TEST(Approver, TakesTheApplicationHandleOnce) {
  Approver approver;
  auto* first = reinterpret_cast<platform::shell::Shell*>(0x10);
  auto* second = reinterpret_cast<platform::shell::Shell*>(0x20);
  EXPECT_EQ(approver.app(), nullptr);
  EXPECT_FALSE(approver.set_app(nullptr));
  EXPECT_TRUE(approver.set_app(first));
  EXPECT_FALSE(approver.set_app(second));
  EXPECT_EQ(approver.app(), first);
}

}  // namespace
}  // namespace quorvel::workspace
