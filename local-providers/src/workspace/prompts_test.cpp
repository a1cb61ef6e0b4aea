/*
 * Pins down the text rules of the confirmation dialogs: which characters count as invisible, where
 * texts are cut, which commands are refused and how the messages read. The helper functions are
 * tried on both sides of their limits, then approval_dialog_text is compared with whole messages.
 * Expected strings are spelled out or built with repeat, so a change of wording, limit or escape
 * form has to be made here too. The tests share no state and can run in any order.
 */
#include "workspace/prompts.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quorvel::workspace {
namespace {

// `times` counts pieces, not bytes: repeat("я", 599) is 599 characters in 1,198 bytes, which is
// what lets the tests tell the two apart.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Prompts, InvisibleCharacters) {
  // Mostly the first and last values of the ranges in is_invisible_char, so a bound moved inwards
  // by one shows up here.
  for (const char32_t c : std::initializer_list<char32_t>{0x00, 0x09, 0x0B, 0x0D, 0x1F, 0x7F, 0x85, 0x9F, 0xA0, 0xAD, 0x61C, 0x1680, 0x180E, 0x2000, 0x200A,
                     0x200B, 0x200F, 0x2028, 0x2029, 0x202A, 0x202E, 0x202F, 0x205F, 0x2060, 0x2064, 0x2066, 0x2069,
                     0x3000, 0xFEFF, 0x300, 0x36F, 0x1AB0, 0x1AFF, 0x1DC0, 0x1DFF, 0x20D0, 0x20FF, 0xFE20, 0xFE2F}) {
    EXPECT_TRUE(is_invisible_char(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Near misses: 0xA1, 0x2030, 0x370 and 0xFE30 lie just past the end of a range, and 0x2065 sits
  // in the gap between 0x2064 and 0x2066.
  for (const char32_t c : std::initializer_list<char32_t>{U'\n', U' ', U'a', U'Я', U'~', 0xA1, 0x2065, 0x2030,
                                                         0x1F600, 0x370, 0xFE30}) {
    EXPECT_FALSE(is_invisible_char(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Prompts, SanitizedTextEscapesAndCuts) {
  // The literal is split because a hex escape takes as many hex digits as follow it; unsplit, the
  // "b" would become part of \x8B.
  EXPECT_EQ(sanitize_prompt_text("/w/a\xE2\x80\x8B" "b"), "/w/a\\u{200B}b");
  EXPECT_EQ(sanitize_prompt_text("x\xE2\x80\xAEy\tz"), "x\\u{202E}y\\u{0009}z");
  EXPECT_EQ(sanitize_prompt_text("Мой проект 😀\nдальше"), "Мой проект 😀\nдальше");
  // The limit counts input characters: an escaped one counts once.
  const std::string long_path = "/" + repeat("я", 699);
  // The input has 700 characters: the slash and 599 letters fill the 600, and 100 are left for the
  // notice.
  EXPECT_EQ(sanitize_prompt_text(long_path), "/" + repeat("я", 599) + "\n(и ещё символов: 100)");
  // Exactly at the limit there is no notice, although the escaped output is 4,800 characters long.
  EXPECT_EQ(sanitize_prompt_text(repeat("\t", 600)), repeat("\\u{0009}", 600));
  EXPECT_EQ(sanitize_prompt_text(repeat("\t", 601)), repeat("\\u{0009}", 600) + "\n(и ещё символов: 1)");
}

TEST(Prompts, CommandDisplayRules) {
  const std::string line240 = repeat("a", 240);
  // Most refusals have a neighbour that passes, such as 8 and 9 leading blanks, so a limit that
  // shifts by one fails a row. The command is printed on a mismatch to show which row it was.
  const struct {
    std::string command;
    bool shown;
  } cases[] = {
      {"ls -la", true},
      {repeat("ж", 1500), false},  // also one line over 240 characters
      {repeat("x\n", 11) + "x", true},
      {repeat("x\n", 12) + "x", false},  // 13 lines
      {"ls\n", false},                   // its last line is blank
      {"ls\n\npwd", false},
      {"ls\n   \npwd", false},
      {"", false},
      {line240, true},
      {line240 + "a", false},
      {"        ls", true},   // 8 leading blanks
      {"         ls", false},  // 9
      {"echo a   b", true},
      {"echo a    b", false},
      {"echo a    ", false},
      {"    echo a   b", true},
      {"echo\ta", false},
      {"echo a\r\nls", false},
      {"echo a\xE2\x80\x8B", false},
      {"echo \xE2\x80\x8F" "a", false},
      {"echo 'Привет, мир'", true},
  };
  for (const auto& [command, shown] : cases) {
    const auto checked = check_command_display(command);
    EXPECT_EQ(checked.has_value(), shown) << command;
    // The value and the error are read in separate branches, since a result holds one or the
    // other.
    if (checked) {
      EXPECT_EQ(*checked, command);
    } else {
      EXPECT_EQ(checked.error().message, kCommandNotShowable);
    }
  }
  // Characters are counted, not bytes: 1,500 two-byte characters over short lines pass, 1,501 fail.
  const std::string block = repeat(repeat("ж", 124) + "\n", 11);  // 1,375 characters
  // 1,375 and 125 make 1,500. The text has 12 lines of at most 125 characters, within the other
  // limits, so the total alone decides between this case and the next.
  EXPECT_TRUE(check_command_display(block + repeat("ж", 125)).has_value());
  EXPECT_FALSE(check_command_display(block + repeat("ж", 126)).has_value());
}

TEST(Prompts, LineCounts) {
  // The pairs "a" and "a\n" give the same count, while "\n\n" gives 2: a final feed ends a line
  // and does not start another.
  for (const auto& [text, lines] : std::initializer_list<std::pair<std::string_view, std::size_t>>{
           {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {"\n", 1}, {"a\nb\n", 2}}) {
    EXPECT_EQ(count_lines(text), lines) << text;
  }
}

TEST(Prompts, PreviewCuts) {
  EXPECT_EQ(cut_preview("", "(пустой файл)"), "(пустой файл)");
  EXPECT_EQ(cut_preview("a\tb", "-"), "a\\u{0009}b");

  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
  const std::string thirty = forty.substr(0, forty.find("line 31"));
  // The 30th feed is dropped at the cut, hence the minus one on the shown text and the plus one on
  // the hidden count: 230 of 311 characters shown, 81 hidden.
  EXPECT_EQ(cut_preview(forty, "-"),
            thirty.substr(0, thirty.size() - 1) + "\n[...фрагмент обрезан: показаны первые 30 из 40 строк (" +
                std::to_string(thirty.size() - 1) + " из " + std::to_string(forty.size()) +
                " симв.), скрыто ещё симв.: " + std::to_string(forty.size() - thirty.size() + 1) + "]");
  EXPECT_EQ(cut_preview(thirty, "-"), thirty);  // 30 lines ending with a line feed: whole

  // Text without a feed is one line, so the notice says 1 of 1 lines although the character limit
  // made the cut.
  EXPECT_EQ(cut_preview(repeat("д", 2000), "-"),
            repeat("д", 1200) + "\n[...фрагмент обрезан: показаны первые 1 из 1 строк (1200 из 2000 симв.), скрыто ещё "
                                "симв.: 800]");
  EXPECT_EQ(cut_preview(repeat("д", 1200), "-"), repeat("д", 1200));
  // A tab counts once toward the 1,200 however it is written.
  EXPECT_EQ(cut_preview(repeat("\t", 1201), "-"),
            repeat("\\u{0009}", 1200) + "\n[...фрагмент обрезан: показаны первые 1 из 1 строк (1200 из 1201 симв.), "
                                        "скрыто ещё симв.: 1]");
}

TEST(Prompts, ApprovalDialogsWordForWord) {
  auto create = approval_dialog_text({"/home/p/app", FileWrite{"notes.txt", "", 0, true}});
  // ASSERT ends the test on an error, before the lines below would read a value that is not there.
  ASSERT_TRUE(create);
  EXPECT_EQ(create->title, "Создать файл?");
  EXPECT_EQ(create->message,
            "Папка: /home/p/app\nАссистент создаст файл notes.txt (0 байт, строк: 0).\n\nСодержимое:\n(пустой файл)");

  // The size is given by hand and must match the content: "x\ny\n" is 4 bytes and 2 lines. The tab
  // checks that the path is escaped too.
  auto replace = approval_dialog_text({"/home/p/app", FileWrite{"a\tb.txt", "x\ny\n", 4, false}});
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->title, "Заменить файл?");
  EXPECT_EQ(replace->message,
            "Папка: /home/p/app\nАссистент заменит всё содержимое файла a\\u{0009}b.txt (новый размер 4 байт, строк: "
            "2).\n\nНовое содержимое:\nx\ny\n");

  // "fn мой()" is 8 characters but 11 bytes, so this fails if bytes are counted. The empty new
  // text brings in the placeholder.
  auto edit = approval_dialog_text({"/home/p/app", FileEdit{"src/main.rs", "fn мой()", ""}});
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->title, "Изменить файл?");
  EXPECT_EQ(edit->message,
            "Папка: /home/p/app\nФайл: src/main.rs\n\nБыло (строк: 1, симв.: 8):\nfn мой()\n\nСтанет (строк: 0, "
            "симв.: 0):\n(пустой текст)");

  auto command = approval_dialog_text({"/home/p/a\xE2\x80\x8Bpp", CommandRun{"cargo test", 120}});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->title, "Выполнить команду ассистента?");
  EXPECT_EQ(command->message,
            "Папка: /home/p/a\\u{200B}pp\nКоманда работает в песочнице внутри этой папки: она может читать и "
            "запускать файлы этой папки (включая находящиеся в ней секреты), записывает только в эту папку (кроме "
            ".git), не имеет доступа к сети, не читает другие папки Вашего домашнего каталога и не открывает другие "
            "программы. Время на выполнение: 120 с.\n\nКоманда:\ncargo test");

  // Thirteen lines are one too many; the refusal must reach the caller as an error and not as a
  // dialog with a cut command.
  auto refused = approval_dialog_text({"/w", CommandRun{repeat("x\n", 12) + "x", 5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCommandNotShowable);
}

}  // namespace
}  // namespace quorvel::workspace
