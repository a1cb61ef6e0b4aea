#include "workspace/paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_staging.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;

TEST(PathRules, RelativePathsThatAreRefused) {
  for (const std::string& path : std::vector<std::string>{".", "./a", "a/", "/a", "a//b", "a/../b", "..", "src/.GIT/config", ".git",
                                 ".git./x", "CON", "con.txt", "COM1.log", "LPT9", "aux .c", "report.",
                                 "FILE~12.TXT", "PROGRA~1", "a\tb", "a\xC2\x85" "b", "a:b", "a\\b", "x\x7F",
                                 "bad\xFF", std::string(4'097, 'a')}) {
    auto split = split_relative_path(path);
    ASSERT_FALSE(split) << path;
    EXPECT_EQ(split.error().kind, base::ErrorKind::InvalidRequest);
    EXPECT_EQ(split.error().message, kPathNotAllowed);
  }
}

TEST(PathRules, RelativePathsThatPass) {
  EXPECT_EQ(split_relative_path("").value(), std::vector<std::string>{});
  EXPECT_EQ(split_relative_path("src/a b/c.rs").value(), (std::vector<std::string>{"src", "a b", "c.rs"}));
  for (const std::string& path : std::vector<std::string>{"COM0", "COM10", "console.log", "x~", "a~1b", ".gitignore", ".github/x", "git",
                                 "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", std::string(4'096, 'a')}) {
    EXPECT_TRUE(split_relative_path(path)) << path;
  }
}

TEST(PathRules, NamePredicates) {
  for (const char* name : {".git", ".GIT ", ".Git..", ".gIt. ."}) EXPECT_TRUE(is_git_dir_name(name)) << name;
  for (const char* name : {"git", ".gitx", "x.git", ".gi t"}) EXPECT_FALSE(is_git_dir_name(name)) << name;

  EXPECT_TRUE(has_short_name_suffix("PROGRA~1"));
  EXPECT_TRUE(has_short_name_suffix("a~b~10"));
  for (const char* name : {"x~", "a~1b", "plain", "~"}) EXPECT_FALSE(has_short_name_suffix(name)) << name;
  EXPECT_TRUE(has_com_or_lpt_prefix("com7"));
  EXPECT_TRUE(has_com_or_lpt_prefix("LpT"));
  EXPECT_FALSE(has_com_or_lpt_prefix("CO"));

  for (const char* name : {"CON", "prn", "Aux", "nul.tar.gz", "conin$", "CONOUT$.x", "com1", "LPT9.txt", "aux .c",
                           "x ", "x.", "FILE~12.TXT", "A~3"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  for (const char* name : {"COM0", "COM10", "console.log", "x~", "CONIN", "lpt", "nul_x", "a.b~c"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }

  for (const char* name : {"a.txt", "\xC3\xA9t\xC3\xA9", ".env", "x~"}) EXPECT_TRUE(is_listable_name(name)) << name;
  for (const char* name : {".git", "CON", "aux.txt", "bad\xEF\xBF\xBD", "a\\b", "a:b", "tab\there", "nl\n", "del\x7F",
                           "c1\xC2\x9B"}) {
    EXPECT_FALSE(is_listable_name(name)) << name;
  }
}

TEST(SecretsFilter, Names) {
  for (const char* name : {".ENV", ".env.local", ".envrc", ".netrc", ".npmrc", ".pypirc", ".pgpass", ".htpasswd",
                           ".git-credentials", "id_rsa", "id_rsa.pub", "id_dsa", "id_ecdsa", "id_ed25519-cert.pub",
                           "terraform.tfstate", "prod.tfstate", "kubeconfig. ", "server.pem", ".pem", "tls.key",
                           "a.p12", "a.PFX", "a.jks", "a.keystore", "wallet.KDBX", "vpn.ovpn", "AWS_SECRET.txt",
                           "db_credentials.json", "my_private_key_backup", "\xE2\x84\xAA" "ubeconfig"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"env", "identity", "key.txt.bak", "pem", "environment.md", "keys", "private-key", ""}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
  EXPECT_TRUE(path_has_secret_component("config/.env.production"));
  EXPECT_TRUE(path_has_secret_component("keys/server.PEM"));
  EXPECT_TRUE(path_has_secret_component("my_private_key_backup/notes.txt"));
  EXPECT_TRUE(path_has_secret_component("secrets/readme.md"));
  EXPECT_FALSE(path_has_secret_component("environment.md"));
  EXPECT_FALSE(path_has_secret_component("src/key.txt.bak"));
}

TEST(SecretsFilter, PrivateKeyContents) {
  EXPECT_TRUE(holds_private_key("a=1\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"));
  EXPECT_TRUE(holds_private_key("\xFF\xFE junk \xC0 -----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_TRUE(holds_private_key("x -----END ENCRYPTED PRIVATE KEY----- y"));
  EXPECT_TRUE(holds_private_key("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  EXPECT_FALSE(holds_private_key("-----BEGIN PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_FALSE(holds_private_key("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
  EXPECT_FALSE(holds_private_key("private key-----"));
  EXPECT_FALSE(holds_private_key("PRIVATE KEY----"));
}

// A folder with links to inside, outside and into ".git", in a temporary folder of its own.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    folder_.root = base_ / "root";
    fs::create_directories(folder_.root / "docs");
    fs::create_directories(folder_.root / ".git");
    fs::create_directories(base_ / "outside");
    std::ofstream(folder_.root / "docs/notes.md") << "n";
    std::ofstream(base_ / "outside/secret.txt") << "s";
    fs::create_directory_symlink(base_ / "outside", folder_.root / "out");
    fs::create_symlink("docs/notes.md", folder_.root / "notes");
    fs::create_directory_symlink(".git", folder_.root / "repo");
    fs::create_symlink("loop", folder_.root / "loop");
  }

  base::test::SharedTempDir temp_{"qv-paths-"};
  fs::path base_;
  OpenFolder folder_;
};

TEST_F(ResolveTest, LinksStayInsideTheFolder) {
  EXPECT_EQ(resolve_folder_path(folder_, "").value(), folder_.root);
  EXPECT_EQ(resolve_folder_path(folder_, "notes").value(), folder_.root / "docs/notes.md");
  const struct {
    const char* path;
    std::string_view message;
  } cases[] = {
      {"out", kPathLeadsOut},
      {"out/secret.txt", kPathLeadsOut},
      {"out/missing", kNoSuchPath},
      {"missing", kNoSuchPath},
      {"loop", kNoSuchPath},
      {"repo", kRepositoryFiles},
      {".git", kPathNotAllowed},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_folder_path(folder_, c.path);
    ASSERT_FALSE(resolved) << c.path;
    EXPECT_EQ(resolved.error().message, c.message) << c.path;
    EXPECT_EQ(resolved.error().kind, base::ErrorKind::InvalidRequest);
  }
}

TEST(PathRules, InsideAndRelativeText) {
  EXPECT_TRUE(check_inside_folder("/a/b", "/a/b"));
  EXPECT_TRUE(check_inside_folder("/a/b", "/a/b/c/d"));
  EXPECT_TRUE(check_inside_folder("/", "/x"));
  EXPECT_EQ(check_inside_folder("/a/b", "/a/bc").error().message, kPathLeadsOut);
  EXPECT_EQ(check_inside_folder("/a/b", "/a").error().message, kPathLeadsOut);
  EXPECT_EQ(check_inside_folder("/a/b", "/A/b").error().message, kPathLeadsOut);
  EXPECT_EQ(check_inside_folder("/a/b", "/a/b/x/.Git /y").error().message, kRepositoryFiles);
  EXPECT_EQ(check_inside_folder("/a/b", "/a/b/NUL").error().message, kRepositoryFiles);
  // Only the part below the root is looked at.
  EXPECT_TRUE(check_inside_folder("/a/.git/b", "/a/.git/b/c"));

  EXPECT_EQ(relative_path_text("/a/b", "/a/b"), "");
  EXPECT_EQ(relative_path_text("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  EXPECT_EQ(relative_path_text("/a/b", "/a/c"), std::nullopt);
  EXPECT_EQ(relative_path_text("/a/b", "/a/b/\xFF"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::workspace
