/*
 * Pins the launch encoding, the parsing of both description forms, and the path, name and folder
 * rules by exact values. Many tests walk a table of cases in one loop and stream the input on
 * failure, so a broken case names itself. Non-ASCII text in the cases is spelled as hex escapes,
 * which keeps it independent of the source file's encoding. The encoding tests share two helpers,
 * one building a small valid launch and one undoing base64url; each test works on its own data.
 */
#include "launch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/build_settings.hpp"

namespace quorvel::providers {
namespace {

using base::ErrorKind;
using Parts = std::vector<std::string>;

// On bad base64url the fallback text equals no expected JSON, so the comparison fails with a
// readable message instead of reading an empty optional.
std::string decoded(std::string_view text) {
  const std::optional<base::Bytes> bytes = base::base64url_decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64url)";
}

// Raw, console and network keep their defaults, yet the writer still lists them, so this launch
// yields 96 bytes of JSON.
ContainerLaunch minimal_launch() {
  return ContainerLaunch{.container = "c", .grants = {}, .program = "/p", .args = {}};
}

TEST(EncodeContainerLaunch, WritesCompactJsonInDeclaredOrder) {
  // Encoded independently of our base64 writer.
  EXPECT_EQ(
      encode_container_launch(minimal_launch()),
      "eyJjb250YWluZXIiOiJjIiwiZ3JhbnRzIjpbXSwicHJvZ3JhbSI6Ii9wIiwiYXJncyI6W10sInJhdyI6bnVsbCwiY29uc29sZSI6Zm"
      "Fsc2UsIm5ldHdvcmsiOnRydWV9");

  // Each optional field differs from its default, and the arguments hold a quote, a backslash, a
  // line feed, a control byte and an empty text, so both escaping and round trip are tested.
  const ContainerLaunch full{
      .container = "n",
      .grants = {{"/a", true}, {"/b \xC3\xA4", false}},
      .program = "/bin/sh",
      .args = {"-c", "say \"hi\"\\\n\x1F", ""},
      .raw = "r",
      .console = true,
      .network = false,
  };
  const auto encoded = encode_container_launch(full);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->find('='), std::string::npos);
  EXPECT_EQ(
      decoded(*encoded),
      "{\"container\":\"n\",\"grants\":[{\"path\":\"/a\",\"write\":true},{\"path\":\"/b \xC3\xA4\","
      "\"write\":false}],\"program\":\"/bin/sh\",\"args\":[\"-c\",\"say \\\"hi\\\"\\\\\\n\\u001f\",\"\"],"
      "\"raw\":\"r\",\"console\":true,\"network\":false}");
  EXPECT_EQ(read_container_launch(decoded(*encoded)), full);
}

TEST(EncodeContainerLaunch, RefusesWhatDoesNotFitOrIsNotUnicode) {
  // 22,500 JSON bytes encode to exactly 30,000 characters; one more byte gives 30,002, the next
  // length base64 can have.
  ContainerLaunch launch = minimal_launch();
  // Everything but the program takes 94 bytes. The program then needs 22,406: the "/" and 22,405
  // letters, none of which JSON escapes, so each letter adds exactly one byte.
  const std::size_t overhead = decoded(*encode_container_launch(launch)).size() - launch.program.size();
  launch.program = "/" + std::string(22'500 - overhead - 1, 'p');
  const auto fits = encode_container_launch(launch);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 30'000u);

  launch.program += 'p';
  EXPECT_EQ(encode_container_launch(launch).error(),
            (base::EngineError{ErrorKind::Sandbox, "the launch is too long for a command line"}));

  // Each function spoils one string field of a fresh launch, so a field left out of the UTF-8
  // check fails by itself. The bad bytes cover a lone invalid byte, a cut-off sequence, an encoded
  // surrogate and an overlong form.
  for (auto spoil : std::initializer_list<void (*)(ContainerLaunch&)>{
           [](ContainerLaunch& l) { l.container = "\xFF"; },
           [](ContainerLaunch& l) {
             l.grants = {{"/a\xC3", true}};
           },
           [](ContainerLaunch& l) { l.program = "/\xED\xA0\x80"; },
           [](ContainerLaunch& l) {
             l.args = {"ok", "\xC0\xAF"};
           },
           [](ContainerLaunch& l) { l.raw = "\xFE"; },
       }) {
    ContainerLaunch bad = minimal_launch();
    spoil(bad);
    EXPECT_EQ(encode_container_launch(bad).error(),
              (base::EngineError{ErrorKind::Sandbox, "the launch cannot be encoded"}));
  }
}

TEST(ReadContainerLaunch, AcceptsObjectAndArrayForms) {
  // Left unset, the last three fields expect their defaults, which the cases reach by omission, by
  // a null raw and by writing them out.
  const ContainerLaunch with_defaults{
      .container = "c", .grants = {{"/g", false}}, .program = "/p", .args = {"a"}};
  ContainerLaunch all_set = with_defaults;
  all_set.raw = "r";
  all_set.console = true;
  all_set.network = false;
  struct Case {
    std::string_view json;
    ContainerLaunch expected;
  };
  // Key order is free in object form, white space may surround the value, and a grant may take
  // either form whatever the form around it.
  const Case cases[] = {
      {R"({"container":"c","grants":[{"path":"/g","write":false}],"program":"/p","args":["a"]})",
       with_defaults},
      {R"( {"args":["a"],"program":"/p","grants":[{"write":false,"path":"/g"}],"container":"c"} )"
       "\n\t\r",
       with_defaults},
      {R"({"container":"c","grants":[["/g",false]],"program":"/p","args":["a"],"raw":null})", with_defaults},
      {R"(["c",[["/g",false]],"/p",["a"]])", with_defaults},
      {R"(["c",[{"path":"/g","write":false}],"/p",["a"],null,false,true])", with_defaults},
      {R"(["c",[["/g",false]],"/p",["a"],"r",true,false])", all_set},
      {R"({"network":false,"console":true,"raw":"r","container":"c","grants":[["/g",false]],"program":"/p",)"
       R"("args":["a"]})",
       all_set},
  };
  for (const auto& c : cases) EXPECT_EQ(read_container_launch(c.json), c.expected) << c.json;
}

TEST(ReadLaunch, RefusesMalformedDescriptions) {
  // From the fourth entry on, each departs in one respect from a valid description, so a wrong
  // acceptance points to one rule.
  const std::string_view refused_launches[] = {
      "",
      "null",
      "[]",
      R"({"grants":[],"program":"/p","args":[]})",                                  // container missing
      R"({"container":"c","grants":[],"program":"/p","args":[],"extra":1})",        // unknown key
      R"({"container":"c","container":"c","grants":[],"program":"/p","args":[]})",  // repeated key
      R"({"container":"c","grants":[],"program":"/p","args":[],"console":null})",   // null is not a flag
      R"({"container":"c","grants":[],"program":"/p","args":[],"network":1})",
      R"({"container":"c","grants":[],"program":"/p","args":[],"raw":5})",
      R"({"container":"c","grants":[],"program":"/p","args":[1]})",
      R"({"container":"c","grants":{},"program":"/p","args":[]})",
      R"({"container":"c","grants":[{"path":"/g"}],"program":"/p","args":[]})",  // write missing
      R"({"container":"c","grants":[["/g"]],"program":"/p","args":[]})",
      R"({"container":"c","grants":[["/g",true,1]],"program":"/p","args":[]})",
      R"({"container":"c","grants":[{"path":"/g","write":true,"mode":1}],"program":"/p","args":[]})",
      R"(["c",[],"/p"])",                       // args missing
      R"(["c",[],"/p",[],null,false,true,1])",  // one element too many
      R"(["c",[],"/p",[]] [])",                 // a second value
      R"(["c",[],"/p",[]],)",
      "[\"c\",[],\"/p\",[\"\xFF\"]]",      // not UTF-8
      "\xEF\xBB\xBF[\"c\",[],\"/p\",[]]",  // byte order mark
  };
  for (std::string_view json : refused_launches) {
    const auto read = read_container_launch(json);
    // Must be fatal, as `error()` may be called only on a failed result. Only the kind is compared
    // below, since the message goes on with the parser's own detail.
    ASSERT_FALSE(read.has_value()) << json;
    EXPECT_EQ(read.error().kind, ErrorKind::Sandbox);
  }

  // A contained run has four fields and no network flag, so "network" is an unknown key and a
  // fifth array element is one too many.
  const std::string_view refused_runs[] = {
      R"({"container":"c","grants":[],"program":"/p","args":[]})",  // keys of the other mode
      R"({"program":"/p","args":[],"network":true})",
      R"(["/p",[],null,false,true])",
      R"({"program":"/p"})",
  };
  for (std::string_view json : refused_runs) EXPECT_FALSE(read_contained_run(json).has_value()) << json;
  EXPECT_EQ(read_contained_run(R"(["/p",["-x"]])"), (ContainedRun{.program = "/p", .args = {"-x"}}));
  EXPECT_EQ(read_contained_run(R"({"console":true,"raw":"r","args":[],"program":"/p"})"),
            (ContainedRun{.program = "/p", .args = {}, .raw = "r", .console = true}));
}

TEST(PathComponents, SplitsLikeThePlatformAndLowerCases) {
  struct Case {
    std::string path;
    Parts parts;
  };
  // A lone dot is kept only at the start of a relative path: "./a/." gives "." and "a". ".a" is a
  // name that merely starts with a dot, and lower-casing may lengthen a part, as U+0130 becomes
  // two code points.
  const Case cases[] = {
      {"", {}},
      {"/", {"/"}},
      {"//a//b/", {"/", "a", "b"}},
      {"/a/./b/.", {"/", "a", "b"}},
      {"/a/../B", {"/", "a", "..", "b"}},
      {".", {"."}},
      {"./a/.", {".", "a"}},
      {"a/./b", {"a", "b"}},
      {".a/b", {".a", "b"}},
      {"../a", {"..", "a"}},
      {"/Users/\xC3\x84\xC3\x96/\xC4\xB0",
       {"/", "users", "\xC3\xA4\xC3\xB6", "i\xCC\x87"}},  // full mapping of U+0130
      {"/x\xFFy", {"/", "x\xEF\xBF\xBDy"}},               // lossy decoding
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
}

TEST(PathRules, StartsWithComparesWholePartsIgnoringCase) {
  struct Case {
    std::string_view path, base;
    bool expected;
  };
  // Case is ignored, but parts must match whole: "/a/bc" does not lie below "/a/b", though its
  // text begins with it.
  const Case cases[] = {
      {"/a/b", "", true},
      {"", "", true},
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/", true},
      {"/Users/Ana/Docs", "/users/ana", true},
      {"/a", "/", true},
      {"/a", "/a/b", false},
      {"/a/bc", "/a/b", false},
      {"/a/../etc", "/a", true},  // ".." is not resolved
      {"a/b", "/a", false},
      {"/a//b", "/a/./b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_starts_with(c.path, c.base), c.expected) << c.path << " " << c.base;
}

TEST(PathRules, EqualityIgnoresSpellingButNotCase) {
  struct Case {
    std::string_view a, b;
    bool expected;
  };
  // The last pair would be equal after lossy decoding, where both bytes become U+FFFD; comparing
  // raw parts keeps them apart.
  const Case cases[] = {
      {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true},    {"", "", true},
      {"/A", "/a", false},      {"a", "/a", false},          {"./a", "a", false},
      {"/a/../b", "/b", false}, {"/a\xFF", "/a\xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(PathRules, OrderGoesPartByPart) {
  // Spellings of the same parts must come out as not less in either direction, or they would not
  // count as equivalent when sorting by this order.
  const struct {
    std::string_view a, b;
    bool less;
  } cases[] = {
      {"/a/b", "/a b", true},  // "a" before "a b", though " " sorts before "/"
      {"/a", "/a/b", true},
      {"/a/b", "/a", false},
      {"/a//b/", "/a/b", false},  // the same parts
      {"/a/b", "/a//b", false},
      {"/A", "/a", true},
      {"/z", "a", true},  // the root before any name
      {"../x", "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_less(c.a, c.b), c.less) << c.a << " " << c.b;
}

TEST(PathRules, FileNameIsTheLastName) {
  EXPECT_EQ(path_file_name("/usr/bin/codex"), "codex");
  EXPECT_EQ(path_file_name("/usr/bin/"), "bin");
  EXPECT_EQ(path_file_name("codex"), "codex");
  EXPECT_EQ(path_file_name("/"), "");
  EXPECT_EQ(path_file_name("/usr/.."), "");
  EXPECT_EQ(path_file_name(""), "");
}

TEST(PathRules, AbsolutePlainPath) {
  EXPECT_TRUE(is_absolute_plain_path("/a/b"));
  EXPECT_TRUE(is_absolute_plain_path("/"));
  EXPECT_TRUE(is_absolute_plain_path("/a/./b"));  // interior "." parts are not parts at all
  EXPECT_FALSE(is_absolute_plain_path("/a/../b"));
  EXPECT_FALSE(is_absolute_plain_path("/.."));
  EXPECT_FALSE(is_absolute_plain_path("a/b"));
  EXPECT_FALSE(is_absolute_plain_path("./a"));
  EXPECT_FALSE(is_absolute_plain_path(""));
}

TEST(EnvNames, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(os_text_eq_ignore_case("Path", "PATH"));
  EXPECT_TRUE(os_text_eq_ignore_case("", ""));
  EXPECT_FALSE(os_text_eq_ignore_case("PATH", "PATHS"));
  // The two letters differ in their second byte, 0xA9 against 0x89, which ASCII folding leaves
  // alone.
  EXPECT_FALSE(os_text_eq_ignore_case("\xC3\xA9", "\xC3\x89"));  // é and É
  EXPECT_TRUE(os_text_eq_ignore_case("\xFF", "\xFF"));
  // The literal is split because a hex escape takes all hex digits after it, and "A" is one.
  EXPECT_FALSE(
      os_text_eq_ignore_case("\xFF"
                             "A",
                             "\xFF"
                             "a"));  // not UTF-8: bytes only
}

TEST(EnvNames, ReservedOrSecret) {
  // Mixed spellings go through all three rules: exact names, prefixes and endings. "aws_" and
  // "_TOKEN" show that nothing more than the prefix or ending is needed.
  const std::string_view reserved[] = {
      "GITHUB_TOKEN",
      "github_token",
      "Gemini_Home",
      "BROWSER",
      "google_application_credentials",
      "AWS_REGION",
      "aws_",
      "OpenAI_Base_Url",
      "QUORVEL_DESKTOP_DEV",
      "anthropic_model",
      "MY_API_KEY",
      "db_Password",
      "_TOKEN",
      "X_SECRET",
      "X_SECRET_KEY",
  };
  // Near misses: a prefix in mid-name, an ending without its underscore or followed by more text,
  // and a prefix pushed off the start by another byte.
  const std::string_view allowed[] = {
      "HOME",
      "PATH",
      "CODEX_HOME",
      "CLAUDE_CONFIG_DIR",
      "X_AWS_Y",
      "TOKEN",
      "MY_TOKEN_X",
      "ANTHROPIC",
      "",
      "\xFF"
      "AWS_",
  };
  for (std::string_view name : reserved) EXPECT_TRUE(is_reserved_or_secret_env_name(name)) << name;
  for (std::string_view name : allowed) EXPECT_FALSE(is_reserved_or_secret_env_name(name)) << name;
}

TEST(ContainerName, HashesLowerCasedPathsInOrder) {
  const std::string prefix = std::string(base::build::kAppIdentifier) + ".sandbox.";
  EXPECT_EQ(container_name({}), prefix + "e3b0c44298fc1c149afbf4c8996fb924");
  // SHA-256 of "/users/ana\n/tmp/ß", computed independently.
  const Parts paths = {"/Users/ANA", "/tmp/\xC3\x9F"};
  EXPECT_EQ(container_name(paths), prefix + "1d222a9aa7b40373e88550f575e6913d");
  EXPECT_EQ(container_name(Parts{"/users/ana", "/TMP/\xC3\x9F"}), container_name(paths));
  // Order is part of the identity: callers that list the same folders in another order get another
  // container.
  EXPECT_NE(container_name(Parts{"/tmp/\xC3\x9F", "/users/ana"}), container_name(paths));
  EXPECT_EQ(container_name(Parts{"/\xC3\x84"}), container_name(Parts{"/\xC3\xA4"}));  // Ä and ä
}

TEST(LaunchText, RefusesWhatIsNotUnicode) {
  EXPECT_EQ(launch_text("/tmp/\xC3\xA4 b"), "/tmp/\xC3\xA4 b");
  const auto bad = launch_text("/tmp/\xC3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (base::EngineError{ErrorKind::Sandbox, "a launch path or argument is not Unicode"}));

  EXPECT_EQ(launch_args(Parts{"-a", "b"}), (Parts{"-a", "b"}));
  // The bad argument sits between good ones, so one failure must spoil the whole list.
  EXPECT_FALSE(launch_args(Parts{"-a", "\xED\xA0\x80", "c"}).has_value());  // an encoded surrogate
}

TEST(ConfineProviderFolder, RefusesFoldersThatCannotBeConfined) {
  const Parts denied = {"/home/u/.ssh", "/home/u/Library/Mail"};
  // Covers home and folders above it, a folder holding a denied root ("/home/u/Library"), one
  // inside a root in other letter case, and paths that are relative, empty or contain "..".
  const std::string_view refused[] = {
      "/home/u",
      "/home/u/",
      "/HOME/U",
      "/home",
      "/",
      "//",
      "/home/u/Library",
      "/home/u/library/mail/x",
      "/home/u/.ssh",
      "rel/dir",
      "",
      "/home/u/a/../.ssh",
      "/opt/..",
  };
  for (std::string_view folder : refused) {
    const auto grant = confine_provider_folder("/home/u", denied, folder, true);
    ASSERT_FALSE(grant.has_value()) << folder;
    EXPECT_EQ(grant.error(), (base::EngineError{ErrorKind::Sandbox,
                                                "a folder the provider needs cannot be confined safely"}));
  }

  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/home/u/work", true), (Grant{"/home/u/work", true}));
  // Allowed because parts are compared whole: "Mailbox" is not "Mail", though the text of a denied
  // root begins this path.
  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/home/u/Library/Mailbox", false),
            (Grant{"/home/u/Library/Mailbox", false}));
  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/opt/tool/bin", false),
            (Grant{"/opt/tool/bin", false}));
  // This folder passes the confinement test, as the bad byte is compared as U+FFFD; the message
  // proves that the later Unicode check refuses it.
  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/home/u/\xFF", true).error().message,
            "a launch path or argument is not Unicode");
}

}  // namespace
}  // namespace quorvel::providers
