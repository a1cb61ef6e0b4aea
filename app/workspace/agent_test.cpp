#include "app/workspace/agent.hpp"

#include <gtest/gtest.h>

#include "app/workspace/testing.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using testing::Kind;

class GrantCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    start(std::string(base::build::kSandboxToolPath), [](commands::CommandBodies& bodies) { add_grant_commands(bodies); });
    app_ = home_ / "projects/app";
    ASSERT_EQ(open(app_).payload, opened(1, app_));
    ASSERT_EQ(open(home_ / "projects/other").payload, opened(2, home_ / "projects/other"));
  }

  static std::string grant_args(std::uint32_t id, std::string_view mode, std::uint32_t channel) {
    return R"({"id":)" + std::to_string(id) + R"(,"mode":)" + std::string(mode) + R"(,"events":"__CHANNEL__:)" +
           std::to_string(channel) + "\"}";
  }

  // Asks for a grant and answers its dialog with `button`.
  shell::PageCallOutcome grant(std::uint32_t id, std::string_view mode, std::uint32_t channel, const std::string& button) {
    const std::size_t shown = shell_->dialogs().size();
    auto pending = invoke("workspace_agent_grant", grant_args(id, mode, channel));
    EXPECT_TRUE(dialogs_shown(shown + 1));
    EXPECT_TRUE(shell_->answer_dialog(button));
    return answer(pending);
  }

  std::vector<std::string> events(std::uint32_t channel) {
    shell_->sync();
    return shell_->channel_messages("main", channel);
  }

  // Waits until the channel holds `count` messages.
  bool events_arrived(std::uint32_t channel, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (events(channel).size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fs::path app_;
};

TEST_F(GrantCommandsTest, GrantAfterTheDialogThenRevoke) {
  const auto granted = grant(2, R"("read_only")", 7, "Разрешить");
  EXPECT_EQ(granted.kind, Kind::Resolve);
  EXPECT_EQ(granted.payload, R"({"grants":[{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})");
  const auto dialog = shell_->dialogs().back().dialog;
  EXPECT_EQ(dialog.title, "Открыть папку ассистенту?");
  EXPECT_EQ(dialog.parent_label, "main");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Отклонить", "Разрешить", "Закрыть"}));
  EXPECT_EQ(dialog.message,
            "Папка: " + (home_ / "projects/other").string() +
                "\nРежим: только чтение.\nАссистент сможет просматривать, искать и читать файлы этой папки, кроме "
                "секретов (.env, ключей и паролей). Изменять файлы и выполнять команды он не сможет.\n\nОтключить "
                "доступ можно в любой момент на панели «Файлы».");

  // The list is by folder id whatever the order of granting; the first forwarder sees each change.
  const auto second = grant(1, R"({"ask":null})", 8, "Разрешить");
  const std::string both =
      R"({"grants":[{"workspace":1,"name":"app","mode":"ask"},{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})";
  EXPECT_EQ(second.payload, both);
  ASSERT_TRUE(events_arrived(7, 2));
  EXPECT_EQ(events(7)[0], granted.payload);
  EXPECT_EQ(events(7).back(), both);

  // Granting again replaces the grant: one entry, the new mode, the old grant revoked.
  auto old_revoked = [&] {
    std::lock_guard lock(registry_->agent()->registry_mutex);
    return registry_->agent()->registry.at(1).revoked.subscribe();
  }();
  EXPECT_EQ(grant(1, R"("read_only")", 9, "Разрешить").payload,
            R"({"grants":[{"workspace":1,"name":"app","mode":"read_only"},{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})");
  EXPECT_TRUE(*old_revoked.borrow());

  // Revoking an id without a grant still sends the view to every forwarder.
  const std::size_t before = events(8).size();
  const auto unchanged = call("workspace_agent_revoke", R"({"id":33})");
  EXPECT_EQ(unchanged.payload,
            R"({"grants":[{"workspace":1,"name":"app","mode":"read_only"},{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})");
  ASSERT_TRUE(events_arrived(8, before + 1));
  // Closing a folder revokes its grant.
  EXPECT_EQ(call("workspace_close", R"({"id":2})").payload, "null");
  EXPECT_EQ(call("workspace_agent_revoke", R"({"id":1})").payload, R"({"grants":[],"acting":null})");
  ASSERT_TRUE(events_arrived(9, 1));
  EXPECT_EQ(events(9).back(), R"({"grants":[],"acting":null})");

  // After a page load the old forwarders stop at the next change without sending it.
  page_generation_->fetch_add(1);
  const std::size_t sent = events(7).size();
  workspace::set_acting_folder(*registry_->agent(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events(7).size(), sent);
}

TEST_F(GrantCommandsTest, AskModeTextAndTheRefusals) {
  EXPECT_EQ(grant_dialog_message("/w/a\xE2\x80\x8B" "pp", workspace::GrantMode::Ask),
            "Папка: /w/a\\u{200B}pp\nРежим: с подтверждением.\nАссистент сможет просматривать, искать и читать файлы "
            "этой папки, кроме секретов (.env, ключей и паролей). Каждое изменение файла и каждую команду он выполнит "
            "только после того, как Вы нажмёте «Применить» в отдельном окне. Команды запускаются в песочнице внутри "
            "этой папки: они могут читать и запускать файлы этой папки (включая находящиеся в ней секреты), "
            "записывают только в эту папку (кроме .git), не имеют доступа к сети, не читают другие папки Вашего "
            "домашнего каталога и не открывают другие программы.\n\nОтключить доступ можно в любой момент на панели "
            "«Файлы».");

  for (const char* button : {"Отклонить", "Закрыть", "closed"}) {
    EXPECT_EQ(grant(1, R"("ask")", 3, button).payload,
              error("invalid_request", "the person did not open the folder to the assistant"))
        << button;
  }
  EXPECT_EQ(call("workspace_agent_grant", grant_args(5, R"("ask")", 3)).payload,
            error("invalid_request", "no such folder is open"));

  // One grant dialog at a time: later asks fail at once until the first is answered.
  const std::size_t shown = shell_->dialogs().size();
  auto first = invoke("workspace_agent_grant", grant_args(1, R"("ask")", 3));
  ASSERT_TRUE(dialogs_shown(shown + 1));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("workspace_agent_grant", grant_args(2, R"("ask")", 3)).payload,
              error("unavailable", "the person is already being asked to open a folder"));
  }
  // The page reloads, then the folder is closed while the dialog shows.
  page_generation_->fetch_add(1);
  ASSERT_TRUE(shell_->answer_dialog("Разрешить"));
  EXPECT_EQ(answer(first).payload, error("invalid_request", "the page that asked for this folder is gone"));

  auto closing = invoke("workspace_agent_grant", grant_args(1, R"("ask")", 3));
  ASSERT_TRUE(dialogs_shown(shown + 2));
  EXPECT_EQ(call("workspace_close", R"({"id":1})").payload, "null");
  ASSERT_TRUE(shell_->answer_dialog("Разрешить"));
  EXPECT_EQ(answer(closing).payload, error("invalid_request", "no such folder is open"));
  EXPECT_EQ(workspace::snapshot_grants(*registry_->agent()), workspace::GrantsView{});
  EXPECT_EQ(shell_->dialogs().size(), shown + 2);
}

TEST_F(GrantCommandsTest, TheApproverAsksThroughTheWindowShell) {
  ASSERT_TRUE(registry_->approver()->set_host(std::make_shared<ShellConfirmations>(*shell_)));
  const std::shared_ptr<const workspace::OpenFolder> folder = *find_open_folder(*registry_, 1);
  for (const char* button : {"Применить", "Закрыть"}) {
    const std::size_t shown = shell_->dialogs().size();
    auto pending = runtime_->spawn(
        workspace::wait_for_approval(*registry_->approver(), *folder, workspace::FileEdit{"README.md", "a", "b"}));
    ASSERT_TRUE(dialogs_shown(shown + 1));
    const auto dialog = shell_->dialogs().back().dialog;
    EXPECT_EQ(dialog.title, "Изменить файл?");
    EXPECT_EQ(dialog.parent_label, "main");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Отклонить", "Применить", "Закрыть"}));
    ASSERT_TRUE(shell_->answer_dialog(button));
    auto answered = pending.wait();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->has_value(), std::string_view(button) == "Применить") << button;
  }
}

}  // namespace
}  // namespace quorvel::app
