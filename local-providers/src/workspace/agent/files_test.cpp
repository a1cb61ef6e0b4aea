#include "workspace/agent/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/test_staging.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// `size` bytes of text lines, each ending in a line feed.
std::string lines_of(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(text.size()) + "\n";
  text.resize(size);
  return text;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    folder_.id = 1;
    folder_.root = base_ / "root";
    fs::create_directories(folder_.root);
  }

  fs::path at(std::string_view relative) const { return folder_.root / relative; }

  std::vector<std::string> names(const FolderListing& listing) const {
    std::vector<std::string> out;
    for (const auto& entry : listing.entries) out.push_back(entry.name);
    return out;
  }

  base::test::SharedTempDir temp_{"qv-files-"};
  fs::path base_;
  OpenFolder folder_;
};

TEST_F(FilesTest, ListingSortsFoldersFirstThenByLowerCasedName) {
  fs::create_directories(at("b"));
  fs::create_directories(at("A"));
  write_file(at("a.txt"), "1");
  write_file(at("B.md"), "22");
  write_file(at("\xC3\x89t\xC3\xA9.txt"), "");  // "Été": lowers to bytes after every ASCII name
  auto listing = list_folder(folder_, "");
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"A", "b", "a.txt", "B.md", "\xC3\x89t\xC3\xA9.txt"}));
  EXPECT_EQ(listing->path, "");
  EXPECT_FALSE(listing->truncated);
  EXPECT_EQ(base::write_json(listing->entries[3]),
            R"({"name":"B.md","path":"B.md","kind":"file","link":false,"size_bytes":2,"git":null,"sensitive":false})");
  EXPECT_EQ(base::write_json(listing->entries[0]),
            R"({"name":"A","path":"A","kind":"dir","link":false,"size_bytes":null,"git":null,"sensitive":false})");
}

TEST_F(FilesTest, ListingKeepsFiveHundredListableEntries) {
  for (int i = 0; i < 501; ++i) write_file(at("many/f" + std::to_string(1000 + i)), "");
  write_file(at("many/CON"), "");  // never counted
  auto listing = list_folder(folder_, "many");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 500U);
  EXPECT_TRUE(listing->truncated);
  EXPECT_TRUE(std::ranges::is_sorted(names(*listing)));
  EXPECT_EQ(listing->entries[0].path, "many/" + listing->entries[0].name);

  for (int i = 0; i < 499; ++i) write_file(at("fits/f" + std::to_string(i)), "");
  write_file(at("fits/.git"), "");
  auto fits = list_folder(folder_, "fits");
  EXPECT_EQ(fits->entries.size(), 499U);
  EXPECT_FALSE(fits->truncated);
}

TEST_F(FilesTest, ListingShowsLinksHidesUnlistableNamesAndFlagsSecrets) {
  fs::create_directories(at("docs"));
  fs::create_directories(at(".git"));
  write_file(base_ / "outside.txt", "out");
  fs::create_directory_symlink("docs", at("to-docs"));
  fs::create_symlink(base_ / "outside.txt", at("to-outside"));
  fs::create_symlink("nowhere", at("broken"));
  fs::create_symlink(".git", at("to-git"));
  fs::create_symlink("/dev/null", at("to-device"));
  for (const char* hidden : {"CON", "aux.txt", "bad\xFF" "name", "tab\tname", "trailing."}) write_file(at(hidden), "x");
  write_file(at("id_rsa"), "key");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

  auto listing = list_folder(folder_, "");
  ASSERT_TRUE(listing);
  std::map<std::string, ListingEntry> by_name;
  for (const auto& entry : listing->entries) by_name[entry.name] = entry;
  EXPECT_EQ(names(*listing),
            (std::vector<std::string>{"docs", "to-docs", "broken", "fifo", "id_rsa", "to-device", "to-git", "to-outside"}));
  EXPECT_EQ(by_name["to-docs"].kind, "dir");
  EXPECT_TRUE(by_name["to-docs"].link);
  for (const char* other : {"to-outside", "broken", "to-git", "to-device"}) {
    EXPECT_EQ(by_name[other].kind, "other") << other;
    EXPECT_TRUE(by_name[other].link) << other;
    EXPECT_EQ(by_name[other].size_bytes, std::nullopt) << other;
  }
  EXPECT_EQ(by_name["fifo"].kind, "other");
  EXPECT_FALSE(by_name["fifo"].link);
  EXPECT_TRUE(by_name["id_rsa"].sensitive);
  EXPECT_EQ(by_name["id_rsa"].size_bytes, 3U);
  EXPECT_FALSE(by_name["docs"].sensitive);
}

TEST_F(FilesTest, ListingRefusals) {
  write_file(at("a.txt"), "x");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", at("out"));
  EXPECT_EQ(list_folder(folder_, "a.txt").error().message, kNotAFolder);
  EXPECT_EQ(list_folder(folder_, "out").error().message, kPathLeadsOut);
  EXPECT_EQ(list_folder(folder_, "missing").error().message, kNoSuchPath);
  EXPECT_EQ(list_folder(folder_, "../x").error().message, kPathNotAllowed);
}

TEST_F(FilesTest, TextBoundaries) {
  const struct {
    std::size_t size;
    bool truncated;
  } cases[] = {{kTextLimit, false}, {kTextLimit + 1, true}};
  for (const auto& c : cases) {
    const std::string text = lines_of(c.size);
    write_file(at("t.txt"), text);
    const std::string cut = text.substr(0, text.rfind('\n', kTextLimit - 1) + 1);

    auto read = read_file_blocking(folder_, "t.txt");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->truncated, c.truncated);
    EXPECT_EQ(*read->content, c.truncated ? cut : text);
    EXPECT_EQ(read->sha256, sha256_hex(text));
    EXPECT_EQ(read->size_bytes, c.size);

    auto preview = read_folder_file(folder_, "t.txt");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->kind, "text");
    EXPECT_EQ(preview->truncated, c.truncated);
    EXPECT_EQ(*preview->content, c.truncated ? cut : text);
  }
  // No line feed at all: the first 256 KiB stay whole.
  write_file(at("one-line"), std::string(kTextLimit + 10, 'a'));
  EXPECT_EQ(read_file_blocking(folder_, "one-line")->content->size(), kTextLimit);
}

TEST_F(FilesTest, LargeFilesAndTheHash) {
  const std::string big = lines_of(2 * 1024 * 1024);
  write_file(at("big.txt"), big);
  auto read = read_file_blocking(folder_, "big.txt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size_bytes, 2'097'152U);
  EXPECT_EQ(read->sha256, std::nullopt);
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(*read->content, big.substr(0, big.rfind('\n', kTextLimit - 1) + 1));

  write_file(at("exact"), std::string(kHashLimit, 'x'));
  EXPECT_EQ(read_file_blocking(folder_, "exact")->sha256, sha256_hex(std::string(kHashLimit, 'x')));
  write_file(at("over"), std::string(kHashLimit + 1, 'x'));
  EXPECT_EQ(read_file_blocking(folder_, "over")->sha256, std::nullopt);

  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(FilesTest, SparseFileIsReadOnlyToItsLimit) {
  {
    base::UniqueFd fd(::open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{2} << 30), 0);
  }
  auto read = read_file_blocking(folder_, "sparse");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size_bytes, std::uint64_t{2} << 30);
  EXPECT_TRUE(read->binary);
  EXPECT_EQ(read->content, std::nullopt);
  EXPECT_FALSE(read->truncated);
  EXPECT_EQ(read->sha256, std::nullopt);
  auto preview = read_folder_file(folder_, "sparse");
  EXPECT_EQ(preview->kind, "binary");
  EXPECT_EQ(preview->size_bytes, std::uint64_t{2} << 30);
}

TEST_F(FilesTest, BinaryOnlyWhenTheFirstBytesHoldANul) {
  write_file(at("late-nul"), std::string(kBinaryProbe, 'a') + std::string(1, '\0') + "tail");
  EXPECT_FALSE(read_file_blocking(folder_, "late-nul")->binary);
  EXPECT_EQ(read_folder_file(folder_, "late-nul")->kind, "text");
  std::string early(kBinaryProbe, 'a');
  early.back() = '\0';
  write_file(at("early-nul"), early);
  auto read = read_file_blocking(folder_, "early-nul");
  EXPECT_TRUE(read->binary);
  EXPECT_EQ(read->content, std::nullopt);
  EXPECT_EQ(read->sha256, sha256_hex(early));
  // Invalid UTF-8 is shown with replacement characters.
  write_file(at("latin1"), "caf\xE9\n");
  EXPECT_EQ(read_file_blocking(folder_, "latin1")->content, "caf\xEF\xBF\xBD\n");
}

TEST_F(FilesTest, SecretsAreRefusedToTheAssistantAndHiddenFromThePerson) {
  write_file(at("id_rsa"), "ssh key");
  write_file(at("keys/notes.txt"), "ok");
  write_file(at("config.ini"), "user=a\n-----BEGIN EC PRIVATE KEY-----\nMHc\n");
  fs::create_symlink("id_rsa", at("innocent"));
  for (const char* path : {"id_rsa", "config.ini", "innocent"}) {
    auto read = read_file_blocking(folder_, path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().kind, base::ErrorKind::ToolDenied) << path;
    EXPECT_EQ(read.error().message, kSecretRefused) << path;
    auto preview = read_folder_file(folder_, path);
    ASSERT_TRUE(preview) << path;
    EXPECT_EQ(preview->kind, "sensitive") << path;
    EXPECT_EQ(preview->content, std::nullopt) << path;
  }
  EXPECT_EQ(read_folder_file(folder_, "id_rsa")->size_bytes, 7U);
  EXPECT_EQ(base::write_json(*read_folder_file(folder_, "id_rsa")),
            R"({"path":"id_rsa","size_bytes":7,"kind":"sensitive","content":null,"truncated":false})");
  EXPECT_TRUE(read_file_blocking(folder_, "keys/notes.txt"));
}

TEST_F(FilesTest, LinksAreReportedAsTheirTargets) {
  write_file(at("docs/notes.md"), "# notes\n");
  fs::create_symlink("docs/notes.md", at("notes"));
  auto read = read_file_blocking(folder_, "notes");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, "docs/notes.md");
  EXPECT_EQ(read_folder_file(folder_, "notes")->path, "docs/notes.md");
}

TEST_F(FilesTest, FilesThatAreNotPlainAreRefused) {
  write_file(at("a.txt"), "a");
  fs::create_hard_link(at("a.txt"), at("b.txt"));
  fs::create_directories(at("dir"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const struct {
    const char* path;
    std::string_view message;
  } cases[] = {{"a.txt", kHardLinked}, {"dir", kNotAFile}, {"fifo", kNotAFile}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_blocking(folder_, c.path).error().message, c.message) << c.path;
    EXPECT_EQ(read_folder_file(folder_, c.path).error().message, c.message) << c.path;
  }
}

TEST_F(FilesTest, AFileSwappedAfterItsPathWasResolvedIsRefused) {
  write_file(at("a.txt"), "first");
  write_file(at("b.txt"), "second");
  auto resolved = resolve_folder_path(folder_, "a.txt");
  ASSERT_TRUE(resolved);
  // Opened by its resolved path, checked against what the relative path names now.
  EXPECT_EQ(open_file_checked(folder_, "b.txt", *resolved).error().message, kFileChanged);
  EXPECT_TRUE(open_file_checked(folder_, "a.txt", *resolved));
  fs::remove(at("a.txt"));
  EXPECT_EQ(open_file_checked(folder_, "a.txt", *resolved).error().message, kFileUnreadable);
}

}  // namespace
}  // namespace quorvel::workspace
