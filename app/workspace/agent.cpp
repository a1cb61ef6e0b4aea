/*
 * Asks the person in a dialog before a folder is opened to the assistant, keeps the answer as a
 * grant, and tells the page about the grants. A grant command finds the folder, claims the one
 * dialog slot and waits for the click. It then checks the page and the folder again under the
 * registry's lock, because both can change during the wait. After the insert it publishes the
 * view, starts a forwarder on the caller's channel and replies with the grants as JSON. Where both
 * locks are held, the folder registry's is taken before the grants' lock.
 */
#include "app/workspace/agent.hpp"

#include <memory>
#include <utility>

#include "app/dialog.hpp"
#include "app/setup.hpp"
#include "app/workspace/folders.hpp"
#include "base/async/runtime.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"

namespace quorvel::app {
namespace {

using base::ErrorKind;
using boost::asio::awaitable;
using commands::CommandCall;
using Reply = awaitable<base::Result<std::string>>;

constexpr std::string_view kReadOnlyText =
    "Режим: только чтение.\nАссистент сможет просматривать, искать и читать файлы этой папки, кроме секретов (.env, "
    "ключей и паролей). Изменять файлы и выполнять команды он не сможет.";
constexpr std::string_view kAskText =
    "Режим: с подтверждением.\nАссистент сможет просматривать, искать и читать файлы этой папки, кроме секретов (.env, "
    "ключей и паролей). Каждое изменение файла и каждую команду он выполнит только после того, как Вы нажмёте "
    "«Применить» в отдельном окне. Команды запускаются в песочнице внутри этой папки: они могут читать и запускать "
    "файлы этой папки (включая находящиеся в ней секреты), {}, не имеют доступа к сети, не читают другие папки Вашего "
    "домашнего каталога и не открывают другие программы.";
// Fills the {} in kAskText, in the list of what commands may do.
constexpr std::string_view kAskAccess = "записывают только в эту папку (кроме .git)";

// True while a grant dialog is on screen, anywhere in the application: one at a time.
std::atomic<bool> grant_prompt_shown = false;

// Clears the mark when the dialog's wait ends, also when the command is dropped during it.
struct PromptMark {
  // Does not set the mark: the caller must have claimed it with the exchange first.
  PromptMark() = default;
  // A copy would clear the mark a second time, perhaps while another command's dialog is showing.
  PromptMark(const PromptMark&) = delete;
  PromptMark& operator=(const PromptMark&) = delete;
  ~PromptMark() { grant_prompt_shown.store(false, std::memory_order_release); }
};

// `call` and `events` are references used again after the dialog's wait, so the caller must keep
// both alive until the reply is ready.
Reply workspace_agent_grant(CommandCall& call, std::uint32_t id, workspace::GrantMode mode,
                            const platform::shell::Channel& events) {
  const std::shared_ptr<OpenFolderRegistry> registry = call.shell.folders;
  // An unknown id is refused here, before the dialog slot is claimed. The shared pointer keeps the
  // folder object alive if it is closed while the dialog shows.
  QV_CO_TRY(std::shared_ptr<const workspace::OpenFolder> folder, find_open_folder(*registry, id));
  const std::shared_ptr<std::atomic<std::uint64_t>> page = call.shell.page_generation;
  // Read before the dialog, so that a page load during the wait shows as a different number
  // afterwards.
  const std::uint64_t generation = page->load(std::memory_order_acquire);
  // Tests and claims in one step: of two commands arriving together, one reads false and goes on,
  // the other fails. Nothing returns or suspends between a successful claim and the PromptMark
  // below, so the claim is given back on each path.
  if (grant_prompt_shown.exchange(true, std::memory_order_acq_rel)) {
    co_return base::fail(ErrorKind::Unavailable, kAlreadyAsking);
  }
  // Stays empty when there is no app to show a dialog, which then counts as a refusal.
  std::string clicked;
  {
    const PromptMark mark;
    if (call.app != nullptr) {
      platform::shell::MessageDialog dialog{
          .title = std::string(kGrantDialogTitle),
          .message = grant_dialog_message(base::decode_utf8_lossy(folder->root.native()), mode),
          .kind = platform::shell::DialogKind::Warning,
          .buttons = {std::string(workspace::kDeclineButton), std::string(kGrantButton),
                      std::string(workspace::kCloseButton)},
          .parent_label = call.app->has_webview("main") ? "main" : "",
      };
      clicked = co_await ask_message_dialog(*call.app, std::move(dialog));
    }
  }
  // Consent is the exact text of the grant button; the other buttons or any other text refuse.
  if (clicked != kGrantButton) co_return base::fail(ErrorKind::InvalidRequest, kGrantRefused);

  workspace::WorkspaceAgent& agent = *registry->agent();
  {
    // The folder cannot be closed between the check and the insert.
    std::lock_guard lock(registry->mutex);
    // Compared before the folder lookup, so if the page was reloaded and the folder closed too,
    // the reply names the page.
    if (page->load(std::memory_order_acquire) != generation) {
      co_return base::fail(ErrorKind::InvalidRequest, kFolderPageGone);
    }
    if (!registry->folders.contains(id)) co_return base::fail(ErrorKind::InvalidRequest, kNoSuchFolder);
    {
      std::lock_guard grants(agent.registry_mutex);
      // try_emplace leaves an existing entry untouched, so `added` is false when this folder
      // already has a grant, whatever its mode.
      auto [entry, added] = agent.registry.try_emplace(id, workspace::FolderGrant{id, folder, mode});
      if (!added) {
        // Must come before the assignment: holders of the old grant listen to this sender, which
        // the new grant replaces in the registry.
        entry->second.revoked.send_if_changed(true);
        entry->second = workspace::FolderGrant{id, folder, mode};
      }
    }
    // Still under the folder registry's lock, so two grant commands publish in the order they
    // inserted, and before the forwarder below subscribes.
    workspace::publish_grants(agent);
  }
  (void)base::async::spawn(forward_grant_changes(events, agent.grants_view().subscribe(), page, generation));
  co_return workspace::write_grants_json(workspace::snapshot_grants(agent));
}

}  // namespace

std::string grant_dialog_message(std::string_view folder, workspace::GrantMode mode) {
  const std::string mode_text = mode == workspace::GrantMode::ReadOnly
                                    ? std::string(kReadOnlyText)
                                    : workspace::fill_format(kAskText, kAskAccess);
  return workspace::fill_format("Папка: {}\n{}\n\nОтключить доступ можно в любой момент на панели «Файлы».",
                                workspace::sanitize_prompt_text(folder), mode_text);
}

awaitable<void> forward_grant_changes(platform::shell::Channel events,
                                      base::async::WatchReceiver<workspace::GrantsView> view,
                                      std::shared_ptr<std::atomic<std::uint64_t>> page, std::uint64_t generation) {
  for (;;) {
    std::string json;
    {
      // The reference lives in this block alone, so it is gone before the send and the wait.
      const base::async::WatchRef<workspace::GrantsView> current = view.borrow_and_update();
      json = workspace::write_grants_json(*current);
    }
    // The page is checked before the send, so a forwarder of an old page ends at its next change
    // with nothing sent.
    if (page->load(std::memory_order_acquire) != generation || !events.send(std::move(json))) co_return;
    if (!co_await view.changed()) co_return;
  }
}

void ShellConfirmations::confirm(workspace::DialogText text, std::function<void(bool applied)> answer) {
  app_.message_dialog(
      platform::shell::MessageDialog{
          .title = std::move(text.title),
          .message = std::move(text.message),
          .kind = platform::shell::DialogKind::Warning,
          .buttons = {std::string(workspace::kDeclineButton), std::string(workspace::kApplyButton),
                      std::string(workspace::kCloseButton)},
          .parent_label = app_.has_webview("main") ? "main" : "",
      },
      [answer = std::move(answer)](std::string clicked) { answer(clicked == workspace::kApplyButton); });
}

void add_grant_commands(commands::CommandBodies& bodies) {
  bodies.workspace_agent_grant = [](CommandCall& call, std::uint32_t& id, workspace::GrantMode& mode,
                                    platform::shell::Channel& events) {
    return workspace_agent_grant(call, id, mode, events);
  };
  bodies.workspace_agent_revoke = [](CommandCall& call, std::uint32_t& id) -> Reply {
    workspace::WorkspaceAgent& agent = *call.shell.folders->agent();
    // An id without a grant is no error: the reply is then the view as it stands.
    workspace::revoke_grant(agent, id);
    co_return workspace::write_grants_json(workspace::snapshot_grants(agent));
  };
}

}  // namespace quorvel::app
