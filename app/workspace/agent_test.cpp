/*
 * Drives the grant and revoke commands as a page would and compares replies, dialogs and channel
 * messages with exact text. The fixture opens two folders first, so the tests name them by id 1
 * and 2. A command that asks is started without waiting, its dialog is awaited and answered, and
 * then its reply is taken. Forwarders send on their own time, so their messages are polled for.
 * The last test takes folder-tool calls through a fake chat server, the relay client, the dialogs
 * and the folder itself.
 */
#include "app/workspace/agent.hpp"

#include <gtest/gtest.h>

#include "app/workspace/testing.hpp"
#include "engine/catalogue.hpp"
#include "engine/turns.hpp"
#include "platform/keychain/memory_backend.hpp"
#include "relay/client.hpp"
#include "relay/crypto.hpp"
#include "relay/test_chat_server.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using testing::Kind;

// Each grant in a test passes a channel number, and the forwarder it starts sends there, so the
// numbers tell the forwarders apart.
class GrantCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    // The hook adds the grant commands beside the folder commands, which these tests also need to
    // open and close folders.
    start(std::string(base::build::kSandboxToolPath), [](commands::CommandBodies& bodies) { add_grant_commands(bodies); });
    app_ = home_ / "projects/app";
    // The order fixes the ids the tests rely on: app is 1, other is 2. An ASSERT, since nothing
    // later makes sense with other ids.
    ASSERT_EQ(open(app_).payload, opened(1, app_));
    ASSERT_EQ(open(home_ / "projects/other").payload, opened(2, home_ / "projects/other"));
  }

  static std::string grant_args(std::uint32_t id, std::string_view mode, std::uint32_t channel) {
    // `mode` is put in as raw JSON with its own quotes, because the tests use both a string and an
    // object form. Id 2, mode "read_only" and channel 7 give
    // {"id":2,"mode":"read_only","events":"__CHANNEL__:7"}.
    return R"({"id":)" + std::to_string(id) + R"(,"mode":)" + std::string(mode) + R"(,"events":"__CHANNEL__:)" +
           std::to_string(channel) + "\"}";
  }

  // Asks for a grant and answers its dialog with `button`.
  shell::PageCallOutcome grant(std::uint32_t id, std::string_view mode, std::uint32_t channel, const std::string& button) {
    // Counted before the command starts. Waiting for one more makes sure the answer goes to this
    // command's dialog and not to nothing.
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
    // 2000 tries 5 ms apart: a missing message fails the test after ten seconds or a little more,
    // and one that came is seen at the next try.
    for (int i = 0; i < 2000; ++i) {
      if (events(channel).size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until the channel's last message is `text`: a forwarder sends after the command answers.
  bool last_event_is(std::uint32_t channel, std::string_view text) {
    for (int i = 0; i < 2000; ++i) {
      const std::vector<std::string> sent = events(channel);
      // Looks at the last message alone, so views sent in between do not matter. The emptiness
      // test must come first, as back() needs an element.
      if (!sent.empty() && sent.back() == text) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fs::path app_;
};

TEST_F(GrantCommandsTest, GrantAfterTheDialogThenRevoke) {
  // Folder 2 is granted before folder 1, so that the order of granting differs from the order of
  // ids checked below.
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
  // The mode was sent as {"ask":null} and comes back as "ask": both forms name the same mode.
  const std::string both =
      R"({"grants":[{"workspace":1,"name":"app","mode":"ask"},{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})";
  EXPECT_EQ(second.payload, both);
  ASSERT_TRUE(last_event_is(7, both));
  // The first message on a channel is the view as it was when its own grant was made. Index 0
  // exists, because the wait above has seen a message.
  EXPECT_EQ(events(7)[0], granted.payload);

  // Granting again replaces the grant: one entry, the new mode, the old grant revoked.
  auto old_revoked = [&] {
    // The lambda ends the lock before the next grant runs; that command takes the same mutex and
    // would wait forever. Subscribing has to happen now, while the old grant is still in the
    // registry.
    std::lock_guard lock(registry_->agent()->registry_mutex);
    return registry_->agent()->registry.at(1).revoked.subscribe();
  }();
  EXPECT_EQ(grant(1, R"("read_only")", 9, "Разрешить").payload,
            R"({"grants":[{"workspace":1,"name":"app","mode":"read_only"},{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})");
  // The receiver outlives the grant it came from and still reads the last value sent, which is
  // true.
  EXPECT_TRUE(*old_revoked.borrow());

  // Revoking an id without a grant still sends the view to every forwarder.
  const std::size_t before = events(8).size();
  // The view's text does not change here, so the test counts messages: comparing the last one
  // would pass even if nothing was sent.
  const auto unchanged = call("workspace_agent_revoke", R"({"id":33})");
  EXPECT_EQ(unchanged.payload,
            R"({"grants":[{"workspace":1,"name":"app","mode":"read_only"},{"workspace":2,"name":"other","mode":"read_only"}],"acting":null})");
  ASSERT_TRUE(events_arrived(8, before + 1));
  // Closing a folder revokes its grant.
  EXPECT_EQ(call("workspace_close", R"({"id":2})").payload, "null");
  // Only grant 1 is revoked by name, yet the list is empty: closing folder 2 had already taken its
  // grant away.
  EXPECT_EQ(call("workspace_agent_revoke", R"({"id":1})").payload, R"({"grants":[],"acting":null})");
  EXPECT_TRUE(last_event_is(9, R"({"grants":[],"acting":null})"));

  // After a page load the old forwarders stop at the next change without sending it.
  ASSERT_TRUE(last_event_is(7, R"({"grants":[],"acting":null})"));
  // The wait above has seen the last view arrive on channel 7, so the count taken next should hold
  // from here on.
  page_generation_->fetch_add(1);
  const std::size_t sent = events(7).size();
  // Changes the view, which wakes the forwarders; they find a newer page generation and end.
  workspace::set_acting_folder(*registry_->agent(), 1);
  // A message that must not come cannot be waited for, so this gives a forwarder time to send one
  // wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events(7).size(), sent);
}

TEST_F(GrantCommandsTest, AskModeTextAndTheRefusals) {
  // The path has a zero-width space between "a" and "pp". The message spells it out, so the folder
  // cannot pass for /w/app.
  EXPECT_EQ(grant_dialog_message("/w/a\xE2\x80\x8B" "pp", workspace::GrantMode::Ask),
            "Папка: /w/a\\u{200B}pp\nРежим: с подтверждением.\nАссистент сможет просматривать, искать и читать файлы "
            "этой папки, кроме секретов (.env, ключей и паролей). Каждое изменение файла и каждую команду он выполнит "
            "только после того, как Вы нажмёте «Применить» в отдельном окне. Команды запускаются в песочнице внутри "
            "этой папки: они могут читать и запускать файлы этой папки (включая находящиеся в ней секреты), "
            "записывают только в эту папку (кроме .git), не имеют доступа к сети, не читают другие папки Вашего "
            "домашнего каталога и не открывают другие программы.\n\nОтключить доступ можно в любой момент на панели "
            "«Файлы».");

  // "closed" is not a button's label and refuses like the two others. Each round asks again, which
  // also shows that a refusal frees the dialog slot for the next ask.
  for (const char* button : {"Отклонить", "Закрыть", "closed"}) {
    EXPECT_EQ(grant(1, R"("ask")", 3, button).payload,
              error("invalid_request", "the person did not open the folder to the assistant"))
        << button;
  }
  // Folder 5 was not opened, so the command fails before it shows a dialog and there is nothing to
  // answer.
  EXPECT_EQ(call("workspace_agent_grant", grant_args(5, R"("ask")", 3)).payload,
            error("invalid_request", "no such folder is open"));

  // One grant dialog at a time: later asks fail at once until the first is answered.
  const std::size_t shown = shell_->dialogs().size();
  // Left pending on purpose: its open dialog holds the slot while the loop below asks.
  auto first = invoke("workspace_agent_grant", grant_args(1, R"("ask")", 3));
  ASSERT_TRUE(dialogs_shown(shown + 1));
  // Asked twice because a refused ask must not clear the mark that belongs to the dialog on
  // screen; if it did, the second would show a dialog. They name folder 2, so the limit holds
  // across folders.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("workspace_agent_grant", grant_args(2, R"("ask")", 3)).payload,
              error("unavailable", "the person is already being asked to open a folder"));
  }
  // The page reloads, then the folder is closed while the dialog shows.
  page_generation_->fetch_add(1);
  // The person agrees, but the page counter has moved since the command read it, so the grant is
  // not made.
  ASSERT_TRUE(shell_->answer_dialog("Разрешить"));
  EXPECT_EQ(answer(first).payload, error("invalid_request", "the page that asked for this folder is gone"));

  auto closing = invoke("workspace_agent_grant", grant_args(1, R"("ask")", 3));
  ASSERT_TRUE(dialogs_shown(shown + 2));
  // The close succeeds while the dialog shows, because the command does not hold the registry's
  // lock during its wait.
  EXPECT_EQ(call("workspace_close", R"({"id":1})").payload, "null");
  ASSERT_TRUE(shell_->answer_dialog("Разрешить"));
  EXPECT_EQ(answer(closing).payload, error("invalid_request", "no such folder is open"));
  // None of the refusals above left a grant behind.
  EXPECT_EQ(workspace::snapshot_grants(*registry_->agent()), workspace::GrantsView{});
  // Two dialogs since the count: the reload case and the close case. The two asks refused as
  // already asking showed none.
  EXPECT_EQ(shell_->dialogs().size(), shown + 2);
}

// The labels matter here: the host compares the clicked text with the apply button and passes a
// plain yes or no to the approver.
TEST_F(GrantCommandsTest, TheApproverAsksThroughTheWindowShell) {
  ASSERT_TRUE(registry_->approver()->set_host(std::make_shared<ShellConfirmations>(*shell_)));
  const std::shared_ptr<const workspace::OpenFolder> folder = *find_open_folder(*registry_, 1);
  for (const char* button : {"Применить", "Закрыть"}) {
    const std::size_t shown = shell_->dialogs().size();
    // Spawned, because the approval waits for a click that this thread has to give.
    auto pending = runtime_->spawn(
        workspace::wait_for_approval(*registry_->approver(), *folder, workspace::FileEdit{"README.md", "a", "b"}));
    ASSERT_TRUE(dialogs_shown(shown + 1));
    const auto dialog = shell_->dialogs().back().dialog;
    EXPECT_EQ(dialog.title, "Изменить файл?");
    EXPECT_EQ(dialog.parent_label, "main");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Отклонить", "Применить", "Закрыть"}));
    ASSERT_TRUE(shell_->answer_dialog(button));
    // Two layers: the outer result says that the task finished, the inner one has a value when the
    // edit was approved.
    auto answered = pending.wait();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->has_value(), std::string_view(button) == "Применить") << button;
  }
}

// The relay's folder-tool calls, end to end: the fake chat server seals a call to this device,
// the person confirms it in the window shell's dialog, and the answer comes back sealed.
TEST_F(GrantCommandsTest, RelayedFolderToolCallsAreConfirmedRunAndAnsweredSealed) {
  relay::test::FakeChatServer server;
  ASSERT_TRUE(server.started()) << "the fake chat server did not start (run scripts/install-deps)";
  ASSERT_TRUE(registry_->approver()->set_host(std::make_shared<ShellConfirmations>(*shell_)));
  // Ask mode is needed: in read-only mode the assistant may not write files or run commands, which
  // both calls below do.
  ASSERT_EQ(grant(1, R"("ask")", 7, "Разрешить").kind, Kind::Resolve);

  relay::RelayContext context;
  context.base_address = server.base_address();
  // Kept in memory, so the test leaves the real keychain of the machine alone.
  context.device_store = std::make_shared<providers::KeyStore>(std::make_shared<platform::keychain::MemoryBackend>(),
                                                               "test.relay");
  context.engine.host = std::make_shared<providers::ProviderHost>();
  // A fixed environment with the test's home, so that the variables of whoever runs the test are
  // not used.
  context.engine.host->environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}};
  context.engine.keys = context.device_store;
  context.engine.turns = std::make_shared<providers::TurnTable>();
  context.engine.turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  context.engine.preferences = std::make_shared<providers::SharedPreferences>();
  // The fake server's certificate comes from its own authority, which the client has to be told of
  // to accept the connection.
  context.environment.extra_roots_pem = server.ca_pem();
  // The same agent that holds the grant made above; with another one the calls would find no
  // folder open to the assistant.
  context.folder_tool_agent = registry_->agent();
  // The device is registered and saved before the client starts, so the client finds an identity
  // to connect with.
  const auto stored = server.register_new_device("dev-tools");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(context.device_store->save(providers::kDeviceAccount, *stored));
  auto relay_task = runtime_->spawn(relay::run_relay_client(relay::clone_relay_context(context)));
  // Waits for this event from the client before any request is sent, so that the first request
  // does not race the connection.
  ASSERT_TRUE(server.next("suppliers"));

  const auto relayed = [&](unsigned n, const std::string& call, std::string_view title) {
    // The id is made from the time and `n`, so each call passes its own `n` to keep the ids apart.
    const std::string id = relay::test::FakeChatServer::request_id(std::chrono::system_clock::now(), n);
    const std::size_t shown = shell_->dialogs().size();
    EXPECT_FALSE(server.command({{"op", "send_request"}, {"id", id}, {"plaintext", call}}));
    EXPECT_TRUE(dialogs_shown(shown + 1));
    EXPECT_EQ(shell_->dialogs().back().dialog.title, title);
    EXPECT_TRUE(shell_->answer_dialog("Применить"));
    // Matches on the id as well as the event, so an answer to another request is not taken for
    // this one.
    const auto answer = server.next([&](const auto& e) { return e.value("event", "") == "answer" && e["id"] == id; });
    // Returns a marker text where an ASSERT cannot stand: it needs a function returning void. The
    // comparison at the caller then fails and shows it.
    if (!answer || !(*answer)["text"].is_string()) return std::string("(no answer)");
    EXPECT_TRUE((*answer)["seq_ok"].template get<bool>());
    return (*answer)["text"].template get<std::string>();
  };
  // "hello" is five bytes, and sha256 is the digest of just those bytes: no newline is added to
  // the content.
  EXPECT_EQ(relayed(1, R"({"tool":"local_write_file","input":{"path":"notes/new.txt","content":"hello"}})",
                    "Создать файл?"),
            R"({"kind":"workspace","result":{"folder":"app","result":{"created":true,"path":"notes/new.txt",)"
            R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","size_bytes":5,)"
            R"("type":"written"},"workspace":1}})");
  // Depends on the call before: it prints the file that one wrote, so stdout is "hello" with no
  // newline.
  EXPECT_EQ(relayed(2, R"({"tool":"local_exec","input":{"command":"cat notes/new.txt","timeout_seconds":10}})",
                    "Выполнить команду ассистента?"),
            R"({"kind":"workspace","result":{"folder":"app","result":{"exit_code":0,"stderr":"","stdout":"hello",)"
            R"("timed_out":false,"truncated":false,"type":"exec"},"workspace":1}})");
  // The client does not end by itself. It is stopped and waited for here, before the server and
  // the context are destroyed.
  relay_task.abort();
  (void)relay_task.wait();
}

}  // namespace
}  // namespace quorvel::app
