// Status records, marks and one file's changes: the pure rules on fixed texts, then Debian's git
// under the real sandbox tool.
#include "workspace/git_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workspace/git_test_support.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string records(std::initializer_list<std::string_view> list) {
  std::string out;
  for (std::string_view r : list) out.append(r).push_back('\0');
  return out;
}

TEST(GitStatusRecords, MarksAndWhatIsSkipped) {
  const std::string output = records({
      "M  staged.txt", " M work.txt", "A  added.txt", "D  gone.txt", " D removed.txt", "R  new.txt", "old.txt",
      " R itta.txt", "was.txt",  // a rename in the work tree also carries its source
      "C  copy.txt", "orig.txt", "?? newdir/", "!! ignored.log", "?D odd", "MM both.txt", "UU conflict.txt",
      "AD half.txt", "x", "?? bad\xff.txt", "?? ", "?? .env",
  }) + "?? last-without-nul";
  EXPECT_THAT(parse_git_status(output),
              ElementsAre(GitChange{"staged.txt", "M"}, GitChange{"work.txt", "M"}, GitChange{"added.txt", "A"},
                          GitChange{"gone.txt", "D"}, GitChange{"removed.txt", "D"}, GitChange{"new.txt", "R"},
                          GitChange{"itta.txt", "R"}, GitChange{"copy.txt", "M"}, GitChange{"newdir/", "?"},
                          GitChange{"odd", "D"}, GitChange{"both.txt", "M"}, GitChange{"conflict.txt", "M"},
                          GitChange{"half.txt", "A"}, GitChange{".env", "?", true},
                          GitChange{"last-without-nul", "?"}));
  std::string many;
  for (int i = 0; i < 1'500; ++i) many += "?? f" + std::to_string(i) + '\0';
  const auto kept = parse_git_status(many);
  ASSERT_EQ(kept.size(), kMaxGitChanges);
  EXPECT_EQ(kept.back().path, "f999");
}

TEST(GitStatusMarks, ForListedPaths) {
  const std::vector<GitChange> changes = {{"src/a.rs", "M"}, {"newdir/", "?"}, {"docs/x.md", "A"}, {"b", "D"}};
  const struct {
    std::string path;
    bool folder;
    std::optional<std::string> mark;
  } cases[] = {
      {"src/a.rs", false, "M"}, {"src", true, "M"},         {"src", false, std::nullopt}, {"newdir", true, "?"},
      {"newdir/deep/f", false, "?"}, {"docs", true, "M"}, {"sr", true, std::nullopt}, {"b", false, "D"},
      {"other", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git_mark_for_path(changes, c.path, c.folder), c.mark) << c.path;
  }
  // The first entry that applies decides.
  EXPECT_EQ(git_mark_for_path({{"d/x", "A"}, {"d/", "?"}}, "d", true), "M");
}

TEST(GitDiffCheck, CoversOnlyTheOneFile) {
  const std::string head = "diff --git a/f.txt b/f.txt\nindex 1..2 100644\n";
  const struct {
    std::string output;
    bool passes;
  } cases[] = {
      {"", true},
      {head + "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n+b\n", true},
      {head + "--- a/f.txt\t\n+++ /dev/null\n@@ -1 +0,0 @@\n--- a/other\n", true},
      {head + "Binary files a/f.txt and b/f.txt differ\n", true},
      {"diff --git a/g.txt b/g.txt\n", false},
      {"diff --git \"a/f.txt\" \"b/f.txt\"\n", false},
      {head + "--- a/other\n", false},
      {head + "rename from x\n", false},
      {head + "copy to x\n", false},
      {head + "@@ -1 +1 @@\n-a\ndiff --git a/g b/g\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diff_covers_only(c.output, "f.txt"), c.passes) << c.output;
  }
}

// A repository made and changed by Debian's git, read through the runner under the sandbox tool.
class GitChangesTest : public test::RealGitRepoTest {
 protected:
  void write(const std::string& name, std::string_view text) const {
    fs::create_directories((folder_.root / name).parent_path());
    std::ofstream(folder_.root / name, std::ios::binary) << text;
  }
  std::vector<GitChange> status() {
    const GitChanges changes = git_status(folder_, setup_);
    EXPECT_TRUE(changes);
    return changes ? *changes : std::vector<GitChange>{};
  }
  base::Result<FolderChanges> diff(std::optional<std::string> path) {
    return diff_folder_blocking(folder_, path, setup_);
  }
};

TEST_F(GitChangesTest, StatusOfARepositoryWithoutCommits) {
  write("a.txt", "a\n");
  write("newdir/x", "x\n");
  EXPECT_THAT(status(), ElementsAre(GitChange{"a.txt", "?"}, GitChange{"newdir/", "?"}));
}

TEST_F(GitChangesTest, StatusRecordsOfRealGit) {
  write("old.txt", "old\n");
  write("itta-old.txt", "intent\n");
  write("gone.txt", "gone\n");
  write("keep.txt", "keep\n");
  ASSERT_EQ(sh("cd repo && git add . && git commit -qm one && git mv old.txt new.txt && "
               "mv itta-old.txt itta-new.txt && git add -N itta-new.txt && rm gone.txt && echo more >> keep.txt"),
            0);
  write("newdir/a", "a\n");
  write("say \"hi\".txt", "q\n");
  write("line\nbreak.txt", "n\n");
  write("bad\xff.txt", "b\n");
  // The sources of both renames are consumed, not listed; a name that is not UTF-8 is left out.
  EXPECT_THAT(status(), ElementsAre(GitChange{"gone.txt", "D"}, GitChange{"itta-new.txt", "R"},
                                    GitChange{"keep.txt", "M"}, GitChange{"new.txt", "R"},
                                    GitChange{"line\nbreak.txt", "?"}, GitChange{"newdir/", "?"},
                                    GitChange{"say \"hi\".txt", "?"}));
}

TEST_F(GitChangesTest, FirstThousandOfManyChanges) {
  for (int i = 0; i < 1'500; ++i) write("f" + std::to_string(1000 + i), "x");
  const std::vector<GitChange> changes = status();
  ASSERT_EQ(changes.size(), kMaxGitChanges);
  EXPECT_EQ(changes.front().path, "f1000");
  EXPECT_EQ(changes.back().path, "f1999");
}

TEST_F(GitChangesTest, ListReusedWithinTwoSeconds) {
  write("a.txt", "a\n");
  const GitChanges first = git_status(folder_, setup_);
  ASSERT_TRUE(first);
  write("b.txt", "b\n");
  EXPECT_EQ(git_status(folder_, setup_), first);  // the same list, no second run
  folder_.git_cache->taken = *folder_.git_cache->taken - std::chrono::seconds(2);
  const GitChanges later = git_status(folder_, setup_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 2U);
  // A run that fails leaves the list in place, but a stale one is not used.
  folder_.git_cache->taken = *folder_.git_cache->taken - std::chrono::seconds(2);
  folder_.launch_mode = NoSandbox{};
  EXPECT_FALSE(git_status(folder_, setup_));
  EXPECT_EQ(folder_.git_cache->changes, later);
}

TEST_F(GitChangesTest, ChangesOfOneFile) {
  write("a.txt", "one\n");
  write("gone.txt", "bye\n");
  write("say \"hi\".txt", "q\n");
  ASSERT_EQ(sh("cd repo && git add . && git commit -qm one && rm gone.txt"), 0);
  write("a.txt", "two\n");
  write("say \"hi\".txt", "r\n");
  write("new.txt", "1\r\n2\n3");
  write("blob.bin", std::string("\0\1\2", 3));
  write("sub/x", "x\n");

  const auto whole = diff(std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->git);
  EXPECT_FALSE(whole->file);
  EXPECT_EQ(base::write_json(*whole).substr(0, 50), R"({"git":true,"changes":[{"path":"a.txt","mark":"M",)");

  const auto tracked = diff("a.txt");
  ASSERT_TRUE(tracked);
  EXPECT_THAT(tracked->file->diff, ::testing::StartsWith("diff --git a/a.txt b/a.txt\n"));
  EXPECT_THAT(tracked->file->diff, HasSubstr("-one\n+two\n"));
  EXPECT_FALSE(tracked->file->truncated);

  const auto untracked = diff("new.txt");
  ASSERT_TRUE(untracked);
  EXPECT_EQ(untracked->file->diff, "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n");
  const auto binary = diff("blob.bin");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->file->diff, "--- /dev/null\n+++ b/blob.bin\n@@ -0,0 +1,0 @@\n");

  const auto deleted = diff("gone.txt");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_THAT(deleted->file->diff, HasSubstr("-bye\n"));

  const struct {
    std::string path;
    std::string_view message;
  } refusals[] = {
      {".env", kSecretChanges},          // even when it is no change at all
      {"say \"hi\".txt", kOneFileOnly},  // git writes the name quoted
      {"sub", kOneFileOnly},
      {"missing.txt", kNoSuchPath},
  };
  for (const auto& r : refusals) {
    const auto refused = diff(r.path);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_EQ(refused.error().message, r.message) << r.path;
  }
}

TEST_F(GitChangesTest, DiffsThatAreLargeHoldKeysOrHaveNoCommitToCompareWith) {
  write("big.txt", "");
  write("k.txt", "k\n");
  ASSERT_EQ(sh("cd repo && git add big.txt k.txt && git commit -qm one"), 0);
  write("big.txt", std::string(300'000, 'x') + "\n");
  write("k.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
  const auto big = diff("big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->file->diff.size(), kGitDiffCap);
  EXPECT_TRUE(big->file->truncated);
  const auto key = diff("k.txt");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, kSecretChanges);

  // Without a commit the diff against HEAD fails; the one against the index is shown.
  fs::remove_all(folder_.root);
  ASSERT_EQ(sh("git init -q repo && cd repo && echo a > s.txt && git add s.txt"), 0);
  write("s.txt", "b\n");
  const auto staged = diff("s.txt");
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_THAT(staged->file->diff, HasSubstr("-a\n+b\n"));
}

}  // namespace
}  // namespace quorvel::workspace
