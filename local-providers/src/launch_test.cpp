#include "launch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_settings.hpp"

namespace quorvel::providers {
namespace {

using base::ErrorKind;
using Parts = std::vector<std::string>;

TEST(PathComponents, SplitsLikeThePlatformAndLowerCases) {
  struct Case {
    std::string path;
    Parts parts;
  };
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
      {"/Users/\xC3\x84\xC3\x96/\xC4\xB0", {"/", "users", "\xC3\xA4\xC3\xB6", "i\xCC\x87"}},  // full mapping of U+0130
      {"/x\xFFy", {"/", "x\xEF\xBF\xBDy"}},                                              // lossy decoding
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
}

TEST(PathRules, StartsWithComparesWholePartsIgnoringCase) {
  struct Case {
    std::string_view path, base;
    bool expected;
  };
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
  for (const auto& c : cases) EXPECT_EQ(path_starts_with(c.path, c.base), c.expected) << c.path << " " << c.base;
}

TEST(PathRules, EqualityIgnoresSpellingButNotCase) {
  struct Case {
    std::string_view a, b;
    bool expected;
  };
  const Case cases[] = {
      {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true}, {"", "", true},          {"/A", "/a", false},
      {"a", "/a", false},       {"./a", "a", false},      {"/a/../b", "/b", false}, {"/a\xFF", "/a\xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.expected) << c.a << " " << c.b;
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
  EXPECT_FALSE(os_text_eq_ignore_case("\xC3\xA9", "\xC3\x89"));  // é and É
  EXPECT_TRUE(os_text_eq_ignore_case("\xFF", "\xFF"));
  EXPECT_FALSE(os_text_eq_ignore_case("\xFF" "A", "\xFF" "a"));  // not UTF-8: bytes only
}

TEST(EnvNames, ReservedOrSecret) {
  const std::string_view reserved[] = {
      "GITHUB_TOKEN", "github_token", "Gemini_Home", "BROWSER", "google_application_credentials",
      "AWS_REGION",   "aws_",         "OpenAI_Base_Url", "QUORVEL_DESKTOP_DEV", "anthropic_model",
      "MY_API_KEY",   "db_Password",  "_TOKEN",      "X_SECRET", "X_SECRET_KEY",
  };
  const std::string_view allowed[] = {
      "HOME", "PATH", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "X_AWS_Y", "TOKEN", "MY_TOKEN_X", "ANTHROPIC", "",
      "\xFF" "AWS_",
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
  EXPECT_NE(container_name(Parts{"/tmp/\xC3\x9F", "/users/ana"}), container_name(paths));
  EXPECT_EQ(container_name(Parts{"/\xC3\x84"}), container_name(Parts{"/\xC3\xA4"}));  // Ä and ä
}

TEST(LaunchText, RefusesWhatIsNotUnicode) {
  EXPECT_EQ(launch_text("/tmp/\xC3\xA4 b"), "/tmp/\xC3\xA4 b");
  const auto bad = launch_text("/tmp/\xC3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (base::EngineError{ErrorKind::Sandbox, "a launch path or argument is not Unicode"}));

  EXPECT_EQ(launch_args(Parts{"-a", "b"}), (Parts{"-a", "b"}));
  EXPECT_FALSE(launch_args(Parts{"-a", "\xED\xA0\x80", "c"}).has_value());  // an encoded surrogate
}

TEST(ConfineProviderFolder, RefusesFoldersThatCannotBeConfined) {
  const Parts denied = {"/home/u/.ssh", "/home/u/Library/Mail"};
  const std::string_view refused[] = {
      "/home/u",        "/home/u/",          "/HOME/U",           "/home",   "/",   "//",
      "/home/u/Library", "/home/u/library/mail/x", "/home/u/.ssh", "rel/dir", "",    "/home/u/a/../.ssh",
      "/opt/..",
  };
  for (std::string_view folder : refused) {
    const auto grant = confine_provider_folder("/home/u", denied, folder, true);
    ASSERT_FALSE(grant.has_value()) << folder;
    EXPECT_EQ(grant.error(),
              (base::EngineError{ErrorKind::Sandbox, "a folder the provider needs cannot be confined safely"}));
  }

  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/home/u/work", true), (Grant{"/home/u/work", true}));
  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/home/u/Library/Mailbox", false),
            (Grant{"/home/u/Library/Mailbox", false}));
  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/opt/tool/bin", false), (Grant{"/opt/tool/bin", false}));
  EXPECT_EQ(confine_provider_folder("/home/u", denied, "/home/u/\xFF", true).error().message,
            "a launch path or argument is not Unicode");
}

}  // namespace
}  // namespace quorvel::providers
