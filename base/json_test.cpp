/*
 * Pins down the JSON reader, the record codecs and the writer by feeding them literal texts and
 * values and comparing exact results. Reading goes from text through `parse_json` to a tree and
 * from there through the codecs into a struct, so early tests look at the tree alone and later
 * ones at records, where an error also carries a path built from the inside out. Writing is
 * checked against exact bytes and, for many values, by reading the result back. The last tests do
 * the same for generic nlohmann values and mix them with records. The tests share constants and
 * record types but no mutable state, so their order does not matter.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "base/text.hpp"

namespace quorvel::base {
namespace {

// The launch descriptions make a good fixture: nested records, arrays of them, optional text,
// defaults that are not the type's zero value.
struct Grant {
  std::string path;
  // The default does not make the key optional: the field is declared with `field`, so
  // `{"path":"/a"}` is refused for lack of "write".
  bool write = false;

  static constexpr auto json_record() {
    // The `base::` is needed because inside the struct the bare name finds this static member and
    // hides the namespace function.
    return base::json_record(field("path", &Grant::path), field("write", &Grant::write));
  }
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Launch {
  std::string container;
  std::vector<Grant> grants;
  std::string program;
  std::vector<std::string> args;
  // Null and an absent key both end as an empty optional here. `console` and `network` are plain
  // bools, so they may be absent but not null.
  std::optional<std::string> raw;
  bool console = false;
  // Defaults to true, unlike a zeroed bool, so a reader that reset absent fields would be noticed.
  bool network = true;

  static constexpr auto json_record() {
    // This order fixes both the written key order and the positions in the array form. The
    // optional fields come last, so an array of four elements is complete and leaves `raw`,
    // `console` and `network` at their defaults.
    return base::json_record(field("container", &Launch::container), field("grants", &Launch::grants),
                             field("program", &Launch::program), field("args", &Launch::args),
                             optional_field("raw", &Launch::raw), optional_field("console", &Launch::console),
                             optional_field("network", &Launch::network));
  }
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Has four of Launch's fields but no `container`, `grants` or `network`. As unknown keys are not
// skipped, a Launch text is refused at its first key.
struct ContainedRun {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> raw;
  bool console = false;

  static constexpr auto json_record() {
    return base::json_record(field("program", &ContainedRun::program), field("args", &ContainedRun::args),
                             optional_field("raw", &ContainedRun::raw),
                             optional_field("console", &ContainedRun::console));
  }
};

// Every field is optional, so a test text can name just the one it probes. The types give an
// unsigned 32-bit range, a signed 64-bit range and a field that takes any number.
struct Limits {
  std::uint32_t pixels = 0;
  std::int64_t offset = 0;
  double scale = 1.0;

  static constexpr auto json_record() {
    return base::json_record(optional_field("pixels", &Limits::pixels),
                             optional_field("offset", &Limits::offset),
                             optional_field("scale", &Limits::scale));
  }
};

struct Answer {
  std::string code;
  static constexpr auto json_record() {
    // Skipping covers keys that are not fields; a repeated "code" is still an error.
    return base::json_record(field("code", &Answer::code)).skipping_unknown_keys();
  }
};

// Shows two ways to write an empty optional: `text` drops its key, while `scroll_y` keeps it and
// writes null.
struct Shown {
  std::string url;
  std::optional<std::string> text;
  std::optional<double> scroll_y;
  std::map<std::string, std::string> tags;

  static constexpr auto json_record() {
    return base::json_record(
        field("url", &Shown::url), optional_field("text", &Shown::text).omitted_when_absent(),
        optional_field("scroll_y", &Shown::scroll_y), optional_field("tags", &Shown::tags));
  }
};

// The alternative a test expects; a wrong one fails the test by throwing.
template <class T>
const T& as(const JsonNode& node) {
  return std::get<T>(node.value);
}

enum class Role : std::uint8_t { System, User, Assistant };

}  // namespace

// An explicit specialisation must stand in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and opened again after it. It also has to come before the
// first use of Role's codec, whose constraint looks for `values`.
template <>
struct JsonEnumTexts<Role> {
  // The order of the pairs is also the order in which the reader's error message lists the
  // accepted texts.
  static constexpr std::pair<Role, std::string_view> values[] = {
      {Role::System, "system"}, {Role::User, "user"}, {Role::Assistant, "assistant"}};
};

namespace {

// Compact and in declared key order, with the null written out, so the same text serves as input
// for the reader and as the exact output expected of the writer.
constexpr std::string_view kLaunchText =
    R"({"container":"app.sandbox.0f","grants":[{"path":"/home/a","write":true}],"program":"/bin/sh",)"
    R"("args":["-c","echo \"hi\""],"raw":null,"console":false,"network":true})";

TEST(JsonReader, AcceptsExactlyOneValueWithWhiteSpaceAround) {
  for (const char* good :
       {"1", " \t\r\n{} \n", "[]", R"("a\u00e9\ud83d\ude00")", "-1.5e-3", "null", "[[[]]]"}) {
    EXPECT_TRUE(parse_json(good)) << good;
  }
  for (const char* bad : {
           "",
           " ",
           "1 2",
           "{} x",
           "[1,]",
           "{\"a\":1,}",
           "// c\n1",
           "/* c */ 1",
           "NaN",
           "01",
           "'a'",
           "\xEF\xBB\xBF{}",    // byte order mark
           "\"a\xFF\"",         // invalid UTF-8 in a string
           "\"\xED\xA0\x80\"",  // an encoded surrogate
           "\"a\nb\"",          // raw control character
           R"("\ud83d")",       // lone high surrogate escape
           R"("\ude00x")",      // lone low surrogate escape
           "\x0C 1",            // form feed is not JSON white space
           "\xC2\xA0 1",        // nor is a no-break space
       }) {
    const auto parsed = parse_json(bad);
    EXPECT_FALSE(parsed) << bad;
  }
  // The explicit length 2 keeps the NUL in the text. Passed as a C string it would end after the
  // "1" and be accepted.
  EXPECT_FALSE(parse_json(std::string_view("1\0", 2)));
}

TEST(JsonReader, SyntaxErrorsSayWhere) {
  const auto parsed = parse_json("[1, tru]");
  ASSERT_FALSE(parsed);
  // Offsets count from zero: "[" is byte 0, "t" byte 4 and "]" byte 7.
  EXPECT_EQ(parsed.error().where, "byte 7");  // the "]" that ends the bad literal
  EXPECT_FALSE(parsed.error().message.empty());
  EXPECT_EQ(parsed.error().message.find("json.exception"), std::string::npos);
}

TEST(JsonReader, LoneSurrogateEscapesCanBecomeReplacementCharacters) {
  const JsonReadOptions lenient{.lone_surrogates_to_replacement = true};
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d")", fffd},
      {R"("a\uDE00b")", "a" + fffd + "b"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then plain letters
      {R"("\"\ud83d")", "\"" + fffd},
  };
  for (const auto& [text, expected] : cases) {
    const auto node = parse_json(text, lenient);
    ASSERT_TRUE(node) << text << ": " << display(node.error());
    // Checked first because `as` throws when the node holds another kind.
    ASSERT_TRUE(node->get<std::string>()) << text;
    EXPECT_EQ(as<std::string>(*node), expected) << text;
  }
  // Keys too; and text outside strings is never touched.
  const auto object = parse_json(R"({"k\udc00":1})", lenient);
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->find("k" + fffd));
  EXPECT_FALSE(parse_json(R"(\ud83d)", lenient));
}

TEST(JsonReader, NestingLimit) {
  // Builds `depth` arrays inside each other; nested(2) is "[[]]", with the outermost at level 1.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)));
  const auto deep = parse_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("127"), std::string::npos);
  // This text is never closed, so it is an error at any limit; the reader has to return that error
  // despite 100000 open arrays.
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
  // Numbers add no level: the outer object is level 1, the inner one level 2, and the 1 inside
  // still fits. In the next line the empty array would be level 3.
  EXPECT_TRUE(parse_json("{\"a\":{\"b\":1}}", {.max_depth = 2}));
  EXPECT_FALSE(parse_json("{\"a\":{\"b\":[]}}", {.max_depth = 2}));
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // The second number is 2^64 - 1, the largest that stays an integer; the fourth is 2^64 and
  // becomes a double. Negative integers are held signed, so the third is the lowest one that fits.
  const auto node =
      parse_json("[0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.0, 1e2]");
  ASSERT_TRUE(node);
  const auto& a = as<JsonNode::Array>(*node);
  EXPECT_EQ(as<std::uint64_t>(a[0]), 0U);
  EXPECT_EQ(as<std::uint64_t>(a[1]), UINT64_MAX);
  EXPECT_EQ(as<std::int64_t>(a[2]), INT64_MIN);
  EXPECT_DOUBLE_EQ(as<double>(a[3]), 18446744073709551616.0);  // beyond 64 bits: a number
  ASSERT_TRUE(a[4].get<double>());                             // "-0" is a number, not an integer
  // Comparing with 0.0 would not do, as -0.0 equals it; the sign bit shows that the minus
  // survived.
  EXPECT_TRUE(std::signbit(as<double>(a[4])));
  EXPECT_TRUE(a[5].get<double>());
  EXPECT_TRUE(a[6].get<double>());
  // Beyond the largest double, about 1.8e308: an error, not infinity.
  EXPECT_FALSE(parse_json("1e400"));
}

TEST(JsonReader, TreeKeepsEveryMemberInOrder) {
  const auto node = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(node);
  const auto& members = as<JsonNode::Object>(*node);
  ASSERT_EQ(members.size(), 3U);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  // `find` takes the last "b", which is 3, though the tree still holds the earlier 1 and writes
  // both back.
  EXPECT_EQ(as<std::uint64_t>(*node->find("b")), 3U);
  EXPECT_EQ(write_json(*node), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  const Launch expected{
      "app.sandbox.0f", {{"/home/a", true}}, "/bin/sh", {"-c", "echo \"hi\""}, std::nullopt, false, true};
  EXPECT_EQ(read_json<Launch>(kLaunchText), expected);

  // Any key order, optional keys absent (their defaults: none, false, true).
  const auto reordered = read_json<Launch>(
      R"( {"args":["-c","echo \"hi\""],"program":"/bin/sh","grants":[["/home/a",true]],"container":"app.sandbox.0f"} )");
  ASSERT_TRUE(reordered) << display(reordered.error());
  EXPECT_EQ(*reordered, expected);

  // Four elements cover just the required fields; the three trailing ones keep their defaults.
  const auto array = read_json<Launch>(
      R"(["app.sandbox.0f",[{"write":true,"path":"/home/a"}],"/bin/sh",["-c","echo \"hi\""]])");
  ASSERT_TRUE(array) << display(array.error());
  EXPECT_EQ(*array, expected);

  // All seven positions are filled, and the three optional ones differ from their defaults, which
  // proves that they were read.
  const auto full = read_json<Launch>(R"(["c",[],"p",[],"r",true,false])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->raw, "r");
  EXPECT_TRUE(full->console);
  EXPECT_FALSE(full->network);
}

TEST(JsonRecord, RefusesWrongShapesAndSaysWhere) {
  struct Case {
    const char* text;
    const char* where;
  };
  // Paths grow from the inside out: a bad bool has no place at first, then gains ".write", "[0]"
  // and ".grants", and finally "$" in front. A missing key is reported under its own name and a
  // missing element under its index, so three elements give "$[3]". Eight elements for seven
  // fields are refused before any is read, which leaves the bare "$".
  for (const auto& [text, where] : std::vector<Case>{
           {R"({"container":"c","grants":[],"program":"p","args":[],"extra":1})", "$.extra"},
           {R"({"container":"c","grants":[],"program":"p","args":[],"container":"d"})", "$.container"},
           {R"({"container":"c","grants":[],"program":"p"})", "$.args"},
           {R"({"container":"c","grants":[],"program":"p","args":[1]})", "$.args[0]"},
           {R"({"container":"c","grants":[{"path":"/a","write":"yes"}],"program":"p","args":[]})",
            "$.grants[0].write"},
           {R"({"container":"c","grants":[{"path":"/a"}],"program":"p","args":[]})", "$.grants[0].write"},
           {R"({"container":"c","grants":[["/a",true,1]],"program":"p","args":[]})", "$.grants[0]"},
           {R"({"container":"c","grants":[],"program":"p","args":[],"console":null})", "$.console"},
           {R"({"container":null,"grants":[],"program":"p","args":[]})", "$.container"},
           {R"(["c",[],"p"])", "$[3]"},
           {R"(["c",[],"p",[],null,false,true,1])", "$"},
           {R"("c")", "$"},
           {R"({"container":"c","grants":{},"program":"p","args":[]})", "$.grants"},
       }) {
    const auto launch = read_json<Launch>(text);
    ASSERT_FALSE(launch) << text;
    EXPECT_EQ(launch.error().where, where) << text << ": " << display(launch.error());
  }
  // Keys are compared after unescaping.
  EXPECT_FALSE(
      read_json<Launch>(R"({"container":"c","grants":[],"program":"p","args":[],"\u0063ontainer":"d"})"));
  EXPECT_TRUE(read_json<Grant>(R"({"p\u0061th":"/a","write":false})"));
  // A description of the other kind is refused.
  EXPECT_FALSE(read_json<ContainedRun>(kLaunchText));
  EXPECT_TRUE(read_json<ContainedRun>(R"({"program":"p","args":[],"raw":"x","console":true})"));
}

TEST(JsonRecord, IntegersAreRangeChecked) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The limits are tested on both sides: 4294967295 fits 32 bits and 4294967296 does not.
  // 9223372036854775808 is an integer in the tree, as it fits unsigned 64 bits, but is out of
  // range for `offset`. 600.0, 1e2 and -0 arrive as doubles, so an integer field refuses them
  // whatever their value, while `scale` takes -0 and 3 alike.
  for (const auto& [text, ok] : std::vector<Case>{
           {R"({"pixels":0})", true},
           {R"({"pixels":4294967295})", true},
           {R"({"pixels":4294967296})", false},
           {R"({"pixels":-1})", false},
           {R"({"pixels":600.0})", false},
           {R"({"pixels":-0})", false},
           {R"({"pixels":1e2})", false},
           {R"({"pixels":"100"})", false},
           {R"({"pixels":null})", false},
           {R"({"offset":-9223372036854775808})", true},
           {R"({"offset":9223372036854775807})", true},
           {R"({"offset":9223372036854775808})", false},
           {R"({"offset":-9223372036854775809})", false},
           {R"({"scale":-0})", true},
           {R"({"scale":3})", true},
           {R"({"scale":1e308})", true},
           {R"({"scale":"1"})", false},
       }) {
    EXPECT_EQ(read_json<Limits>(text).has_value(), ok) << text;
  }
  EXPECT_EQ(read_json<Limits>(R"([4294967295,-5,2.5])")->pixels, 4294967295U);
  EXPECT_EQ(read_json<Limits>(R"({"offset":-5})")->offset, -5);
}

TEST(JsonRecord, UnknownKeysCanBeSkippedAndMapsKeepTheLastKey) {
  // "x" may even occur twice, since repeats are tracked for declared fields only.
  EXPECT_EQ(read_json<Answer>(R"({"x":[1,{"y":2}],"code":"abc","x":null})")->code, "abc");
  EXPECT_FALSE(read_json<Answer>(R"({"code":"abc","code":"abd"})"));

  // The second "b" replaces the first, so "3" remains. A repeated key in a record would be an
  // error instead.
  const auto shown = read_json<Shown>(R"({"url":"u","tags":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(shown) << display(shown.error());
  EXPECT_EQ(shown->tags, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_FALSE(read_json<Shown>(R"({"url":"u","tags":{"a":1}})"));

  const auto list = read_json<std::vector<Grant>>(R"([["/a",false],{"path":"/b","write":true}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2U);
}

TEST(JsonRecord, EnumerationsAsTexts) {
  EXPECT_EQ(read_json<std::vector<Role>>(R"(["user","assistant","system"])"),
            (std::vector<Role>{Role::User, Role::Assistant, Role::System}));
  // Texts must match exactly: case, a trailing space and emptiness all count. Other kinds of
  // value, null included, get the same list of accepted texts in the error.
  for (const char* bad : {R"("User")", R"("user ")", R"("")", "1", "null"}) {
    const auto role = read_json<Role>(bad);
    ASSERT_FALSE(role) << bad;
    EXPECT_NE(role.error().message.find(R"(one of "system", "user", "assistant")"), std::string::npos);
  }
  // The cast is well defined because Role has a fixed underlying type. A value without a text is
  // written as null, which the reader would not take back as a Role.
  EXPECT_EQ(write_json(std::vector<Role>{Role::Assistant, static_cast<Role>(9)}), R"(["assistant",null])");
}

TEST(JsonWriter, RecordsInDeclaredOrderCompactly) {
  const Launch launch{
      "app.sandbox.0f", {{"/home/a", true}}, "/bin/sh", {"-c", "echo \"hi\""}, std::nullopt, false, true};
  EXPECT_EQ(write_json(launch), kLaunchText);
  EXPECT_EQ(
      write_json(Launch{}),
      R"({"container":"","grants":[],"program":"","args":[],"raw":null,"console":false,"network":true})");
  // `launch` has an empty `raw`, so this also shows that the null written for it reads back as
  // empty.
  EXPECT_EQ(read_json<Launch>(write_json(launch)), launch);

  // The tags are given out of order. Written order follows unsigned bytes: "B" is 0x42, "z" 0x7A,
  // and "é" starts with 0xC3, so it comes last.
  Shown shown{.url = "u",
              .text = std::nullopt,
              .scroll_y = 600.0,
              .tags = {{"z", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}}};
  EXPECT_EQ(write_json(shown), R"({"url":"u","scroll_y":600.0,"tags":{"B":"2","z":"1","é":"3"}})");
  shown.text = "t";
  // A present value that is not finite is also written as null, so in the text it looks the same
  // as an empty `scroll_y`.
  shown.scroll_y = std::nan("");
  EXPECT_EQ(write_json(shown), R"({"url":"u","text":"t","scroll_y":null,"tags":{"B":"2","z":"1","é":"3"}})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 4 keeps the leading NUL, which would otherwise end the string at once.
  // Only the quote, the backslash and bytes below 0x20 are escaped; the slash and 0x7F pass as
  // they are.
  for (const auto& [in, out] : std::vector<Case>{
           {"plain", R"("plain")"},
           {"q\"b\\s/", R"("q\"b\\s/")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
       }) {
    EXPECT_EQ(write_json(in), out);
    EXPECT_EQ(read_json<std::string>(out), in);
  }
  // Invalid UTF-8 is written repaired, the same way the lossy decoder repairs it.
  for (const std::string bad : {"a\xFF",
                                "a\xF1\x80\x80\xE1\x80\xC2"
                                "b",
                                "\xED\xA0\x80", "\xE2\x82"}) {
    // One U+FFFD stands for each maximal ill-formed subpart. In the second text F1 80 80, E1 80
    // and C2 are three cut-off sequences, giving "a", three replacements and "b".
    EXPECT_EQ(write_json(bad), "\"" + decode_utf8_lossy(bad) + "\"");
  }
  // Escapes on both sides of the repair.
  EXPECT_EQ(write_json(std::string("q\"\xC3\xA9\xFF\n")), "\"q\\\"\xC3\xA9\xEF\xBF\xBD\\n\"");
}

TEST(JsonWriter, StringEscapesAtEveryPlaceOfALongText) {
  // The writer skips eight plain bytes at a time: each escape, non-ASCII character and repair
  // must be found wherever it falls in those words.
  struct Special {
    std::string in;
    std::string out;
  };
  // Escapes, bytes that must pass unchanged (0x7F and whole UTF-8 characters) and an invalid byte
  // that grows from one byte to three.
  const Special specials[] = {
      {"\"", "\\\""},   {"\\", "\\\\"},       {"\n", "\\n"},
      {std::string(1, '\x01'), "\\u0001"}, {"\x1f", "\\u001f"},     {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& special : specials) {
    // Starts 0 to 20 cover each offset within an eight-byte word more than once. From offset 7 the
    // longer characters cross into the next word.
    for (std::size_t at = 0; at <= 20; ++at) {
      // The 19 letters behind it leave at least one full plain word to skip after the special
      // part, so resuming is tested too.
      const std::string in = std::string(at, 'a') + special.in + std::string(19, 'z');
      EXPECT_EQ(write_json(in), "\"" + std::string(at, 'a') + special.out + std::string(19, 'z') + "\"")
          << at << " " << special.out;
    }
  }
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain notation runs up to 1e15 and down to 0.000015 here, exponents from 1e16 and 1e-6; whole
  // numbers in plain notation end in ".0" so that they read back as doubles. Doubles near
  // 1234567890123456.7 lie 0.25 apart, so the value held ends in .75, and the shorter .8 reads
  // back to it.
  for (const auto& [in, out] : std::vector<Case>{
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {600.0, "600.0"},
           {0.1, "0.1"},
           {-12.375, "-12.375"},
           {123456789.0, "123456789.0"},
           {1e15, "1000000000000000.0"},
           {1234567890123456.7, "1234567890123456.8"},
           {1e16, "1e16"},
           {1.5e17, "1.5e17"},
           {1e21, "1e21"},
           {0.0001, "0.0001"},
           {1.5e-5, "0.000015"},
           {1e-6, "1e-6"},
           {2.5e-8, "2.5e-8"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e308"},
           {std::nan(""), "null"},
           {-HUGE_VAL, "null"},
       }) {
    EXPECT_EQ(write_json(in), out) << out;
    // Values that are not finite were written as null, which the double reader refuses.
    if (std::isfinite(in)) {
      EXPECT_EQ(read_json<double>(write_json(in)), in) << out;
    }
  }
  EXPECT_EQ(write_json(std::vector<std::int64_t>{INT64_MIN, 0, INT64_MAX}),
            "[-9223372036854775808,0,9223372036854775807]");
}

TEST(JsonValue, GenericValuesSortKeysByByteAndChooseWhatRepeatsDo) {
  // Sorting applies at every depth: the inner object under "B" also comes out with "c" before "d".
  // Array elements keep their order.
  const auto value = parse_json_value(R"({"b":1,"a":[true,null,"x"],"\u00e9":2,"B":{"d":1,"c":-2}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_json_value(*value), R"({"B":{"c":-2,"d":1},"a":[true,null,"x"],"b":1,"é":2})");

  EXPECT_EQ(write_json_value(*parse_json_value(R"({"a":1,"a":2})")), R"({"a":2})");
  // The repeat sits inside "x", so the path names both levels.
  const auto refused = parse_json_value(R"({"x":{"a":1,"a":2}})", {}, DuplicateKeys::Reject);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().where, "$.x.a");

  // This type keeps insertion order, so "z" stays ahead of "a". The invalid byte is written as
  // U+FFFD.
  OrderedJsonValue ordered;
  ordered["z"] = 1;
  ordered["a"] = "\xFF";
  EXPECT_EQ(write_json_value(ordered), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonValue, FindFollowsObjectKeysOnly) {
  const JsonValue value = *parse_json_value(R"({"a":{"b":{"c":3},"list":[{"c":1}]},"s":"text"})");
  ASSERT_NE(json_find(value, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*json_find(value, {"a", "b", "c"}), 3);
  // An empty path returns the address of the value passed in, not of a copy.
  EXPECT_EQ(json_find(value, {}), &value);
  EXPECT_EQ(json_find(value, {"a", "missing"}), nullptr);
  EXPECT_EQ(json_find(value, {"a", "list", "0"}), nullptr);  // arrays are not stepped into
  EXPECT_EQ(json_find(value, {"s", "x"}), nullptr);
}

TEST(JsonValue, RecordsFromGenericValuesAndGenericFieldsInRecords) {
  // Holds one generic value of each kind: `input` is written with sorted keys, while `raw` keeps
  // its members as they were parsed.
  struct Call {
    std::string tool;
    JsonValue input;
    JsonNode raw;
    static constexpr auto json_record() {
      return base::json_record(field("tool", &Call::tool), field("input", &Call::input),
                               optional_field("raw", &Call::raw));
    }
  };
  // The keys come in another order than declared; the output follows the declaration, with "path"
  // before "z" in `input` but "b" still before "a" in `raw`.
  const auto call = read_json<Call>(R"({"input":{"z":1,"path":"/a"},"tool":"read","raw":{"b":1,"a":2}})");
  ASSERT_TRUE(call) << display(call.error());
  EXPECT_EQ(call->input["path"], "/a");
  EXPECT_EQ(write_json(*call), R"({"tool":"read","input":{"path":"/a","z":1},"raw":{"b":1,"a":2}})");

  const auto grant = read_json_value<Grant>(JsonValue::parse(R"({"path":"/a","write":true})"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, (Grant{"/a", true}));
  // The number 1 is not taken for true.
  EXPECT_FALSE(read_json_value<Grant>(JsonValue::parse(R"({"path":"/a","write":1})")));
  // An int literal is stored as a signed number; the target's range decides, so 7 fits an unsigned
  // type.
  EXPECT_EQ(read_json_value<std::uint32_t>(JsonValue(7)), 7U);
}

}  // namespace
}  // namespace quorvel::base
