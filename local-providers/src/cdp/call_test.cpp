/*
 * Tests how browser calls are read from JSON and how results are written back. Each text goes
 * through parse_json and read_browser_call, and an accepted call is flattened into one line, so
 * accepted forms can be listed as pairs of strings and refused ones as bare texts. Results are
 * compared with their exact JSON, which also fixes the order of the fields.
 */
#include "cdp/call.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"

namespace quorvel::cdp {
namespace {

// A canonical line per call, so one table can say what each text reads as.
std::string describe(const BrowserCall& call) {
  std::string out(kBrowserToolNames[static_cast<std::size_t>(call.tool)]);
  // The quotes keep an empty selector ('') apart from an absent one (none).
  const auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("none"); };
  std::visit(
      [&](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        // One branch fits each input type that has fields; EmptyInput fits none of them, so a
        // screenshot call is described by its tool name alone.
        if constexpr (std::is_same_v<T, NavigateInput>) out += " " + in.url;
        if constexpr (std::is_same_v<T, SelectorInput>) out += " " + in.selector;
        if constexpr (std::is_same_v<T, TypeInput>) out += " " + in.selector + " '" + in.text + "' " + (in.submit ? "submit" : "stay");
        if constexpr (std::is_same_v<T, ScrollInput>) out += std::string(in.direction == ScrollDirection::Up ? " up " : " down ") + std::to_string(in.pixels);
        if constexpr (std::is_same_v<T, ReadInput>) out += " " + opt(in.selector) + " " + std::to_string(in.max_bytes);
        if constexpr (std::is_same_v<T, WaitInput>) out += " " + opt(in.selector) + " " + std::to_string(in.timeout_ms);
      },
      call.input);
  // Checks for each described call that the variant holds the alternative that belongs to its
  // tool.
  EXPECT_EQ(call.input.index(), static_cast<std::size_t>(call.tool));
  return out;
}

// Gives nothing both for text that is not JSON and for a call that is refused.
std::optional<std::string> read(std::string_view text) {
  // The tree must be mutable, because reading a call may move its contents out.
  auto tree = base::parse_json(text);
  if (!tree) return std::nullopt;
  auto call = read_browser_call(*tree);
  if (!call) return std::nullopt;
  return describe(*call);
}

// Records may come as objects or as arrays in field order, and trailing fields with defaults may
// be missing: ["#q","hi"] leaves submit false. A null selector reads as absent. Tools may be given
// by index, so [6,[]] is browser_wait with its default 2000 ms. 4294967295 is the largest value
// pixels can hold.
TEST(BrowserCall, ReadsBothFormsWithDefaults) {
  struct Case {
    const char* text;
    const char* reads_as;
  };
  const Case cases[] = {
      {R"({"tool":"browser_scroll","input":{"direction":"down"}})", "browser_scroll down 600"},
      {R"({"input":{"direction":"down"},"tool":"browser_scroll"})", "browser_scroll down 600"},
      {R"({"tool":"browser_scroll","input":{"direction":0,"pixels":4294967295}})", "browser_scroll up 4294967295"},
      {R"(["browser_scroll",["up",10]])", "browser_scroll up 10"},
      {R"({"tool":"browser_screenshot","input":{}})", "browser_screenshot"},
      {R"({"tool":"browser_screenshot","input":[]})", "browser_screenshot"},
      {R"({"tool":"browser_read_dom","input":{}})", "browser_read_dom none 32768"},
      {R"({"tool":"browser_read_dom","input":{"selector":null}})", "browser_read_dom none 32768"},
      {R"({"tool":"browser_read_dom","input":["main",5]})", "browser_read_dom 'main' 5"},
      {R"({"tool":"browser_wait","input":{"timeout_ms":0}})", "browser_wait none 0"},
      {R"({"tool":"browser_type","input":["#q","hi"]})", "browser_type #q 'hi' stay"},
      {R"({"tool":"browser_type","input":["#q","",true]})", "browser_type #q '' submit"},
      {R"({"tool":"browser_navigate","input":{"url":"https://example.com/"}})", "browser_navigate https://example.com/"},
      {R"({"tool":1,"input":{"selector":"a"}})", "browser_click a"},
      {R"([6,[]])", "browser_wait none 2000"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.reads_as) << c.text;
}

// Records are strict: unknown, repeated and surplus fields refuse the call, and names are
// case-sensitive. Numbers must be integers in range, so 1.0, -1 and 4294967296 fail, and 7 is the
// first index past the last tool. A default does not make null acceptable: pixels, submit and
// max_bytes may be left out but not set to null, unlike an optional selector.
TEST(BrowserCall, RefusesEveryOtherShape) {
  const char* cases[] = {
      R"({"tool":"browser_screenshot"})",
      R"({"input":{}})",
      R"({"tool":"browser_screenshot","input":{},"extra":1})",
      R"({"tool":"browser_screenshot","tool":"browser_screenshot","input":{}})",
      R"({"tool":"Browser_Screenshot","input":{}})",
      R"({"tool":"browser_teleport","input":{}})",
      R"({"tool":7,"input":{}})",
      R"({"tool":-1,"input":{}})",
      R"({"tool":1.0,"input":{"selector":"a"}})",
      R"(["browser_screenshot"])",
      R"(["browser_screenshot",{},{}])",
      R"({"tool":"browser_screenshot","input":{"x":1}})",
      R"({"tool":"browser_screenshot","input":[1]})",
      R"({"tool":"browser_screenshot","input":null})",
      R"({"tool":"browser_click","input":{"selector":"a","frame":1}})",
      R"({"tool":"browser_click","input":{"selector":null}})",
      R"({"tool":"browser_click","input":{}})",
      R"({"tool":"browser_click","input":{"selector":"a","selector":"a"}})",
      R"({"tool":"browser_type","input":["#q","hi","yes"]})",
      R"({"tool":"browser_type","input":{"selector":"#q","text":"hi","submit":null}})",
      R"({"tool":"browser_type","input":["#q","hi",false,1]})",
      R"({"tool":"browser_scroll","input":{"direction":"left"}})",
      R"({"tool":"browser_scroll","input":{"direction":"Down"}})",
      R"({"tool":"browser_scroll","input":{"direction":2}})",
      R"({"tool":"browser_scroll","input":{"direction":"down","pixels":4294967296}})",
      R"({"tool":"browser_scroll","input":{"direction":"down","pixels":-1}})",
      R"({"tool":"browser_scroll","input":{"direction":"down","pixels":600.0}})",
      R"({"tool":"browser_scroll","input":{"direction":"down","pixels":"600"}})",
      R"({"tool":"browser_scroll","input":{"direction":"down","pixels":null}})",
      R"({"tool":"browser_read_dom","input":{"max_bytes":null}})",
      R"({"tool":"browser_navigate","input":{"url":5}})",
      R"("browser_screenshot")",
      R"(null)",
  };
  for (const char* text : cases) EXPECT_EQ(read(text), std::nullopt) << text;
}

TEST(BrowserResult, WritesPresentFieldsInOrder) {
  BrowserResult scrolled;
  scrolled.url = "https://a.example/";
  scrolled.title = "A \"quoted\" title";
  scrolled.scroll_y = 600;
  // A whole number in a double field keeps its fraction, so 600 is written as 600.0.
  EXPECT_EQ(base::write_json(scrolled), R"({"url":"https://a.example/","title":"A \"quoted\" title","scroll_y":600.0})");

  // JSON has no form for NaN or infinity. The field is still present, so it is written as null and
  // not left out.
  scrolled.scroll_y = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(base::write_json(scrolled), R"({"url":"https://a.example/","title":"A \"quoted\" title","scroll_y":null})");
  scrolled.scroll_y = std::numeric_limits<double>::infinity();
  EXPECT_EQ(base::write_json(scrolled), R"({"url":"https://a.example/","title":"A \"quoted\" title","scroll_y":null})");

  // truncated is false here and must still appear: a field is left out for being absent, not for
  // being false.
  const BrowserResult full{.url = "u", .title = "t", .text = "x", .truncated = false, .image_jpeg = "/9j/",
                           .scroll_y = 12.5, .found = true};
  EXPECT_EQ(base::write_json(full),
            R"({"url":"u","title":"t","text":"x","truncated":false,"image_jpeg":"/9j/","scroll_y":12.5,"found":true})");
}

}  // namespace
}  // namespace quorvel::cdp
