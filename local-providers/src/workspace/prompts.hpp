// The texts of the person's confirmation dialogs: what is shown of a folder, a command or a file
// change, with invisible characters escaped and long texts cut, so that a dialog never hides what
// it asks about.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace quorvel::workspace {

// The labels of every confirmation dialog's buttons, in the order they are given.
inline constexpr std::string_view kDeclineButton = "Отклонить";
inline constexpr std::string_view kApplyButton = "Применить";
inline constexpr std::string_view kCloseButton = "Закрыть";

inline constexpr std::string_view kCommandNotShowable = "this command cannot be shown in full as it would run";

namespace detail {
[[nodiscard]] std::string fill_format(std::string_view format, std::initializer_list<std::string_view> values);
inline std::string_view format_arg(std::string_view text) { return text; }
inline std::string format_arg(std::unsigned_integral auto n) { return std::to_string(n); }
}  // namespace detail

// `format` with each "{}" replaced by the next value, in order; numbers in plain decimal.
template <class... Values>
[[nodiscard]] std::string fill_format(std::string_view format, const Values&... values) {
  return detail::fill_format(format, {std::string_view(detail::format_arg(values))...});
}

// Control characters but the line feed, white space other than the space and the line feed,
// format characters and combining marks.
[[nodiscard]] bool is_invisible_char(char32_t c) noexcept;

// UTF-8 text with each invisible character written as \u{XXXX} (at least four upper-case hex
// digits), cut after 600 characters with a notice of how many were left out.
[[nodiscard]] std::string sanitize_prompt_text(std::string_view text);

// The command unchanged when a dialog shows all of it as it would run: at most 1,500 characters
// and 12 lines, no blank line, lines of at most 240 characters with at most 8 leading blanks and
// no run of four blanks after them, nothing invisible (a tab or a carriage return included).
// Else InvalidRequest "this command cannot be shown in full as it would run".
[[nodiscard]] base::Result<std::string> check_command_display(std::string_view command);

// Line feeds, plus one when text follows the last one.
[[nodiscard]] std::size_t count_lines(std::string_view text) noexcept;

// The text as a dialog previews it: invisible characters escaped, cut after 30 lines or 1,200
// characters with a notice of what was shown; `placeholder` for the empty text.
[[nodiscard]] std::string cut_preview(std::string_view text, std::string_view placeholder);

// One change the assistant asks the person to confirm.
struct FileWrite {
  std::string path;  // relative, as the assistant gave it
  std::string content;
  std::uint64_t size = 0;  // of content, in bytes
  bool create = false;     // the file does not exist yet
};
struct FileEdit {
  std::string path;
  std::string old_text;
  std::string new_text;
};
struct CommandRun {
  std::string command;
  std::uint64_t timeout = 0;  // seconds
};
using ApprovalChange = std::variant<FileWrite, FileEdit, CommandRun>;

struct ApprovalRequest {
  std::string folder;  // the grant's canonical root as text
  ApprovalChange change;
};

struct DialogText {
  std::string title;
  std::string message;
};

// The title and message of the dialog that asks for `request`; a command that cannot be shown
// in full is check_command_display's error.
[[nodiscard]] base::Result<DialogText> approval_dialog_text(const ApprovalRequest& request);

}  // namespace quorvel::workspace
