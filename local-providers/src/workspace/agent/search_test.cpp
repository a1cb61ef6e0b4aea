#include "workspace/agent/search.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_staging.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    folder_.root = base_ / "root";
    fs::create_directories(folder_.root);
  }

  void file(std::string_view relative, std::string_view bytes = "") { write_file(folder_.root / relative, bytes); }

  SearchResult search(std::string_view query, SearchMode mode, const SearchLimits& limits = {}) {
    auto result = search_folder_blocking(folder_, query, mode, limits);
    EXPECT_TRUE(result) << query;
    return result ? *result : SearchResult{};
  }

  static std::vector<std::string> paths(const SearchResult& result) {
    std::vector<std::string> out;
    for (const auto& hit : result.hits) out.push_back(hit.path);
    return out;
  }

  base::test::SharedTempDir temp_{"qv-search-"};
  fs::path base_;
  OpenFolder folder_;
};

TEST(SearchScore, WorkedExamplesAndRules) {
  EXPECT_EQ(path_match_score("src/model.rs", "mod"), 152);
  EXPECT_EQ(path_match_score("docs/modules/overview.md", "mod"), 60);
  EXPECT_EQ(path_match_score("src/model.rs", "dom"), std::nullopt);
  // First character: 1 + 8 after the implicit "/"; then 6 for a run, 1 + 8 after a separator.
  EXPECT_EQ(path_match_score("a-b", "ab"), 4 * (9 + 9) - 3);
  EXPECT_EQ(path_match_score("ab", "ab"), 4 * (9 + 6 + 20) - 2);
  // Characters, not bytes: "é" is one character of the path and of the query.
  EXPECT_EQ(path_match_score("\xC3\xA9t\xC3\xA9", "\xC3\xA9"), 4 * (9 + 20) - 3);
}

TEST_F(SearchTest, QueriesThatAreRefused) {
  for (const std::string& query : std::vector<std::string>{"", "   ", "\t", "a\tb", "a\x7F", "x\xC2\x85y", std::string(201, 'q'), std::string("bad\xFF")}) {
    auto result = search_folder_blocking(folder_, query, SearchMode::Text);
    ASSERT_FALSE(result) << query;
    EXPECT_EQ(result.error().kind, base::ErrorKind::InvalidRequest);
    EXPECT_EQ(result.error().message, kSearchRefused);
  }
  EXPECT_TRUE(search_folder_blocking(folder_, "  " + std::string(200, 'q') + "\n", SearchMode::Files));
  // 200 characters of two bytes each.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xD1\x8F";
  EXPECT_TRUE(search_folder_blocking(folder_, wide, SearchMode::Text));
}

TEST_F(SearchTest, FilesModeRanksAndIgnoresCase) {
  file("src/model.rs");
  file("docs/modules/overview.md");
  file("readme.md");
  file("other.txt");
  EXPECT_EQ(paths(search("mod", SearchMode::Files)), (std::vector<std::string>{"src/model.rs", "docs/modules/overview.md"}));
  const SearchResult readme = search("README", SearchMode::Files);
  ASSERT_EQ(paths(readme), std::vector<std::string>{"readme.md"});
  EXPECT_EQ(readme.hits[0].line, std::nullopt);
  EXPECT_EQ(readme.hits[0].text, std::nullopt);
  EXPECT_FALSE(readme.truncated);
  EXPECT_EQ(base::write_json(readme), R"({"hits":[{"path":"readme.md","line":null,"text":null}],"truncated":false})");
}

TEST_F(SearchTest, EqualScoresFollowPathBytesAndOnlyTheBestHundredAreKept) {
  for (int i = 0; i < 120; ++i) file("f/" + std::to_string(100 + i) + ".x");
  file("F/000.x");  // upper case sorts before lower case
  const SearchResult result = search(".x", SearchMode::Files);
  ASSERT_EQ(result.hits.size(), 100U);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.hits[0].path, "F/000.x");
  EXPECT_EQ(result.hits[1].path, "f/100.x");
  EXPECT_EQ(result.hits[99].path, "f/198.x");
}

TEST_F(SearchTest, TextModeFindsLinesInOrder) {
  file("a.txt", "one\ntwo\nThe ReadMe line\nfour\n\n\n  readme again, trimmed  \r\nlast");
  file("b/readme.md", "nothing here");
  const SearchResult result = search("readme", SearchMode::Text);
  ASSERT_EQ(result.hits.size(), 2U);
  EXPECT_EQ(result.hits[0].path, "a.txt");
  EXPECT_EQ(result.hits[0].line, 3U);
  EXPECT_EQ(result.hits[0].text, "The ReadMe line");
  EXPECT_EQ(result.hits[1].line, 7U);
  EXPECT_EQ(result.hits[1].text, "readme again, trimmed");
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(base::write_json(result.hits[0]), R"({"path":"a.txt","line":3,"text":"The ReadMe line"})");
}

TEST_F(SearchTest, EachFileIsSearchedAloneAfterALargerOne) {
  // The buffers kept between files must not show the earlier file's tail in a later, shorter one.
  file("a.txt", std::string(100'000, 'x') + "\nthe needle\n");
  file("b.txt", "short\n");
  file("c.txt", std::string(50'000, 'y') + "\n");
  const SearchResult result = search("needle", SearchMode::Text);
  ASSERT_EQ(result.hits.size(), 1U);
  EXPECT_EQ(result.hits[0].path, "a.txt");
  EXPECT_EQ(result.hits[0].line, 2U);
}

TEST_F(SearchTest, TextModeLowersUnicodeLikeTheLines) {
  // KELVIN SIGN lowers to "k"; U+0130 lowers to "i" and a combining dot; Cyrillic lowers as is.
  file("k.txt", "x\n\xE2\x84\xAA" "ELVIN\n");
  file("i.txt", "AX\xC4\xB0\n");
  file("ru.txt", "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\xBC\xD0\xB8\xD1\x80\n");
  file("bad.txt", "caf\xE9 KELVIN\n");
  EXPECT_EQ(paths(search("kelvin", SearchMode::Text)), (std::vector<std::string>{"bad.txt", "k.txt"}));
  EXPECT_EQ(search("kelvin", SearchMode::Text).hits[0].text, "caf\xEF\xBF\xBD KELVIN");
  EXPECT_EQ(paths(search("xi", SearchMode::Text)), std::vector<std::string>{"i.txt"});
  EXPECT_EQ(paths(search("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", SearchMode::Text)),
            std::vector<std::string>{"ru.txt"});
  // A long line's text is its first 200 characters.
  file("long.txt", std::string(300, 'x') + "needle");
  EXPECT_EQ(search("needle", SearchMode::Text).hits[0].text, std::string(200, 'x'));
}

TEST_F(SearchTest, WhatTheWalkNeverLooksAt) {
  for (const char* skipped : {"node_modules", "target", "dist", ".venv", "__pycache__", ".next", ".turbo"}) {
    file(std::string(skipped) + "/needle.txt", "needle");
  }
  file("Dist/needle.txt", "needle");  // compared with its letter case
  file("dist.txt", "needle");
  file(".env", "needle");
  file("secrets/needle.txt", "needle");
  file("id_rsa_needle", "needle");
  file("keys.txt", "needle\n-----BEGIN PRIVATE KEY-----\n");
  file("big.txt", std::string(kSearchFileLimit, 'a') + "needle");
  file("exact.txt", std::string(kSearchFileLimit - 6, 'a') + "needle");
  std::string early_nul = "needle";
  early_nul.push_back('\0');
  file("binary-needle.bin", early_nul);
  file(".git/needle", "needle");
  file("real/needle.txt", "needle");
  fs::create_symlink("real/needle.txt", folder_.root / "link-needle");
  fs::create_directory_symlink(folder_.root / "real", folder_.root / "linked-dir");
  ASSERT_EQ(::mkfifo((folder_.root / "fifo-needle").c_str(), 0600), 0);

  EXPECT_EQ(paths(search("needle", SearchMode::Text)),
            (std::vector<std::string>{"dist.txt", "exact.txt", "Dist/needle.txt", "real/needle.txt"}));
  EXPECT_EQ(paths(search("needle", SearchMode::Files)),
            (std::vector<std::string>{"Dist/needle.txt", "real/needle.txt", "binary-needle.bin"}));
}

TEST_F(SearchTest, TheHundredthHitEndsATextSearch) {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "hit\n";
  file("a.txt", lines);
  file("b.txt", lines);
  file("c.txt", "hit\n");
  const SearchResult result = search("hit", SearchMode::Text);
  ASSERT_EQ(result.hits.size(), 100U);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.hits[99].path, "b.txt");
  EXPECT_EQ(result.hits[99].line, 40U);

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "only\n";
  file("hundred.txt", hundred);
  EXPECT_TRUE(search("only", SearchMode::Text).truncated);  // reached, even with nothing after it
}

TEST_F(SearchTest, TheEntryAndTimeLimitsStopTheWalk) {
  for (int i = 0; i < 30; ++i) file("many/" + std::to_string(10 + i) + ".txt", "x");
  // The root's one entry and 20 of the folder's: 21 examined; the folder's 30 are read whole first.
  const SearchResult stopped = search("txt", SearchMode::Files, {.entries = 21});
  EXPECT_EQ(stopped.hits.size(), 20U);
  EXPECT_TRUE(stopped.truncated);
  const SearchResult all = search("txt", SearchMode::Files, {.entries = 31});
  EXPECT_EQ(all.hits.size(), 30U);
  EXPECT_FALSE(all.truncated);
  const SearchResult timed = search("x", SearchMode::Text, {.time = std::chrono::nanoseconds(-1)});
  EXPECT_TRUE(timed.hits.empty());
  EXPECT_TRUE(timed.truncated);
}

TEST_F(SearchTest, FoldersThatCannotBeEnteredAreSkipped) {
  file("ok/needle.txt", "needle");
  file("locked/needle.txt", "needle");
  fs::permissions(folder_.root / "locked", fs::perms::none);
  const std::vector<std::string> found = paths(search("needle", SearchMode::Files));
  fs::permissions(folder_.root / "locked", fs::perms::owner_all);
  if (::geteuid() == 0) {
    EXPECT_EQ(found.size(), 2U);  // root reads it anyway
  } else {
    EXPECT_EQ(found, std::vector<std::string>{"ok/needle.txt"});
  }
}

}  // namespace
}  // namespace quorvel::workspace
