/*
 * Turns a proposed file write, file edit or command into the title and message of a confirmation
 * dialog. approval_dialog_text picks the wording by the kind of change. Folder and path go through
 * sanitize_prompt_text and file contents through cut_preview; both escape invisible characters and
 * say how much was left out. A command takes a stricter path: check_command_display returns it
 * unaltered or refuses it, since a shortened or escaped command would no longer be the one that
 * runs. Limits count code points, not bytes, and no state is kept between calls.
 */
#include "workspace/prompts.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/text.hpp"

namespace quorvel::workspace {
namespace {

using base::ErrorKind;

constexpr std::size_t kSanitizeLimit = 600;
constexpr std::size_t kPreviewCharacters = 1200;
constexpr std::size_t kPreviewLines = 30;
constexpr std::size_t kCommandCharacters = 1500;
constexpr std::size_t kCommandLines = 12;
constexpr std::size_t kCommandLineCharacters = 240;
// Indentation has its own allowance because check_command_display refuses four blanks in a row
// further along a line; without it an ordinary indented line would fail.
constexpr std::size_t kLeadingBlanks = 8;

constexpr std::string_view kCommandAccess = "записывает только в эту папку (кроме .git)";

std::size_t count_characters(std::string_view text) noexcept {
  std::size_t count = 0;
  // next_code_point moves `i` past the character it reads, so the loop header advances the count
  // alone.
  for (std::size_t i = 0; i < text.size(); ++count) (void)base::next_code_point(text, i);
  return count;
}

// Copies the character at `start`..`end` of `text`, or its escape when it is invisible.
void append_shown(std::string& out, std::string_view text, std::size_t start, std::size_t end, char32_t c) {
  if (is_invisible_char(c)) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string digits;
    // Digits come out lowest first and are put in front: 0x200B yields B, 0, 0, 2 and reads 200B.
    // The size test keeps the loop going after `v` reaches zero, so a tab becomes 0009.
    for (auto v = static_cast<std::uint32_t>(c); v != 0 || digits.size() < 4; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out.append("\\u{").append(digits).append("}");
  } else {
    out.append(text.substr(start, end - start));
  }
}

}  // namespace

std::string detail::fill_format(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  const auto* value = values.begin();
  // The search runs over the format, not over inserted values, so a "{}" inside a path or command
  // is shown as it is and takes no value. When the values run out, the rest of the format is
  // copied with its holes; leftover values are dropped.
  for (std::size_t at = 0;;) {
    const std::size_t hole = format.find("{}", at);
    if (hole == std::string_view::npos || value == values.end()) {
      out.append(format.substr(at));
      return out;
    }
    out.append(format.substr(at, hole - at)).append(*value++);
    at = hole + 2;
  }
}

bool is_invisible_char(char32_t c) noexcept {
  const auto in = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
  // Has to come before the control range, which contains the line feed (0x0A); otherwise
  // check_command_display would refuse every command of more than one line.
  if (c == U'\n') return false;
  if (in(0x00, 0x1F) || in(0x7F, 0x9F)) return true;
  if (c == 0xA0 || c == 0x1680 || in(0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
      c == 0x3000) {
    return true;
  }
  if (c == 0xAD || c == 0x61C || c == 0x180E || in(0x200B, 0x200F) || in(0x202A, 0x202E) || in(0x2060, 0x2064) ||
      in(0x2066, 0x2069) || c == 0xFEFF) {
    return true;
  }
  return in(0x300, 0x36F) || in(0x1AB0, 0x1AFF) || in(0x1DC0, 0x1DFF) || in(0x20D0, 0x20FF) || in(0xFE20, 0xFE2F);
}

std::string sanitize_prompt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t shown = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested while text is still left, so exactly 600 characters pass without a notice. With 700,
    // the loop stops after the 600th and the notice counts the 100 that remain.
    if (shown == kSanitizeLimit) {
      out += fill_format("\n(и ещё символов: {})", count_characters(text.substr(i)));
      break;
    }
    const std::size_t start = i;
    const char32_t c = base::next_code_point(text, i);
    append_shown(out, text, start, i, c);
    ++shown;
  }
  return out;
}

base::Result<std::string> check_command_display(std::string_view command) {
  const auto refuse = [] { return base::fail(ErrorKind::InvalidRequest, kCommandNotShowable); };
  if (count_characters(command) > kCommandCharacters) return refuse();
  std::size_t lines = 0;
  for (std::size_t begin = 0;;) {
    const std::size_t feed = command.find('\n', begin);
    // Without another line feed the length is npos, which substr limits to the rest of the
    // command.
    const std::string_view line = command.substr(begin, feed == std::string_view::npos ? feed : feed - begin);
    if (++lines > kCommandLines) return refuse();
    // This also refuses the empty command, which is one empty line, and a command ending in a line
    // feed: "ls\n" splits into "ls" and an empty line.
    if (base::trim_unicode_whitespace(line).empty() || count_characters(line) > kCommandLineCharacters) return refuse();
    const std::size_t blanks = std::min(line.find_first_not_of(' '), line.size());
    // The search for four blanks starts after the indentation, so eight leading spaces pass while
    // "echo a    b" is refused.
    if (blanks > kLeadingBlanks || line.find("    ", blanks) != std::string_view::npos) return refuse();
    if (feed == std::string_view::npos) break;
    begin = feed + 1;
  }
  for (std::size_t i = 0; i < command.size();) {
    if (is_invisible_char(base::next_code_point(command, i))) return refuse();
  }
  return std::string(command);
}

std::size_t count_lines(std::string_view text) noexcept {
  const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  // "a\nb" has one feed and text after it, so 2; "a\n" gives 1 and the empty text 0.
  return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

std::string cut_preview(std::string_view text, std::string_view placeholder) {
  if (text.empty()) return std::string(placeholder);
  std::string out;
  std::size_t copied = 0;
  std::size_t line = 1;
  // Shared by both cuts. It reads `line` and `copied` as they stand at the call, while the totals
  // come from the whole text.
  const auto notice = [&] {
    const std::size_t total = count_characters(text);
    out += fill_format("\n[...фрагмент обрезан: показаны первые {} из {} строк ({} из {} симв.), скрыто ещё симв.: {}]",
                       line, count_lines(text), copied, total, total > copied ? total - copied : 0);
    return out;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (copied == kPreviewCharacters) return notice();
    const std::size_t start = i;
    const char32_t c = base::next_code_point(text, i);
    if (c == U'\n') {
      const bool more = i < text.size();
      if (line == kPreviewLines && more) return notice();
      out += '\n';
      ++copied;
      // A feed that ends the text opens no new line, which keeps `line` in step with count_lines.
      if (more) ++line;
      continue;
    }
    append_shown(out, text, start, i, c);
    ++copied;
  }
  return out;
}

base::Result<DialogText> approval_dialog_text(const ApprovalRequest& request) {
  const std::string folder = sanitize_prompt_text(request.folder);
  if (const auto* write = std::get_if<FileWrite>(&request.change)) {
    const std::string path = sanitize_prompt_text(write->path);
    const std::string preview = cut_preview(write->content, "(пустой файл)");
    // Counted over the whole content, so the message gives the full number of lines even where the
    // preview is cut.
    const std::size_t lines = count_lines(write->content);
    if (write->create) {
      return DialogText{"Создать файл?",
                        fill_format("Папка: {}\nАссистент создаст файл {} ({} байт, строк: {}).\n\nСодержимое:\n{}",
                                    folder, path, write->size, lines, preview)};
    }
    return DialogText{"Заменить файл?",
                      fill_format("Папка: {}\nАссистент заменит всё содержимое файла {} (новый размер {} байт, "
                                  "строк: {}).\n\nНовое содержимое:\n{}",
                                  folder, path, write->size, lines, preview)};
  }
  if (const auto* edit = std::get_if<FileEdit>(&request.change)) {
    return DialogText{
        "Изменить файл?",
        fill_format("Папка: {}\nФайл: {}\n\nБыло (строк: {}, симв.: {}):\n{}\n\nСтанет (строк: {}, симв.: {}):\n{}",
                    folder, sanitize_prompt_text(edit->path), count_lines(edit->old_text),
                    count_characters(edit->old_text), cut_preview(edit->old_text, "(пустой текст)"),
                    count_lines(edit->new_text), count_characters(edit->new_text),
                    cut_preview(edit->new_text, "(пустой текст)"))};
  }
  // The variant has three alternatives and two have returned above, so this one is CommandRun. A
  // fourth alternative without its own branch would make std::get throw here.
  const auto& run = std::get<CommandRun>(request.change);
  auto command = check_command_display(run.command);
  if (!command) return std::unexpected(std::move(command).error());
  return DialogText{
      "Выполнить команду ассистента?",
      fill_format("Папка: {}\nКоманда работает в песочнице внутри этой папки: она может читать и запускать файлы этой "
                  "папки (включая находящиеся в ней секреты), {}, не имеет доступа к сети, не читает другие папки "
                  "Вашего домашнего каталога и не открывает другие программы. Время на выполнение: {} с.\n\nКоманда:\n{}",
                  folder, kCommandAccess, run.timeout, *command)};
}

}  // namespace quorvel::workspace
