/*
 * Drives the terminal commands end to end: each test calls them as the page would, lets real
 * shells run on pseudo-terminals, and reads back the events that arrive on the numbered output
 * channels. The fixture opens one folder as workspace 1, and the helpers build the JSON arguments,
 * decode the channel events and poll until the expected text or exit shows up. Shell output
 * arrives on other threads, so tests poll with a bound where they need a result and sleep briefly
 * where there is nothing to poll for. Ids matter throughout: a fresh registry hands out 1 first,
 * and the expected answers rely on that count.
 */
#include "app/terminal.hpp"

#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "app/workspace/testing.hpp"
#include "cdp.hpp"
#include "base/base64.hpp"
#include "platform/proc/proc.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using testing::Kind;

// Terminals of real shells under the real sandbox tool, in a folder opened through the picker.
class TerminalCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // The temp folder has to exist before the commands are registered and a terminal can start.
  // Opening the app folder here also uses up the first folder picker, which is why a later test
  // waits for picker number two.
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    temp_base_ = base_ / "tmp";
    fs::create_directories(temp_base_);
    start(std::string(base::build::kSandboxToolPath), [this](commands::CommandBodies& bodies) {
      add_terminal_commands(bodies, TerminalCommandsOptions{
                                        [this] {
                                          // Builds the environment anew on each call, so a test
                                          // can assign shell_path_ between two opens and the next
                                          // terminal runs the other shell.
                                          return std::vector<std::pair<std::string, std::string>>{
                                              {"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"SHELL", shell_path_}};
                                        },
                                        std::string(base::build::kSandboxToolPath),
                                        [this] { return temp_base_; },
                                    });
    });
    app_ = home_ / "projects/app";
    // Fixes the workspace id at 1, which open_args hard-codes. Without this folder open,
    // terminal_open_workspace would have nothing to refer to.
    ASSERT_EQ(open(app_).payload, opened(1, app_));
  }
  void TearDown() override {
    // The output threads send through the window shell: they finish before it goes.
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    for (const auto& terminal : terminals_->take_all()) {
      // The flag is copied out before the kill because it is shared with the output thread and
      // must stay readable after the terminal itself has been released at the end of the loop.
      ended.push_back(terminal->output_ended);
      kill_terminal(*terminal);
    }
    for (const auto& flag : ended) {
      // Gives each output thread about five seconds to report its exit event, then moves on
      // without failing, so a stuck thread cannot hang the test run.
      for (int i = 0; i < 1000 && !flag->load(); ++i) std::this_thread::sleep_for(5ms);
    }
    WorkspaceCommandsTest::TearDown();
  }

  // For channel 5 with the default size this gives
  // {"workspace":1,"rows":24,"cols":80,"output":"__CHANNEL__:5"}.
  static std::string open_args(std::uint32_t channel, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    return R"({"workspace":1,"rows":)" + std::to_string(rows) + R"(,"cols":)" + std::to_string(cols) +
           R"(,"output":"__CHANNEL__:)" + std::to_string(channel) + "\"}";
  }
  std::string info(std::uint32_t id) const {
    return R"({"id":)" + std::to_string(id) + R"(,"folder":")" + app_.string() + "\"}";
  }
  // The data goes through the JSON escaper because the typed lines hold newlines, quotes and
  // backslashes, which would break the arguments if pasted in raw.
  static std::string write_args(std::uint32_t id, std::string_view data) {
    std::string args = R"({"id":)" + std::to_string(id) + R"(,"data":)";
    base::append_json_string(args, data);
    return args + "}";
  }

  // One snapshot of a channel. exit_last is rewritten for each event, so it ends up true only if
  // no output followed the exit event.
  struct Output {
    std::string text;          // every chunk decoded, in order
    std::size_t largest = 0;   // the largest chunk
    std::size_t exits = 0;     // exit events
    bool exit_last = false;
  };
  // Decodes the channel's whole history again on each call, so the counts are totals since the
  // channel began, and calling it repeatedly does not add up.
  Output output(std::uint32_t channel) {
    shell_->sync();
    Output out;
    for (const std::string& event : shell_->channel_messages("main", channel)) {
      out.exit_last = event == kTerminalExitEvent;
      if (out.exit_last) {
        ++out.exits;
        continue;
      }
      const std::string prefix = R"({"kind":"output","data":")";
      EXPECT_TRUE(event.starts_with(prefix) && event.ends_with("\"}")) << event;
      // Cuts the base64 out between the 25-character prefix and the two closing characters. For
      // {"kind":"output","data":"aGk="}, 31 characters long, that takes 4 characters from position
      // 25, aGk=, which decodes to "hi".
      auto bytes = base::base64_decode(event.substr(prefix.size(), event.size() - prefix.size() - 2));
      EXPECT_TRUE(bytes) << event;
      if (!bytes) continue;
      out.largest = std::max(out.largest, bytes->size());
      out.text.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  // Waits until the channel's output holds `text`, or has ended when `text` is empty.
  Output wait_for(std::uint32_t channel, std::string_view text = {}) {
    // Polls for at least ten seconds if need be. On a timeout it returns the last snapshot rather
    // than failing, so the caller has to check for what it waited for.
    Output out;
    for (int i = 0; i < 2000; ++i) {
      out = output(channel);
      if (text.empty() ? out.exits > 0 : out.text.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  fs::path app_;
  fs::path temp_base_;
  std::string shell_path_ = "/bin/bash";
};

TEST_F(TerminalCommandsTest, ShellRunsItsOutputEndsWithOneExit) {
  // zsh comes with the test setup; its first-run menu would take the input, which an rc file stops.
  std::vector<std::string> shells = {"/bin/bash", "/bin/dash"};
  if (fs::exists("/usr/bin/zsh")) shells.emplace_back("/usr/bin/zsh");
  // The temporary stream creates the empty file and closes it at the end of the statement, before
  // the first shell starts.
  std::ofstream(home_ / ".zshrc") << "";
  std::uint32_t id = 0;
  for (const std::string& shell : shells) {
    SCOPED_TRACE(shell);
    shell_path_ = shell;
    // The increment makes id the number the next terminal should get: the first shell uses channel
    // 10 and expects id 1, the second channel 11 and id 2.
    const std::uint32_t channel = 10 + id++;
    const auto opened_terminal = call("terminal_open_workspace", open_args(channel));
    ASSERT_EQ(opened_terminal.kind, Kind::Resolve) << opened_terminal.payload;
    EXPECT_EQ(opened_terminal.payload, info(id));
    // Output larger than a chunk comes in chunks of at most 3,072 bytes; only a run prints "qv-out".
    EXPECT_EQ(call("terminal_write", write_args(id, "head -c 10000 /dev/zero | tr '\\0' a; printf '%s-%s' qv out; exit 3\n")).payload,
              "null");
    const Output out = wait_for(channel);
    EXPECT_NE(out.text.find(std::string(10000, 'a')), std::string::npos);
    EXPECT_NE(out.text.find("qv-out"), std::string::npos) << out.text;
    EXPECT_LE(out.largest, kTerminalChunk);
    EXPECT_EQ(out.exits, 1U);
    EXPECT_TRUE(out.exit_last);
    // A second exit event could only come late, so the count is taken again after a short pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(output(channel).exits, 1U);
  }
  // The scratch folders live as long as their terminals.
  const auto scratch_folders = [this] {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(temp_base_ / "quorvel-desktop-terminals"), fs::directory_iterator()));
  };
  // All the shells have exited by now, yet their folders remain: a terminal stays registered until
  // it is closed, not until its shell ends.
  EXPECT_EQ(scratch_folders(), shells.size());
  EXPECT_EQ(call("terminal_close", R"({"id":1})").payload, "null");
  // Closing twice, or closing an id that was never handed out, answers null like a real close, so
  // the page need not track which terminals are still there.
  EXPECT_EQ(call("terminal_close", R"({"id":1})").payload, "null");
  EXPECT_EQ(call("terminal_close", R"({"id":99})").payload, "null");
  EXPECT_EQ(scratch_folders(), shells.size() - 1);
  EXPECT_EQ(call("terminal_write", write_args(1, "ls\n")).payload, error("invalid_request", "no such terminal"));
}

// The page in window "main" is replaced: its terminals end on the blocking pool, its folder closes.
TEST_F(TerminalCommandsTest, APageLoadEndsThePagesTerminals) {
  ASSERT_EQ(call("terminal_open_workspace", open_args(10)).kind, Kind::Resolve);
  // Makes sure the shell has produced output before the page goes, so that the load ends a running
  // terminal and not one still starting.
  ASSERT_NE(wait_for(10, "$").text, "") << "the shell is up";
  const std::uint64_t before = page_generation_->load();
  auto browser = std::make_shared<cdp::LocalBrowser>(cdp::system_host_resolver(),
                                                     base::async::WatchSender<cdp::LocalBrowserState>({}),
                                                     base::async::CounterWatch(0));
  const PageLoadContext context{shell_.get(), page_generation_, terminals_, registry_, browser, runtime_};
  // The checks that follow do not poll: the generation and both registries must have changed by
  // the time the handler returns. Only the exit event may come later, and wait_for covers that.
  shell_->run_on_main([&] { handle_page_load(context, "main", {"https://example.org/", shell::PageLoadPhase::Started}); });
  EXPECT_EQ(page_generation_->load(), before + 1);
  EXPECT_TRUE(terminals_->terminals.empty());
  EXPECT_TRUE(registry_->folders.empty());
  const Output out = wait_for(10);
  EXPECT_EQ(out.exits, 1U);
  EXPECT_EQ(call("terminal_write", write_args(1, "ls\n")).payload, error("invalid_request", "no such terminal"));
}

TEST_F(TerminalCommandsTest, CloseEndsTheForegroundJobThatIgnoresHangUps) {
  ASSERT_EQ(call("terminal_open_workspace", open_args(5)).payload, info(1));
  // Interactive bash runs the job in a process group of its own, in the foreground.
  EXPECT_EQ(call("terminal_write", write_args(1, "sh -c 'trap \"\" HUP; echo $$ > job.pid; exec sleep 1000'\n")).payload,
            "null");
  std::optional<pid_t> job;
  for (int i = 0; i < 2000 && !job; ++i) {
    std::ifstream in(app_ / "job.pid");
    pid_t pid = 0;
    // The file can exist before the number is in it; the read then fails and the loop tries again.
    if (in >> pid && pid > 0) job = pid;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(job);
  std::this_thread::sleep_for(50ms);  // the exec
  EXPECT_EQ(call("terminal_close", R"({"id":1})").payload, "null");
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    const auto entry = platform::proc::read_process(*job);
    // A zombie counts as gone: the job is dead and merely waits for its parent to collect it.
    gone = !entry || entry->state == 'Z';
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(wait_for(5).exits, 1U);
}

// The threads of this process named `name`.
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    // A thread that ends between the listing and this read leaves comm empty, so it is not
    // counted. Linux keeps at most 15 characters of a thread name, and "terminal-input" has 14, so
    // it compares whole.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name ? 1U : 0U;
  }
  return count;
}

// The terminal takes input a shell does not read only until it is full; the writer waiting on it
// ends when the shell has gone, and when the terminal is closed.
TEST_F(TerminalCommandsTest, InputNobodyReads) {
  // A quarter of the 65,536-byte input limit, so a refusal cannot be about length. The 256 queued
  // texts hold 4 MiB of these, well below the 2,000 writes the loop may make.
  const std::string chunk(16384, 'x');
  const auto write_until_refused = [&](std::uint32_t id) {
    std::string last = "null";
    for (int i = 0; i < 2000 && last == "null"; ++i) {
      last = call("terminal_write", write_args(id, chunk)).payload;
      std::this_thread::sleep_for(1ms);
    }
    return last;
  };
  ASSERT_EQ(call("terminal_open_workspace", open_args(5)).payload, info(1));
  EXPECT_EQ(call("terminal_write", write_args(1, "exit\n")).payload, "null");
  EXPECT_EQ(wait_for(5).exits, 1U);
  // The terminal is still registered, so the answer is about the shell and not "no such terminal".
  // Some writes may still be queued before the writer notices, hence the loop.
  EXPECT_EQ(write_until_refused(1), error("unavailable", "the shell has gone"));

  ASSERT_EQ(call("terminal_open_workspace", open_args(6)).payload, info(2));
  // In canonical mode the terminal drops what exceeds its line limit, so it would not fill up.
  // With -icanon the unread input stays and blocks the writer, and exec leaves no shell behind to
  // read it.
  EXPECT_EQ(call("terminal_write", write_args(2, "stty -icanon -echo; exec sleep 1000\n")).payload, "null");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(write_until_refused(2), error("unavailable", "the shell is not reading its input"));
  EXPECT_EQ(call("terminal_close", R"({"id":1})").payload, "null");
  EXPECT_EQ(call("terminal_close", R"({"id":2})").payload, "null");
  // Starts at 1 so that the loop runs at least once. Both input threads must be gone, including
  // the one that was blocked in its write when the terminal closed.
  std::size_t left = 1;
  for (int i = 0; i < 2000 && left > 0; ++i) {
    left = threads_named("terminal-input");
    if (left > 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(left, 0U);
}

TEST_F(TerminalCommandsTest, ResizeInputLimitsAndSizes) {
  ASSERT_EQ(call("terminal_open_workspace", open_args(5, 24, 80)).payload, info(1));
  EXPECT_EQ(call("terminal_write", write_args(1, "stty size; echo\n")).payload, "null");
  // The numbers do not occur in the typed command, so finding them proves stty ran and not merely
  // that the line was echoed.
  EXPECT_NE(wait_for(5, "24 80").text.find("24 80"), std::string::npos);
  EXPECT_EQ(call("terminal_resize", R"({"id":1,"rows":30,"cols":100})").payload, "null");
  EXPECT_EQ(call("terminal_write", write_args(1, "stty size; echo\n")).payload, "null");
  EXPECT_NE(wait_for(5, "30 100").text.find("30 100"), std::string::npos);

  // Exactly 65,536 bytes pass and one more is refused; an empty text is accepted too. Spaces
  // without a newline give the shell nothing to run.
  EXPECT_EQ(call("terminal_write", write_args(1, std::string(kTerminalInputLimit, ' '))).payload, "null");
  EXPECT_EQ(call("terminal_write", write_args(1, std::string(kTerminalInputLimit + 1, ' '))).payload,
            error("invalid_request", "the input is too long"));
  EXPECT_EQ(call("terminal_write", write_args(1, "")).payload, "null");

  const struct {
    std::uint16_t rows;
    std::uint16_t cols;
    // Rows may be 2 to 500 and columns 2 to 1,000. Each refused pair breaks one bound by one, and
    // the two accepted pairs sit on the bounds.
    bool ok;
  } sizes[] = {{1, 80, false}, {501, 80, false}, {24, 1, false}, {24, 1001, false}, {2, 2, true}, {500, 1000, true}};
  for (const auto& [rows, cols, ok] : sizes) {
    const std::string size = R"("rows":)" + std::to_string(rows) + R"(,"cols":)" + std::to_string(cols);
    EXPECT_EQ(call("terminal_resize", R"({"id":1,)" + size + "}").payload,
              ok ? "null" : error("invalid_request", "the terminal size is out of range"))
        << size;
    if (!ok) {
      // Nothing here answers a picker or a dialog, so both commands have to refuse the size before
      // showing one.
      EXPECT_EQ(call("terminal_open", "{" + size + R"(,"output":"__CHANNEL__:1"})").payload,
                error("invalid_request", "the terminal size is out of range"));
      EXPECT_EQ(call("terminal_run", R"({"of":1,"command":"ls",)" + size + R"(,"output":"__CHANNEL__:1"})").payload,
                error("invalid_request", "the terminal size is out of range"));
    }
  }
  EXPECT_EQ(call("terminal_resize", R"({"id":7,"rows":24,"cols":80})").payload, error("invalid_request", "no such terminal"));
}

TEST_F(TerminalCommandsTest, TheLimitAndAPageThatWentWhileThePickerShowed) {
  // The page reloads while the picker shows: the terminal starts, is killed again, its scratch
  // folder goes, and nothing is registered.
  auto pending = invoke("terminal_open", R"({"rows":24,"cols":80,"output":"__CHANNEL__:3"})");
  ASSERT_TRUE(pickers_shown(2));
  EXPECT_EQ(shell_->folder_pickers().back().title, "Папка для терминала");
  // Stands in for a page load while the picker is open: the start remembers the older generation
  // and finds a newer one when it comes to register.
  page_generation_->fetch_add(1);
  ASSERT_TRUE(shell_->answer_folder_picker(app_));
  EXPECT_EQ(answer(pending).payload, error("invalid_request", "the page that asked for this terminal is gone"));
  EXPECT_TRUE(fs::is_empty(temp_base_ / "quorvel-desktop-terminals"));
  EXPECT_TRUE(terminals_->take_all().empty());
  // The unregistered terminal still sends its one exit, so its output thread ran to the end.
  EXPECT_EQ(wait_for(3).exits, 1U);

  // Eight terminals; a ninth is refused before the picker, and at registration when starts race.
  for (std::uint32_t i = 1; i <= kMaxTerminals; ++i) {
    // Ids begin at 1 although a terminal was already started above: a start that is turned away
    // uses up no id.
    ASSERT_EQ(call("terminal_open_workspace", open_args(20 + i)).payload, info(i));
  }
  EXPECT_EQ(call("terminal_open", R"({"rows":24,"cols":80,"output":"__CHANNEL__:3"})").payload,
            error("invalid_request", "too many terminals are open"));
  EXPECT_EQ(shell_->folder_pickers().size(), 2U);
  EXPECT_EQ(call("terminal_run", R"({"of":1,"command":"ls","rows":24,"cols":80,"output":"__CHANNEL__:3"})").payload,
            error("invalid_request", "too many terminals are open"));
  EXPECT_TRUE(shell_->dialogs().empty());
  // Calling the start directly skips the early check of the commands, as happens when two starts
  // both pass it, so the limit has to hold at registration as well.
  auto raced = start_terminal_blocking(*terminals_, TerminalStart{
                                                        .mode = providers::SandboxExecMode{std::string(base::build::kSandboxToolPath)},
                                                        .folder = app_,
                                                        .command = std::nullopt,
                                                        .rows = 24,
                                                        .cols = 80,
                                                        .output = platform::shell::Channel(shell_.get(), "main", 4),
                                                        .page_generation = page_generation_,
                                                        .generation = page_generation_->load(),
                                                        .environment = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}},
                                                        .temp_base = temp_base_,
                                                    });
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message, "too many terminals are open");
  EXPECT_EQ(wait_for(4).exits, 1U);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_base_ / "quorvel-desktop-terminals"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(kMaxTerminals));
  // A page load kills them all and removes their folders.
  kill_page_terminals_blocking(terminals_->take_all());
  EXPECT_TRUE(fs::is_empty(temp_base_ / "quorvel-desktop-terminals"));
  // Channel 28 belongs to the eighth terminal (20 + 8), the last one opened.
  EXPECT_EQ(wait_for(28).exits, 1U);
}

TEST_F(TerminalCommandsTest, CommandRunFromAnAnswer) {
  ASSERT_EQ(call("terminal_open_workspace", open_args(5)).payload, info(1));
  const auto run_args = [](std::string_view command, std::uint32_t channel) {
    std::string args = R"({"of":1,"command":)";
    base::append_json_string(args, command);
    return args + R"(,"rows":24,"cols":80,"output":"__CHANNEL__:)" + std::to_string(channel) + "\"}";
  };
  // The trailing newline is enough for a refusal, and the empty dialog list further down shows
  // that the person is not asked about such a command.
  EXPECT_EQ(call("terminal_run", run_args("ls\n", 6)).payload,
            error("invalid_request", "this command cannot be shown in full as it would run"));
  EXPECT_EQ(call("terminal_run", R"({"of":9,"command":"ls","rows":24,"cols":80,"output":"__CHANNEL__:6"})").payload,
            error("invalid_request", "no such terminal"));
  EXPECT_TRUE(shell_->dialogs().empty());

  // The command text holds "from answer" with a space, so "from-answer" in the output can only
  // come from running it.
  const std::string command = "printf '%s-%s' from answer; exit 4";
  // Three ways of not agreeing; "closed" is not among the dialog's buttons. Each answers null,
  // which is not an error.
  for (const char* button : {"Отклонить", "Закрыть", "closed"}) {
    const std::size_t shown = shell_->dialogs().size();
    auto pending = invoke("terminal_run", run_args(command, 6));
    ASSERT_TRUE(dialogs_shown(shown + 1));
    ASSERT_TRUE(shell_->answer_dialog(button));
    EXPECT_EQ(answer(pending).payload, "null") << button;
  }
  const auto dialog = shell_->dialogs().back().dialog;
  EXPECT_EQ(dialog.title, "Выполнить команду из ответа?");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Отклонить", "Применить", "Закрыть"}));
  EXPECT_EQ(dialog.parent_label, "main");
  EXPECT_EQ(dialog.message, "Папка: " + app_.string() +
                                "\nЗаписывать файлы команда сможет только в этой папке. Программы, которые она откроет "
                                "через систему (например, командой open), работают вне песочницы.\n\nКоманда:\n" +
                                command);

  auto applied = invoke("terminal_run", run_args(command, 6));
  ASSERT_TRUE(dialogs_shown(4));
  ASSERT_TRUE(shell_->answer_dialog("Применить"));
  // Id 2 directly follows the terminal opened at the top, so the three declined prompts started
  // nothing.
  EXPECT_EQ(answer(applied).payload, "2");
  const Output out = wait_for(6);
  EXPECT_NE(out.text.find("from-answer"), std::string::npos) << out.text;
  EXPECT_EQ(out.exits, 1U);

  // Confirmed after the page changed: nothing starts.
  auto late = invoke("terminal_run", run_args(command, 7));
  ASSERT_TRUE(dialogs_shown(5));
  // The page changes after the question was asked but before it is answered, so the agreement
  // belongs to a page that no longer exists.
  page_generation_->fetch_add(1);
  ASSERT_TRUE(shell_->answer_dialog("Применить"));
  EXPECT_EQ(answer(late).payload, error("invalid_request", "the page that asked has gone"));
  EXPECT_TRUE(output(7).text.empty());
}

}  // namespace
}  // namespace quorvel::app
