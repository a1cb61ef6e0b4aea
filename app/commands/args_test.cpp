/*
 * Tests the argument readers on their own, without a shell: each JSON text is parsed, handed to
 * the reader for one type, and the value or the reason is compared. The cases cover the accepted
 * forms, their limits and the near misses beside them. The last two tests keep the parsed tree and
 * look at it afterwards, because there the point is what reading or wiping leaves behind.
 */
#include "app/commands/args.hpp"

#include <gtest/gtest.h>

namespace quorvel::app::commands {
namespace {

// Reads `json` as an argument of type T: the value, or the failure's reason.
template <class T>
std::expected<T, std::string> read_arg(std::string_view json) {
  auto node = base::parse_json(json);
  // A typing slip in a test's JSON is reported here. Without this check the failure returned below
  // would look like the refusal that many cases expect.
  EXPECT_TRUE(node) << json;
  if (!node) return std::unexpected(std::string("unparsable"));
  // The context is empty, which suits readers that ignore it. A Channel cannot be read this way,
  // as its reader needs the request.
  return ArgReader<T>::read(*node, ArgContext{});
}

TEST(PageArgs, NumbersTextsAndFlagsTakeOnlyTheirOwnForm) {
  // The largest values of both widths; one more is refused in each case below.
  EXPECT_EQ(read_arg<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(read_arg<std::uint32_t>("4294967295"), 4294967295u);
  // Besides the values out of range, "1.0" and "1e2" are refused although they are whole numbers:
  // the written form has to be that of an integer. Nothing is converted from a text, a flag or
  // null.
  for (const char* bad : {"65536", "-1", "1.0", "1e2", "\"1\"", "null", "true"}) {
    EXPECT_FALSE(read_arg<std::uint16_t>(bad)) << bad;
  }
  EXPECT_FALSE(read_arg<std::uint32_t>("4294967296"));
  EXPECT_EQ(read_arg<bool>("false"), false);
  EXPECT_FALSE(read_arg<bool>("0"));
  EXPECT_EQ(read_arg<std::string>("\"a\""), "a");
  EXPECT_FALSE(read_arg<std::string>("null"));
  EXPECT_FALSE(read_arg<std::string>("1"));
  // Calling `value` also requires that the read succeeded, so a null that was refused would not
  // pass for an absent text.
  EXPECT_EQ(read_arg<std::optional<std::string>>("null").value(), std::nullopt);
  EXPECT_EQ(read_arg<std::optional<std::string>>("\"\"").value(), "");
  EXPECT_FALSE(read_arg<std::optional<std::string>>("[]"));
}

TEST(PageArgs, UnitEnumerationsAsTextOrSingleKeyObject) {
  using workspace::GrantMode;
  using workspace::SearchMode;
  EXPECT_EQ(read_arg<SearchMode>(R"("files")"), SearchMode::Files);
  EXPECT_EQ(read_arg<SearchMode>(R"({"text":null})"), SearchMode::Text);
  EXPECT_EQ(read_arg<GrantMode>(R"("read_only")"), GrantMode::ReadOnly);
  EXPECT_EQ(read_arg<GrantMode>(R"({"ask":null})"), GrantMode::Ask);
  // In turn: the wrong case, a position instead of a name, a value that is not null, two keys, and
  // an array.
  for (const char* bad : {R"("Files")", R"(0)", R"({"text":1})", R"({"text":null,"files":null})", R"([])"}) {
    EXPECT_FALSE(read_arg<SearchMode>(bad)) << bad;
  }
  EXPECT_FALSE(read_arg<GrantMode>(R"("write")"));
  EXPECT_FALSE(read_arg<GrantMode>(R"(1)"));
  // The control word is a text only, and an unknown one names the three it may be.
  EXPECT_EQ(read_arg<LocalBrowserControl>(R"("take_over")"), LocalBrowserControl::TakeOver);
  EXPECT_EQ(read_arg<LocalBrowserControl>(R"("hand_back")"), LocalBrowserControl::HandBack);
  // The same shape is accepted for SearchMode and GrantMode above; this reader turns the object
  // form off.
  EXPECT_FALSE(read_arg<LocalBrowserControl>(R"({"stop":null})"));
  EXPECT_EQ(read_arg<LocalBrowserControl>(R"("pause")").error(),
            R"(unknown variant "pause", expected one of "stop", "take_over", "hand_back")");
}

TEST(PageArgs, BoundsAsObjectOrArrayOfFiveNumbers) {
  const Bounds expected{1, 2.5, 300, 400, 2};
  EXPECT_EQ(read_arg<Bounds>(R"({"x":1,"y":2.5,"width":300,"height":400,"scale":2})"), expected);
  // Members are matched by name, so their order is free. In the array form the position decides:
  // x, y, width, height, scale.
  EXPECT_EQ(read_arg<Bounds>(R"({"scale":2,"height":400,"width":300,"y":2.5,"x":1})"), expected);
  EXPECT_EQ(read_arg<Bounds>(R"([1,2.5,300,400,2])"), expected);
  // In turn: a missing field, an extra one, a repeated one even with an equal value, an array too
  // short, one too long, a number sent as text, and a text in place of the whole.
  for (const char* bad : {R"({"x":1,"y":2,"width":3,"height":4})", R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"z":0})",
                          R"({"x":1,"x":1,"y":2,"width":3,"height":4,"scale":1})", R"([1,2,3,4])", R"([1,2,3,4,5,6])",
                          R"({"x":"1","y":2,"width":3,"height":4,"scale":1})", R"("1,2,3,4,5")"}) {
    EXPECT_FALSE(read_arg<Bounds>(bad)) << bad;
  }
}

TEST(PageArgs, BrowserControlByActionWithExactlyItsOwnFields) {
  using Action = BrowserControl::Action;
  const struct {
    const char* json;
    Action action;
  } good[] = {
      {R"({"action":"back"})", Action::Back},       {R"({"action":"forward"})", Action::Forward},
      {R"({"action":"reload"})", Action::Reload},   {R"({"action":"show"})", Action::Show},
      {R"({"action":"hide"})", Action::Hide},       {R"({"action":"external"})", Action::External},
      {R"({"action":"close"})", Action::Close},
  };
  for (const auto& c : good) EXPECT_EQ(read_arg<BrowserControl>(c.json)->action, c.action) << c.json;
  // The `url` comes before the action that permits it, which works because the reader finds the
  // action first.
  const auto navigate = read_arg<BrowserControl>(R"({"url":"https://a.test/","action":"navigate"})");
  ASSERT_TRUE(navigate);
  EXPECT_EQ(navigate->action, Action::Navigate);
  EXPECT_EQ(navigate->url, "https://a.test/");
  // The nested rectangle may use the array form too. A scale of 5 is merely carried along, as the
  // range is checked when the bounds are scaled, not here.
  const auto bounds = read_arg<BrowserControl>(R"({"action":"bounds","bounds":[1,2,3,4,5]})");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->bounds, (Bounds{1, 2, 3, 4, 5}));
  // Covers a field that belongs to another action, a missing or wrongly typed own field, an
  // unknown key even with a null value, an action that is no text or is absent, a value that is no
  // object, and both kinds of duplicate.
  for (const char* bad : {R"({"action":"back","url":"https://a.test/"})", R"({"action":"navigate"})",
                          R"({"action":"navigate","url":1})", R"({"action":"bounds","bounds":[1,2,3,4]})",
                          R"({"action":"reload","extra":null})", R"({"action":1})", R"({})", R"("back")",
                          R"({"action":"back","action":"back"})", R"({"action":"navigate","url":"a","url":"b"})"}) {
    EXPECT_FALSE(read_arg<BrowserControl>(bad)) << bad;
  }
  // The names appear in the order of the reader's own list, which is also that of the enumerators,
  // so reordering it changes this text.
  EXPECT_EQ(read_arg<BrowserControl>(R"({"action":"zoom"})").error(),
            R"(unknown variant "zoom", expected one of "navigate", "back", "forward", "reload", "bounds", )"
            R"("show", "hide", "external", "close")");
}

TEST(PageArgs, SecretTextsLeaveNothingInTheTree) {
  auto node = base::parse_json(R"("sk-0123456789abcdef")");
  ASSERT_TRUE(node);
  // Calls the reader directly instead of through read_arg, which would drop the tree before it
  // could be looked at.
  auto secret = ArgReader<SecretText>::read(*node, ArgContext{});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->value.text(), "sk-0123456789abcdef");
  // The secret keeps its text while the node it came from is now empty.
  EXPECT_EQ(*node->get<std::string>(), "");
  EXPECT_FALSE(read_arg<SecretText>("null"));
  // Null is a successful read that holds no secret, where plain SecretText refuses it.
  EXPECT_FALSE(read_arg<OptionalSecretText>("null")->value.has_value());
  EXPECT_EQ(read_arg<OptionalSecretText>(R"("http://u:p@proxy.test:3128")")->value->text(),
            "http://u:p@proxy.test:3128");
}

// What the frame does with the parsed arguments when it is done with them, also when an earlier
// argument failed and a secret after it was never read.
TEST(PageArgs, WipingATreeLeavesNoTextInIt) {
  auto node = base::parse_json(R"({"providerId":1,"key":"sk-0123456789abcdef","more":[{"k":"v"},"w",2]})");
  ASSERT_TRUE(node);
  wipe_texts(*node);
  // Names are wiped like values, so the three members now share an empty name. The numbers 1 and 2
  // and the shape of the tree remain.
  EXPECT_EQ(base::write_json(*node), R"({"":1,"":"","":[{"":""},"",2]})");
}

}  // namespace
}  // namespace quorvel::app::commands
