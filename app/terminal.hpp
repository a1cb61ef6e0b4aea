// The terminals the page opened: pseudo-terminals running the person's login shell confined to a
// folder, their registry by id, and the page commands that open, feed, resize, close and run them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "platform/proc/child.hpp"
#include "platform/shell/shell.hpp"
#include "scratch.hpp"
#include "workspace.hpp"

namespace quorvel::app {

namespace commands {
struct CommandBodies;
}

inline constexpr std::size_t kMaxTerminals = 8;
inline constexpr std::size_t kTerminalChunk = 3072;
inline constexpr std::size_t kTerminalInputLimit = 65536;
inline constexpr std::size_t kTerminalQueue = 256;
inline constexpr std::string_view kTerminalPickerTitle = "Папка для терминала";
inline constexpr std::string_view kSizeOutOfRange = "the terminal size is out of range";
inline constexpr std::string_view kTooManyTerminals = "too many terminals are open";
inline constexpr std::string_view kNoSuchTerminal = "no such terminal";
inline constexpr std::string_view kTerminalPageGone = "the page that asked for this terminal is gone";
inline constexpr std::string_view kRunPageGone = "the page that asked has gone";

// The texts waiting for the shell: bounded, never waited on by the page.
class TerminalInput {
 public:
  enum class Push : std::uint8_t { Queued, Full, Gone };
  [[nodiscard]] Push try_push(std::string text);
  // The next text, or none once the terminal has closed its end.
  [[nodiscard]] std::optional<std::string> pop();
  void close_sender();
  void close_receiver();
  // True once the terminal has closed its end.
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> texts_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// One running terminal. Released, it ends its processes first (as kill_terminal does).
struct Terminal {
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  base::UniqueFd master;  // the controlling side
  std::shared_ptr<TerminalInput> input;
  std::optional<platform::proc::Child> child;
  std::optional<providers::ScratchDir> scratch;
  // Set by the output thread once it has sent the exit event.
  std::shared_ptr<std::atomic<bool>> output_ended = std::make_shared<std::atomic<bool>>(false);
};

struct TerminalEntry {
  std::shared_ptr<Terminal> terminal;
  std::filesystem::path folder;  // canonical
};

class TerminalRegistry {
 public:
  // Takes every terminal out, leaving the registry empty.
  [[nodiscard]] std::vector<std::shared_ptr<Terminal>> take_all();

  std::mutex mutex;
  std::map<std::uint32_t, TerminalEntry> terminals;  // at most 8
  std::atomic<std::uint32_t> next_id = 0;             // the last id handed out
};

// Hangs up, then kills the child's process group and the terminal's foreground group, waits for
// the child and frees the terminal; its scratch folder goes last. Acts once.
void kill_terminal(Terminal& terminal);
// Each in order; on the blocking pool when the page changes, or at exit.
void kill_page_terminals_blocking(const std::vector<std::shared_ptr<Terminal>>& terminals);

[[nodiscard]] bool terminal_size_ok(std::uint16_t rows, std::uint16_t cols) noexcept;

// {"kind":"output","data":"<base64>"} and {"kind":"exit"}.
[[nodiscard]] std::string terminal_output_event(std::string_view bytes);
inline constexpr std::string_view kTerminalExitEvent = R"({"kind":"exit"})";

struct TerminalStart {
  workspace::LaunchMode mode;
  std::filesystem::path folder;
  std::optional<std::string> command;  // "-c": a command run from an answer
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  platform::shell::Channel output;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
  std::uint64_t generation = 0;
  std::vector<std::pair<std::string, std::string>> environment;  // the application's
  std::filesystem::path temp_base;
};

struct StartedTerminal {
  std::uint32_t id = 0;
  std::string folder;  // the canonical folder as text
};

// Starts the confined shell on a new pseudo-terminal with its output and input threads, then
// registers it, unless the page has changed since `generation` or 8 terminals are open by now:
// then it is killed again. A failed start leaves no entry, process or scratch folder.
[[nodiscard]] base::Result<StartedTerminal> start_terminal_blocking(TerminalRegistry& registry, TerminalStart start);

struct TerminalCommandsOptions {
  std::function<std::vector<std::pair<std::string, std::string>>()> environment;  // read at each start
  std::string sandbox_tool;                                                         // looked for at each start
  std::function<std::filesystem::path()> temp_base;
};

// The run-prompt dialog's message for a command that passed check_command_display.
[[nodiscard]] std::string run_prompt_message(std::string_view folder, std::string_view command);

// Fills the bodies of terminal_open, terminal_open_workspace, terminal_write, terminal_resize,
// terminal_close and terminal_run.
void add_terminal_commands(commands::CommandBodies& bodies, TerminalCommandsOptions options);

}  // namespace quorvel::app
