/*
 * Runs shells for the page on pseudo-terminals. An opening command checks the request, notes the
 * page generation, asks the person where needed, starts the child on the blocking pool and enters
 * it in the registry. From then on one detached thread sends the output to the page's channel and
 * another writes the queued input. The registry's mutex guards the map and the use of a listed
 * terminal; the code here kills a terminal only when it is not in the map, so the wait for its
 * child happens outside the lock. The generation is compared again at registration, so a shell
 * started for a page that has gone is killed and not listed.
 */
#include "app/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "app/commands/dispatch.hpp"
#include "app/dialog.hpp"
#include "app/setup.hpp"
#include "app/workspace/folders.hpp"
#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "process.hpp"
#include "workspace/prompts.hpp"
#include "workspace/sandboxed.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using boost::asio::awaitable;
using commands::CommandCall;
using Reply = awaitable<base::Result<std::string>>;

// Fixed texts for the page; the system's own error is not passed on with them.
constexpr std::string_view kNotOpened = "the terminal could not be opened";
constexpr std::string_view kShellNotStarted = "the shell could not be started";
constexpr std::string_view kNotRead = "the terminal could not be read";
constexpr std::string_view kNotWritten = "the terminal could not be written";
constexpr std::string_view kNotStarted = "the terminal could not be started";
constexpr std::string_view kInputTooLong = "the input is too long";
constexpr std::string_view kShellGone = "the shell has gone";
constexpr std::string_view kShellNotReading = "the shell is not reading its input";
constexpr std::string_view kNotResized = "the terminal could not be resized";
constexpr std::string_view kNotClosed = "the terminal could not be closed";
constexpr std::string_view kCommandNotStarted = "the command could not be started";
constexpr std::string_view kRunPromptTitle = "Выполнить команду из ответа?";

// The commands call this first, before a dialog is shown or a process exists.
base::Result<void> check_size(std::uint16_t rows, std::uint16_t cols) {
  if (!terminal_size_ok(rows, cols)) return base::fail(ErrorKind::InvalidRequest, kSizeOutOfRange);
  return {};
}

// Setting the size on the controlling side also sets it for the child side. When it changes, the
// system tells the foreground programs with SIGWINCH.
bool set_size(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return ::ioctl(master, TIOCSWINSZ, &size) == 0;
}

// The controlling side and the name of the child side. The name is missing when the system did not
// give it.
struct Pty {
  base::UniqueFd master;
  std::optional<fs::path> device;
};

// O_NOCTTY keeps the new terminal from becoming this process's own controlling terminal. The child
// side can be opened only after grantpt and unlockpt, and the size is set before a shell starts,
// so the shell finds it right from the beginning.
std::optional<Pty> open_pty(std::uint16_t rows, std::uint16_t cols) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 || !set_size(master.get(), rows, cols)) {
    return std::nullopt;
  }
  Pty pty{std::move(master), std::nullopt};
  // When the name cannot be read the pair is still returned; start_terminal_blocking then refuses
  // to start a child on it.
  std::array<char, 128> name{};
  if (::ptsname_r(pty.master.get(), name.data(), name.size()) == 0) pty.device = fs::path(name.data());
  return pty;
}

// Gives each loop a descriptor of its own, so closing the terminal's master does not take it away
// from a running thread. The copy gets number 3 or higher, clear of the standard streams, and is
// not passed on to child programs.
base::UniqueFd duplicate(int fd) { return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// The controlling side never blocks: once the child side has closed, writes to it do not fail but
// fill it up, and a writer blocked there would wait forever.
bool set_nonblocking(int fd) {
  // O_NONBLOCK belongs to the open file, not to the descriptor. Set on the reader's duplicate, it
  // holds for the writer and the master as well.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for `events` on `fd`, at most `timeout_ms` (-1: no limit). False when the child side has
// closed or on an error.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  // An interrupted wait counts as ready: the caller tries its read or write again and comes back
  // if it must.
  if (ready < 0) return errno == EINTR;
  // poll reports these three without being asked. On a timeout none is set, so the result is true
  // and the caller must be ready for another EAGAIN.
  return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// Linux takes names of up to 15 characters, which "terminal-output" uses in full. A longer one
// would fail, and the failure is ignored.
void name_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

// Owns its descriptor and closes it on return. It ends when the child side has closed and what was
// written before has been read.
void output_loop(base::UniqueFd reader, platform::shell::Channel output, std::shared_ptr<std::atomic<bool>> ended) {
  name_thread("terminal-output");
  std::array<char, kTerminalChunk> buffer{};
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A hang-up still leaves the output written before it to read.
      (void)wait_ready(reader.get(), POLLIN, -1);
      // Reading again fetches the remaining output; when there is none left, the read fails with
      // another error and the loop ends.
      continue;
    }
    // On Linux a closed child side shows up as the error EIO and not as a length of 0; both end
    // the loop.
    if (n <= 0) break;
    // A page that cannot take it loses this chunk; the shell goes on.
    (void)output.send(terminal_output_event(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  (void)output.send(std::string(kTerminalExitEvent));
  // Stored after the exit event was handed over, so whoever sees the flag with an acquire load
  // knows that the event came first.
  ended->store(true, std::memory_order_release);
}

// Stops when the child side has closed with the terminal full, or when the terminal is closed.
bool write_all(int fd, std::string_view bytes, const TerminalInput& input) {
  // The longest wait before a writer facing a full terminal looks again whether the terminal was
  // closed.
  constexpr int kRecheckMs = 200;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A wait that timed out also counts as ready, which is how the closed() check gets its turn.
      if (!wait_ready(fd, POLLOUT, kRecheckMs) || input.closed()) return false;
      continue;
    }
    if (n <= 0) return false;
    // A write may take only a part: if 4 of 10 bytes went out, the next round tries the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps in pop() until there is text or the terminal is closed, and writes one text completely
// before taking the next.
void input_loop(base::UniqueFd writer, std::shared_ptr<TerminalInput> input) {
  name_thread("terminal-input");
  while (std::optional<std::string> text = input->pop()) {
    if (!write_all(writer.get(), *text, *input)) break;
  }
  // From here on try_push answers Gone and no longer queues text that nobody would read.
  input->close_receiver();
}

// Checks the generation and inserts under the same lock. A page change that raises the generation
// before it empties the registry therefore either finds this terminal in the map or makes this
// call refuse it.
base::Result<std::uint32_t> register_terminal(TerminalRegistry& registry, std::shared_ptr<Terminal> terminal,
                                              fs::path folder, const std::atomic<std::uint64_t>& page,
                                              std::uint64_t generation) {
  std::string_view refusal;
  {
    std::lock_guard lock(registry.mutex);
    if (page.load(std::memory_order_acquire) != generation) {
      refusal = kTerminalPageGone;
    } else if (registry.terminals.size() >= kMaxTerminals) {
      refusal = kTooManyTerminals;
    } else {
      // fetch_add returns the old value, so with next_id at 4 the new terminal gets 5. A closed
      // terminal's number is not given out again until the counter wraps.
      const std::uint32_t id = registry.next_id.fetch_add(1, std::memory_order_acq_rel) + 1;
      registry.terminals.insert_or_assign(id, TerminalEntry{std::move(terminal), std::move(folder)});
      return id;
    }
  }
  // Done after the lock is released, since it waits for the child to end.
  kill_terminal(*terminal);
  return base::fail(ErrorKind::InvalidRequest, refusal);
}

// An early check that spares the person a dialog for nothing. The count can change before the
// start is done, so register_terminal checks it again.
base::Result<void> terminal_count_below_limit(TerminalRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  if (registry.terminals.size() >= kMaxTerminals) return base::fail(ErrorKind::InvalidRequest, kTooManyTerminals);
  return {};
}

// Starts on the blocking pool; a task that ends without a result is `lost`.
awaitable<base::Result<StartedTerminal>> start_on_pool(std::shared_ptr<TerminalRegistry> registry, TerminalStart start,
                                                       std::string_view lost) {
  // The task holds a share in the registry, which therefore lives until the start is done. It is
  // mutable so that `start` can be moved on.
  auto work = [registry, start = std::move(start)]() mutable {
    return start_terminal_blocking(*registry, std::move(start));
  };
  auto done = co_await base::async::run_blocking(std::move(work));
  // There are two layers: the outer one says whether the task finished at all, the inner one is
  // the start's own result.
  if (!done) co_return base::fail(ErrorKind::Unavailable, lost);
  co_return std::move(*done);
}

// The folder goes through the JSON writer because a path may contain quotes or backslashes, for
// example {"id":3,"folder":"/home/a"}.
std::string info_json(const StartedTerminal& started) {
  std::string out = R"({"id":)" + std::to_string(started.id) + R"(,"folder":)";
  base::append_json_string(out, started.folder);
  out += '}';
  return out;
}

// What the starting commands share: the options given at registration, read-only from then on.
struct Context {
  TerminalCommandsOptions options;

  base::Result<workspace::LaunchMode> launch_mode() const {
    QV_TRY(providers::LaunchMode found, providers::find_sandbox_exec(options.sandbox_tool));
    return workspace::LaunchMode{std::get<providers::SandboxExecMode>(found)};
  }

  // Without a command the terminal runs an interactive shell; terminal_run adds one afterwards.
  // The request carries both the live page counter and the number read earlier, and a difference
  // between them shows that the page has gone. Environment and temporary folder are asked for anew
  // at each start.
  TerminalStart start(const CommandCall& call, workspace::LaunchMode mode, fs::path folder, std::uint16_t rows,
                      std::uint16_t cols, const platform::shell::Channel& output, std::uint64_t generation) const {
    return TerminalStart{
        .mode = std::move(mode),
        .folder = std::move(folder),
        .command = std::nullopt,
        .rows = rows,
        .cols = cols,
        .output = output,
        .page_generation = call.shell.page_generation,
        .generation = generation,
        .environment = options.environment(),
        .temp_base = options.temp_base(),
    };
  }
};

// The checks that need no person come before the folder picker.
Reply terminal_open(const Context& context, CommandCall& call, std::uint16_t rows, std::uint16_t cols,
                    const platform::shell::Channel& output) {
  QV_CO_TRY_VOID(check_size(rows, cols));
  QV_CO_TRY_VOID(terminal_count_below_limit(*call.shell.terminals));
  QV_CO_TRY(workspace::LaunchMode mode, context.launch_mode());
  // Read before the picker opens. If the page is replaced while the dialog is up, the number no
  // longer matches and the registration is refused.
  const std::uint64_t generation = call.shell.page_generation->load(std::memory_order_acquire);
  std::optional<fs::path> chosen;
  if (call.app != nullptr) chosen = co_await pick_folder(*call.app, std::string(kTerminalPickerTitle));
  // A cancelled picker and a call without a window shell end the same way.
  if (!chosen) co_return base::fail(ErrorKind::InvalidRequest, kNoFolderChosen);
  QV_CO_TRY(StartedTerminal started,
            co_await start_on_pool(call.shell.terminals,
                                   context.start(call, std::move(mode), std::move(*chosen), rows, cols, output, generation),
                                   kShellNotStarted));
  co_return info_json(started);
}

// Like terminal_open, but the folder comes from the open workspace, so no dialog is needed.
Reply terminal_open_workspace(const Context& context, CommandCall& call, std::uint32_t workspace, std::uint16_t rows,
                              std::uint16_t cols, const platform::shell::Channel& output) {
  QV_CO_TRY_VOID(check_size(rows, cols));
  // The shared pointer keeps the folder's data alive while the coroutine is suspended.
  QV_CO_TRY(std::shared_ptr<const workspace::OpenFolder> folder, find_open_folder(*call.shell.folders, workspace));
  QV_CO_TRY_VOID(terminal_count_below_limit(*call.shell.terminals));
  QV_CO_TRY(workspace::LaunchMode mode, context.launch_mode());
  // No dialog here, but the start itself takes time, and the page can change during it.
  const std::uint64_t generation = call.shell.page_generation->load(std::memory_order_acquire);
  QV_CO_TRY(StartedTerminal started,
            co_await start_on_pool(call.shell.terminals,
                                   context.start(call, std::move(mode), folder->root, rows, cols, output, generation),
                                   kShellNotStarted));
  co_return info_json(started);
}

// The path is decoded with replacement characters because a file name need not be valid UTF-8.
// Without a window "main" the dialog has no parent.
platform::shell::MessageDialog run_prompt(platform::shell::Shell& app, const fs::path& folder, const std::string& command) {
  return platform::shell::MessageDialog{
      .title = std::string(kRunPromptTitle),
      .message = run_prompt_message(base::decode_utf8_lossy(folder.native()), command),
      .kind = platform::shell::DialogKind::Warning,
      .buttons = {std::string(workspace::kDeclineButton), std::string(workspace::kApplyButton),
                  std::string(workspace::kCloseButton)},
      .parent_label = app.has_webview("main") ? "main" : "",
  };
}

// g++ 12 takes this coroutine's frame (Asio's own operator new and delete pair) for a mismatched
// pair; AddressSanitizer still checks the pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Runs the command in a new terminal that takes only its folder from terminal `of`; that
// terminal's shell is not touched. The person has to agree first.
Reply terminal_run(const Context& context, CommandCall& call, std::uint32_t of, const std::string& command,
                   std::uint16_t rows, std::uint16_t cols, const platform::shell::Channel& output) {
  QV_CO_TRY_VOID(check_size(rows, cols));
  // The checked text is both shown in the prompt and run later, so the person agrees to exactly
  // what is executed.
  QV_CO_TRY(std::string shown, workspace::check_command_display(command));
  TerminalRegistry& registry = *call.shell.terminals;
  fs::path folder;
  {
    // The folder is copied and the lock released before the first suspension. Held across the
    // dialog, the lock would block the other terminal commands, and the entry may be gone by then.
    std::lock_guard lock(registry.mutex);
    const auto found = registry.terminals.find(of);
    if (found == registry.terminals.end()) co_return base::fail(ErrorKind::InvalidRequest, kNoSuchTerminal);
    folder = found->second.folder;
  }
  QV_CO_TRY_VOID(terminal_count_below_limit(registry));
  QV_CO_TRY(workspace::LaunchMode mode, context.launch_mode());
  const std::uint64_t generation = call.shell.page_generation->load(std::memory_order_acquire);

  std::string clicked;
  if (call.app != nullptr) clicked = co_await ask_message_dialog(*call.app, run_prompt(*call.app, folder, shown));
  // Declining is not an error: the page gets "null" where an id would be.
  if (clicked != workspace::kApplyButton) co_return std::string("null");

  TerminalStart start = context.start(call, std::move(mode), std::move(folder), rows, cols, output, generation);
  start.command = std::move(shown);
  QV_CO_TRY(StartedTerminal started, co_await start_on_pool(call.shell.terminals, std::move(start), kCommandNotStarted));
  // The bare number, for example 7, not the object that the opening commands return.
  co_return std::to_string(started.id);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The lock may be held throughout because this coroutine never suspends.
Reply terminal_write(CommandCall& call, std::uint32_t id, std::string& data) {
  TerminalRegistry& registry = *call.shell.terminals;
  std::lock_guard lock(registry.mutex);
  const auto found = registry.terminals.find(id);
  if (found == registry.terminals.end()) co_return base::fail(ErrorKind::InvalidRequest, kNoSuchTerminal);
  // The limit is in bytes and applies to one call; the number of waiting texts has its own limit
  // in the queue.
  if (data.size() > kTerminalInputLimit) co_return base::fail(ErrorKind::InvalidRequest, kInputTooLong);
  // The push does not wait, so a shell that has stopped reading gives an error and does not hold
  // up the caller.
  switch (found->second.terminal->input->try_push(data)) {
    case TerminalInput::Push::Queued:
      co_return std::string("null");
    case TerminalInput::Push::Full:
      co_return base::fail(ErrorKind::Unavailable, kShellNotReading);
    case TerminalInput::Push::Gone:
      break;
  }
  co_return base::fail(ErrorKind::Unavailable, kShellGone);
}

Reply terminal_resize(CommandCall& call, std::uint32_t id, std::uint16_t rows, std::uint16_t cols) {
  QV_CO_TRY_VOID(check_size(rows, cols));
  TerminalRegistry& registry = *call.shell.terminals;
  std::lock_guard lock(registry.mutex);
  const auto found = registry.terminals.find(id);
  if (found == registry.terminals.end()) co_return base::fail(ErrorKind::InvalidRequest, kNoSuchTerminal);
  // Done under the lock: terminal_close has to take the entry out first, so the master cannot be
  // closed during the call.
  if (!set_size(found->second.terminal->master.get(), rows, cols)) {
    co_return base::fail(ErrorKind::Unavailable, kNotResized);
  }
  co_return std::string("null");
}

// Closing an unknown or already closed terminal also answers "null", so a repeated call does no
// harm. The work goes to the pool because it waits for the child.
Reply terminal_close(CommandCall& call, std::uint32_t id) {
  auto work = [registry = call.shell.terminals, id] {
    std::shared_ptr<Terminal> closed;
    {
      std::lock_guard lock(registry->mutex);
      if (auto found = registry->terminals.find(id); found != registry->terminals.end()) {
        // Taken out under the lock and killed after it, so other commands no longer find the
        // terminal and need not wait.
        closed = std::move(found->second.terminal);
        registry->terminals.erase(found);
      }
    }
    if (closed) kill_terminal(*closed);
  };
  auto done = co_await base::async::run_blocking(std::move(work));
  if (!done) co_return base::fail(ErrorKind::Unavailable, kNotClosed);
  co_return std::string("null");
}

}  // namespace

// Accepts the text or leaves the queue as it was. A closed terminal is reported as Gone even when
// the queue is full.
TerminalInput::Push TerminalInput::try_push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || sender_closed_) return Push::Gone;
    // Counts texts, not bytes.
    if (texts_.size() >= kTerminalQueue) return Push::Full;
    texts_.push_back(std::move(text));
  }
  // Notified after the lock is released, so the woken thread does not run straight into it.
  ready_.notify_one();
  return Push::Queued;
}

std::optional<std::string> TerminalInput::pop() {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping and after each wake-up, so an earlier or spurious
  // notification does no harm.
  ready_.wait(lock, [this] { return !texts_.empty() || sender_closed_; });
  // Closing wins over waiting text: what was not written by then is dropped.
  if (sender_closed_) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

// Called when the terminal is killed. It wakes the input thread, which gets no text from pop() and
// ends.
void TerminalInput::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    texts_.clear();
  }
  ready_.notify_all();
}

// Lets write_all give up while it waits on a full terminal and is not inside pop().
bool TerminalInput::closed() const {
  std::lock_guard lock(mutex_);
  return sender_closed_;
}

// Nobody needs waking: the input thread is the one that waits on the queue, and it makes this call
// itself.
void TerminalInput::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  texts_.clear();
}

// Covers a terminal that is dropped without being closed, such as one whose start failed halfway.
// After an earlier kill the members are empty and nothing is left to do.
Terminal::~Terminal() { kill_terminal(*this); }

// Leaves an empty map and hands the terminals to the caller, who can kill them without holding the
// lock.
std::vector<std::shared_ptr<Terminal>> TerminalRegistry::take_all() {
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<Terminal>> taken;
  for (auto& [id, entry] : terminals) taken.push_back(std::move(entry.terminal));
  terminals.clear();
  return taken;
}

// Signals the process groups, waits for the child and then releases the parts. The order matters:
// the groups must be found while the child and the master still exist. A second call finds empty
// members and signals nobody.
void kill_terminal(Terminal& terminal) {
  std::vector<pid_t> groups;
  if (terminal.child) {
    // The child was started in a session of its own, so its process id is also the id of its
    // group.
    if (const std::optional<pid_t> pid = terminal.child->id(); pid && *pid >= 0) groups.push_back(*pid);
  }
  if (terminal.master) {
    // A program running in an interactive shell usually has a group of its own, which a signal to
    // the shell's group would miss.
    if (const pid_t foreground = ::tcgetpgrp(terminal.master.get()); foreground >= 0) groups.push_back(foreground);
  }
  const pid_t own = ::getpgrp();
  std::vector<pid_t> signalled;
  const auto signal_groups = [&](int signal) {
    signalled.clear();
    for (const pid_t group : groups) {
      // For killpg, 0 means the caller's own group, and signalling that would end this
      // application; 1 is left out as well. Duplicates are skipped: with shell and foreground both
      // 500, the group gets one signal.
      if (group < 2 || group == own || std::ranges::find(signalled, group) != signalled.end()) continue;
      (void)::killpg(group, signal);
      signalled.push_back(group);
    }
  };
  // The hang-up is what programs get when a terminal closes. SIGKILL follows at once for those
  // that ignore it.
  signal_groups(SIGHUP);
  if (terminal.child) (void)terminal.child->signal(SIGKILL);
  signal_groups(SIGKILL);
  // Collects the child's exit status, so no zombie stays behind. It comes after SIGKILL because a
  // living shell would keep this waiting.
  if (terminal.child) (void)terminal.child->wait();
  terminal.master.reset();
  // Ends the input thread, which holds its own share of the queue.
  if (terminal.input) terminal.input->close_sender();
  terminal.input.reset();
  terminal.child.reset();
  // Released last, when the child that was started with it has ended.
  terminal.scratch.reset();
}

// One after another, each waited for. The pointers must not be null.
void kill_page_terminals_blocking(const std::vector<std::shared_ptr<Terminal>>& terminals) {
  for (const std::shared_ptr<Terminal>& terminal : terminals) kill_terminal(*terminal);
}

// All limits are inclusive: 2 by 2 and 500 by 1000 pass, while 1 row or 1001 columns do not.
bool terminal_size_ok(std::uint16_t rows, std::uint16_t cols) noexcept {
  return rows >= 2 && rows <= 500 && cols >= 2 && cols <= 1000;
}

// The output can be any bytes, and a chunk may end in the middle of a character. Base64 carries
// them unchanged and needs no JSON escaping: "hi" becomes "aGk=".
std::string terminal_output_event(std::string_view bytes) {
  return R"({"kind":"output","data":")" + base::base64_encode(bytes) + "\"}";
}

// Blocks on files and processes, so the commands run it on the pool. The order is scratch,
// terminal pair, command, child, threads and registration. Each step that fails returns its error,
// and what was made before is released on the way out.
base::Result<StartedTerminal> start_terminal_blocking(TerminalRegistry& registry, TerminalStart start) {
  // A command run from an answer waited for the person: the page may have gone meanwhile.
  if (start.command && start.page_generation->load(std::memory_order_acquire) != start.generation) {
    return base::fail(ErrorKind::InvalidRequest, kRunPageGone);
  }
  QV_TRY(workspace::HomeAndShell home, workspace::home_folder(start.environment));
  // The command is moved out of `start` here and must not be read from it afterwards.
  QV_TRY(workspace::TerminalLaunch launch,
         workspace::make_terminal_scratch(start.mode, home.shell, home.home, start.folder, std::move(start.command),
                                          start.temp_base));
  std::optional<Pty> pty = open_pty(start.rows, start.cols);
  if (!pty) return base::fail(ErrorKind::Unavailable, kNotOpened);
  // Needs the terminal's name, which is why the pair is opened first.
  QV_TRY(workspace::ChildCommand command, workspace::build_terminal_command(launch, pty->device, start.environment));
  // The child opens the device by its name to make it its controlling terminal.
  if (!pty->device) return base::fail(ErrorKind::Unavailable, kShellNotStarted);

  platform::proc::ChildOptions options;
  options.program = std::move(command.program);
  options.args = std::move(command.args);
  options.env = std::move(command.env);
  options.cwd = std::move(command.cwd);
  options.controlling_terminal = *pty->device;
  // Only the leader of a session without a terminal can take one as its controlling terminal.
  // kill_terminal also relies on this when it uses the child's id as a group.
  options.grouping = platform::proc::Grouping::NewSession;
  auto child = platform::proc::spawn_child(options);
  if (!child) return base::fail(ErrorKind::Unavailable, kShellNotStarted);

  // From here a failure kills what started: the terminal's release does.
  auto terminal = std::make_shared<Terminal>();
  terminal->master = std::move(pty->master);
  terminal->child.emplace(std::move(*child));
  terminal->scratch.emplace(std::move(launch.scratch));
  terminal->input = std::make_shared<TerminalInput>();
  base::UniqueFd reader = duplicate(terminal->master.get());
  if (!reader || !set_nonblocking(reader.get())) return base::fail(ErrorKind::Unavailable, kNotRead);
  base::UniqueFd writer = duplicate(terminal->master.get());
  if (!writer) return base::fail(ErrorKind::Unavailable, kNotWritten);
  // Creating a thread can throw. If the second one fails, the first already runs; it ends by
  // itself once the terminal's release has killed the child.
  try {
    std::thread(output_loop, std::move(reader), std::move(start.output), terminal->output_ended).detach();
    // The threads get the queue and the flag but no share in the Terminal, so they do not keep it
    // alive and its destructor can run.
    std::thread(input_loop, std::move(writer), terminal->input).detach();
  } catch (const std::system_error&) {
    return base::fail(ErrorKind::Unavailable, kNotStarted);
  }
  StartedTerminal started{0, base::decode_utf8_lossy(launch.folder.native())};
  // Last, so that a listed terminal is complete. On refusal register_terminal has already killed
  // it, and its error is returned in place of `started`, whose id was 0 until now.
  QV_TRY(started.id, register_terminal(registry, std::move(terminal), launch.folder, *start.page_generation,
                                       start.generation));
  return started;
}

// The gaps are filled in order, so the folder must come before the command in both the text and
// the arguments.
std::string run_prompt_message(std::string_view folder, std::string_view command) {
  return workspace::fill_format(
      "Папка: {}\nЗаписывать файлы команда сможет только в этой папке. Программы, которые она откроет через систему "
      "(например, командой open), работают вне песочницы.\n\nКоманда:\n{}",
      folder, command);
}

// Each body turns the dispatcher's arguments into a coroutine that keeps references to the call,
// the channel and the context. The caller must keep the arguments and the body alive until the
// reply is complete.
void add_terminal_commands(commands::CommandBodies& bodies, TerminalCommandsOptions options) {
  auto context = std::make_shared<const Context>(Context{std::move(options)});
  using Channel = platform::shell::Channel;
  bodies.terminal_open = [context](CommandCall& call, std::uint16_t& rows, std::uint16_t& cols, Channel& output) {
    return terminal_open(*context, call, rows, cols, output);
  };
  bodies.terminal_open_workspace = [context](CommandCall& call, std::uint32_t& workspace, std::uint16_t& rows,
                                             std::uint16_t& cols, Channel& output) {
    return terminal_open_workspace(*context, call, workspace, rows, cols, output);
  };
  bodies.terminal_run = [context](CommandCall& call, std::uint32_t& of, std::string& command, std::uint16_t& rows,
                                  std::uint16_t& cols, Channel& output) {
    return terminal_run(*context, call, of, command, rows, cols, output);
  };
  // This command and the next two work on existing terminals and start nothing, so they need no
  // context.
  bodies.terminal_write = [](CommandCall& call, std::uint32_t& id, std::string& data) {
    return terminal_write(call, id, data);
  };
  bodies.terminal_resize = [](CommandCall& call, std::uint32_t& id, std::uint16_t& rows, std::uint16_t& cols) {
    return terminal_resize(call, id, rows, cols);
  };
  bodies.terminal_close = [](CommandCall& call, std::uint32_t& id) { return terminal_close(call, id); };
}

}  // namespace quorvel::app
