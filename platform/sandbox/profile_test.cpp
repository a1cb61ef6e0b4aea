#include "platform/sandbox/profile.hpp"

#include <gtest/gtest.h>

#include "platform/sandbox/test_profiles.hpp"

namespace quorvel::platform::sandbox {
namespace {

Profile parsed(std::string_view text) {
  auto profile = parse_profile(text);
  EXPECT_TRUE(profile.has_value()) << (profile ? "" : profile.error().reason) << "\n" << text;
  return profile.value_or(Profile{});
}

bool allows(const Profile& p, Op op, std::string_view path) {
  return evaluate(p, path_subject(op, path)) == Action::Allow;
}

TEST(ParseProfile, AcceptsWhatEachBuilderWrites) {
  using namespace testing;
  const Profile provider =
      parsed(provider_profile("/Users/p", "/tmp/s", {"/Users/p/.codex"}, {"/Users/p/.claude"}));
  EXPECT_EQ(provider.rules.size(), 3U);
  const Profile command =
      parsed(command_profile("/Users/p", "/Users/p/src/app", "/tmp/s", {"/Users/p", "/Users/p/src"}));
  EXPECT_EQ(command.rules.size(), 17U);
  parsed(git_profile("/usr/bin/git", "/usr/lib/git-core",
                     {"/System", "/usr/lib", "/private/var/db/dyld", "/usr"}, "/w", "/tmp/s"));
  parsed(
      "(version 1)\n(allow default)\n(deny mach-lookup\n  (global-name \"com.apple.SecurityServer\")\n"
      "  (global-name \"com.apple.securityd.xpc\"))\n(deny user-preference-write)\n"
      "(deny file-read*\n  (subpath \"/Users/p/.ssh\")\n)\n(deny file-write*\n  (require-all\n"
      "    (require-not (subpath \"/w\"))\n    (require-not (literal \"/dev/ptmx\"))\n"
      "    (require-not (regex #\"^/dev/fd/\"))))\n");
}

TEST(ParseProfile, RefusesWhatItDoesNotKnow) {
  const struct {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"", "expected \"(version 1)\" first"},
      {"(allow default)", "expected \"(version 1)\" first"},
      {"(version 2)", "only version 1"},
      {"(version 1)(allow file-frobnicate)", "unknown operation \"file-frobnicate\""},
      {"(version 1)(permit default)", "unknown rule \"permit\""},
      {"(version 1)(allow file-read* (prefix \"/a\"))", "unknown filter \"prefix\""},
      {"(version 1)(allow file-read* (regex #\"^/home/\"))", "an unknown regular expression"},
      {"(version 1)(allow file-read* (subpath \"relative\"))", "not absolute and plain"},
      {"(version 1)(allow file-read* (subpath \"/a/../b\"))", "not absolute and plain"},
      {"(version 1)(allow file-read* (subpath \"/a\\b\"))", "a backslash"},
      {"(version 1)(allow file-read* (subpath \"/a\tb\"))", "a control character"},
      {"(version 1)(allow file-read* (subpath \"/a", "without its closing quote"},
      {"(version 1)(allow network* (subpath \"/a\"))", "a path filter on an operation without"},
      {"(version 1)(allow file-read* (global-name \"x\"))", "\"global-name\" on an operation"},
      {"(version 1)(allow signal (target others))", "only \"(target same-sandbox)\""},
      {"(version 1)(allow default (subpath \"/a\"))", "\"default\" with a filter"},
      {"(version 1)(deny file-write* (require-not (subpath \"/a\") (subpath \"/b\")))", "wrong count"},
      {"(version 1)(allow)", "a rule without an operation"},
      {"(version 1)(allow file-read* (subpath \"/a\") file-write*)", "an operation after a filter"},
      {"(version 1)(allow default) ; comment", "an unexpected character"},
      {"(version 1)(allow default)\n(deny", "expected an operation"},
      {"(version 1)(allow default)\n(", "expected \"allow\" or \"deny\""},
      {"(version 1) default", "text outside a rule"},
  };
  for (const auto& c : cases) {
    auto profile = parse_profile(c.text);
    ASSERT_FALSE(profile.has_value()) << c.text;
    EXPECT_NE(profile.error().reason.find(c.reason), std::string::npos)
        << c.text << " -> " << profile.error().reason;
  }
}

TEST(EvaluateProfile, LastMatchingRuleWinsAndDefaultIsTheFallback) {
  const Profile p = parsed(
      "(version 1)\n(allow default)\n(deny file-read* (subpath \"/home/p\"))\n"
      "(allow file-read* (subpath \"/home/p/work\") (literal \"/home/p/.profile\"))\n"
      "(deny file-write* (require-all (require-not (subpath \"/tmp/s\")) "
      "(require-not (literal \"/dev/null\"))))\n"
      "(deny file-write* (regex #\"/\\.[Gg][Ii][Tt](/|$)\"))\n");
  EXPECT_TRUE(allows(p, Op::ReadData, "/etc/passwd"));
  EXPECT_FALSE(allows(p, Op::ReadData, "/home/p/.ssh/id"));
  EXPECT_FALSE(allows(p, Op::ReadData, "/home/p"));
  EXPECT_TRUE(allows(p, Op::ReadData, "/home/p/work/a.c"));
  EXPECT_TRUE(allows(p, Op::ReadData, "/home/p/.profile"));
  EXPECT_FALSE(allows(p, Op::ReadData, "/home/p/.profile/x"));   // a literal is the path alone
  EXPECT_FALSE(allows(p, Op::ReadData, "/home/p/workshop"));     // subpaths go by components
  EXPECT_FALSE(allows(p, Op::ReadMetadata, "/home/p/.ssh/id"));  // file-read* holds metadata
  EXPECT_TRUE(allows(p, Op::Exec, "/home/p/.ssh/id"));
  EXPECT_TRUE(allows(p, Op::WriteData, "/tmp/s/a"));
  EXPECT_TRUE(allows(p, Op::WriteUnlink, "/tmp/s/a"));
  EXPECT_TRUE(allows(p, Op::WriteData, "/dev/null"));
  EXPECT_FALSE(allows(p, Op::WriteData, "/tmp/t"));
  EXPECT_FALSE(allows(p, Op::WriteUnlink, "/home/p/work/a.c"));
  EXPECT_FALSE(allows(p, Op::WriteData, "/tmp/s/.GiT/config"));
  EXPECT_FALSE(allows(p, Op::WriteData, "/tmp/s/sub/.git"));
  EXPECT_TRUE(allows(p, Op::WriteData, "/tmp/s/.gitignore"));
  EXPECT_TRUE(allows(p, Op::Network, ""));

  const Profile empty = parsed("(version 1)");
  EXPECT_FALSE(allows(empty, Op::ReadData, "/etc/passwd"));
  const Profile signals =
      parsed("(version 1)(allow default)(deny signal)(allow signal (target same-sandbox))");
  EXPECT_EQ(evaluate(signals, op_subject(Op::Signal)), Action::Deny);
  EXPECT_EQ(evaluate(signals, op_subject(Op::Signal, true)), Action::Allow);
  const Profile mach =
      parsed("(version 1)(allow default)(deny mach-lookup)(allow mach-lookup (global-name \"a\"))");
  Subject lookup = op_subject(Op::MachLookup);
  lookup.global_name = "a";
  EXPECT_EQ(evaluate(mach, lookup), Action::Allow);
  lookup.global_name = "b";
  EXPECT_EQ(evaluate(mach, lookup), Action::Deny);
}

TEST(EvaluateProfile, KnownRegexes) {
  const struct {
    KnownRegex regex;
    std::string_view path;
    bool matches;
  } cases[] = {
      {KnownRegex::DevTtyOrFd, "/dev/tty", true},
      {KnownRegex::DevTtyOrFd, "/dev/ttys003", true},
      {KnownRegex::DevTtyOrFd, "/dev/fd/3", true},
      {KnownRegex::DevTtyOrFd, "/dev/fd", false},
      {KnownRegex::DevTtyOrFd, "/x/dev/tty", false},
      {KnownRegex::DevFd, "/dev/fd/0", true},
      {KnownRegex::DevFd, "/dev/tty", false},
      {KnownRegex::GitComponent, "/a/.git", true},
      {KnownRegex::GitComponent, "/a/.GIT/x", true},
      {KnownRegex::GitComponent, "/.gIt", true},
      {KnownRegex::GitComponent, "/a/.git.", false},
      {KnownRegex::GitComponent, "/a/x.git", false},
      {KnownRegex::GitComponent, "/a/.gitmodules", false},
      {KnownRegex::XcrunDb, "/private/var/folders/ab/cd/T/xcrun_db", true},
      {KnownRegex::XcrunDb, "/private/var/folders/ab/T/xcrun_db", false},
      {KnownRegex::XcrunDb, "/private/var/folders/ab/cd/T/xcrun_db2", false},
      {KnownRegex::XcrunDb, "/private/var/folders//cd/T/xcrun_db", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regex_matches(c.regex, c.path), c.matches) << c.path;
  }
}

TEST(EvaluateProfile, PathsAreNormalisedBeforeMatching) {
  const Profile p = parsed("(version 1)(allow default)(deny file-read* (subpath \"//home//p/\"))");
  EXPECT_FALSE(allows(p, Op::ReadData, "/home/p/x"));
  EXPECT_TRUE(allows(p, Op::ReadData, "/home/pq"));
  const Profile root = parsed("(version 1)(deny default)(allow file-read* (subpath \"/\"))");
  EXPECT_TRUE(allows(root, Op::ReadData, "/anything"));
}

}  // namespace
}  // namespace quorvel::platform::sandbox
