#include "workspace/agent/write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_staging.hpp"
#include "workspace/agent/files.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.id = 1;
    folder_.root = fs::canonical(temp_.path()) / "root";
    fs::create_directories(folder_.root);
  }

  fs::path at(std::string_view relative) const { return folder_.root / relative; }

  base::Result<FileWritten> write(std::string path, std::string content, std::optional<std::string> base = {}) {
    WriteInput input{.workspace = {}, .path = std::move(path), .content = std::move(content), .base_sha256 = std::move(base)};
    auto prepared = prepare_write_blocking(folder_, input);
    if (!prepared) return std::unexpected(prepared.error());
    return commit_change_blocking(*prepared, folder_, revoked_);
  }

  base::Result<FileWritten> edit(std::string path, std::string old_text, std::string new_text) {
    EditInput input{.workspace = {}, .path = path, .base_sha256 = sha256_hex(read_file(at(path))),
                    .old_text = std::move(old_text), .new_text = std::move(new_text)};
    auto prepared = prepare_edit_blocking(folder_, input);
    if (!prepared) return std::unexpected(prepared.error());
    return commit_change_blocking(*prepared, folder_, revoked_);
  }

  // Names in the folder that a replacement's temporary file would have.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.root)) {
      if (entry.path().filename().string().starts_with(".quorvel-")) found.push_back(entry.path().string());
    }
    return found;
  }

  base::test::SharedTempDir temp_{"qv-write-"};
  OpenFolder folder_;
  base::async::WatchSender<bool> revoked_{false};
};

void expect_error(const auto& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

TEST_F(WriteTest, NewFileMakesItsFoldersOnlyAtTheCommit) {
  WriteInput input{.workspace = {}, .path = "a/b/c.txt", .content = "hello", .base_sha256 = {}};
  auto prepared = prepare_write_blocking(folder_, input);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_TRUE(prepared->create);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(std::get<FileWrite>(approval_change(*prepared)).size, 5U);

  auto written = commit_change_blocking(*prepared, folder_, revoked_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(at("a/b/c.txt")), "hello");
  EXPECT_TRUE(written->created);
  EXPECT_EQ(written->path, "a/b/c.txt");
  EXPECT_EQ(written->size_bytes, 5U);
  EXPECT_EQ(written->sha256, sha256_hex("hello"));
  EXPECT_EQ(fs::status(at("a/b")).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(WriteTest, ReplacingNeedsTheCurrentHashAndKeepsTheModeWithoutATemporaryFile) {
  write_file(at("s.sh"), "old");
  ASSERT_EQ(::chmod(at("s.sh").c_str(), 0751), 0);
  expect_error(write("s.sh", "new"), ErrorKind::InvalidRequest, kReplaceWithoutBase);
  expect_error(write("s.sh", "new", sha256_hex("other")), ErrorKind::InvalidRequest, kChangedSinceRead);
  expect_error(write("missing.txt", "new", sha256_hex("")), ErrorKind::InvalidRequest, kCreateWithBase);

  auto written = write("s.sh", "new", upper(sha256_hex("old")));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_FALSE(written->created);
  EXPECT_EQ(read_file(at("s.sh")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(at("s.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751U);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(WriteTest, SizeLimitsPassAndFailAtTheirBoundaries) {
  EXPECT_TRUE(write("at-limit", std::string(kWriteLimit, 'x')));
  expect_error(write("over-limit", std::string(kWriteLimit + 1, 'x')), ErrorKind::InvalidRequest, kWriteTooLong);

  // An existing file of 1 MiB may be changed; one byte more may not.
  write_file(at("big"), std::string(kChangeLimit, 'y'));
  EXPECT_TRUE(write("big", "small", sha256_hex(std::string(kChangeLimit, 'y'))));
  write_file(at("bigger"), std::string(kChangeLimit + 1, 'y'));
  expect_error(write("bigger", "small", sha256_hex(std::string(kChangeLimit + 1, 'y'))), ErrorKind::InvalidRequest,
               kTooLargeToChange);

  // An edit may grow a file to 1 MiB, not beyond.
  write_file(at("grow"), std::string(kChangeLimit - 2, 'z') + "ab");
  EXPECT_TRUE(edit("grow", "ab", "cd"));
  expect_error(edit("grow", "cd", "cde"), ErrorKind::InvalidRequest, kTooLargeToChange);
}

TEST_F(WriteTest, LinksAndHardLinksOnThePathAreRefused) {
  fs::create_directories(at("real"));
  write_file(at("real/f"), "x");
  fs::create_directory_symlink(at("real"), at("inside"));  // points inside the folder
  fs::create_symlink(at("real/f"), at("file-link"));
  ASSERT_EQ(::link(at("real/f").c_str(), at("real/hard").c_str()), 0);
  write_file(at("plain"), "p");

  expect_error(write("inside/new", "x"), ErrorKind::InvalidRequest, kLinkOnPath);
  expect_error(write("file-link", "x", sha256_hex("x")), ErrorKind::InvalidRequest, kLinkOnPath);
  expect_error(write("plain/below", "x"), ErrorKind::InvalidRequest, kLinkOnPath);
  expect_error(write("real/hard", "y", sha256_hex("x")), ErrorKind::InvalidRequest, kOtherHardLinks);
  expect_error(write("real", "y", sha256_hex("")), ErrorKind::InvalidRequest, kNotAFile);
  EXPECT_EQ(read_file(at("real/f")), "x");

  // A folder swapped for a link after the preparation is refused at the commit.
  fs::create_directories(at("later"));
  WriteInput input{.workspace = {}, .path = "later/new", .content = "x", .base_sha256 = {}};
  auto prepared = prepare_write_blocking(folder_, input);
  ASSERT_TRUE(prepared);
  fs::remove(at("later"));
  fs::create_directory_symlink(at("real"), at("later"));
  expect_error(commit_change_blocking(*prepared, folder_, revoked_), ErrorKind::InvalidRequest, kLinkOnPath);
  EXPECT_FALSE(fs::exists(at("real/new")));
}

TEST_F(WriteTest, ChangesBetweenPreparationAndCommitAreRefused) {
  WriteInput create{.workspace = {}, .path = "n.txt", .content = "ours", .base_sha256 = {}};
  auto prepared = prepare_write_blocking(folder_, create);
  ASSERT_TRUE(prepared);
  write_file(at("n.txt"), "theirs");  // another program got there first
  expect_error(commit_change_blocking(*prepared, folder_, revoked_), ErrorKind::InvalidRequest, kChangedSinceRead);
  EXPECT_EQ(read_file(at("n.txt")), "theirs");

  WriteInput replace{.workspace = {}, .path = "n.txt", .content = "ours", .base_sha256 = sha256_hex("theirs")};
  prepared = prepare_write_blocking(folder_, replace);
  ASSERT_TRUE(prepared);
  write_file(at("n.txt"), "changed");
  expect_error(commit_change_blocking(*prepared, folder_, revoked_), ErrorKind::InvalidRequest, kChangedSinceRead);
  prepared = prepare_write_blocking(folder_, WriteInput{{}, "n.txt", "ours", sha256_hex("changed")});
  ASSERT_TRUE(prepared);
  fs::remove(at("n.txt"));
  expect_error(commit_change_blocking(*prepared, folder_, revoked_), ErrorKind::InvalidRequest, kChangedSinceRead);
  EXPECT_FALSE(fs::exists(at("n.txt")));

  // A grant turned off before the commit leaves the folder as it was.
  prepared = prepare_write_blocking(folder_, create);
  ASSERT_TRUE(prepared);
  revoked_.send(true);
  expect_error(commit_change_blocking(*prepared, folder_, revoked_), ErrorKind::ToolDenied, kAccessTurnedOff);
  EXPECT_FALSE(fs::exists(at("n.txt")));
}

TEST_F(WriteTest, EditsReplaceExactlyOneOccurrence) {
  struct Case {
    std::string before, old_text, new_text;
    std::optional<std::string> after;  // none: refused with `message`
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"ab", "b", "c", "ac", {}},
      {"h\xC3\xA9llo w\xC3\xA9", "w\xC3\xA9", "you", "h\xC3\xA9llo you", {}},
      {"aaa", "aa", "b", {}, kOldTextRepeated},
      {"abab", "ab", "c", {}, kOldTextRepeated},
      {"abc", "", "x", {}, kOldTextMissing},
      {"abc", "d", "x", {}, kOldTextMissing},
      {std::string("a\0b", 3), "a", "x", {}, kBinaryEdit},
      {"a\xFF" "b", "a", "x", {}, kNotUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(at("e.txt"), c.before);
    auto result = edit("e.txt", c.old_text, c.new_text);
    if (c.after) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(read_file(at("e.txt")), *c.after);
      EXPECT_FALSE(result->created);
    } else {
      expect_error(result, ErrorKind::InvalidRequest, c.message);
      EXPECT_EQ(read_file(at("e.txt")), c.before);
    }
  }
  EditInput missing{.workspace = {}, .path = "none.txt", .base_sha256 = sha256_hex(""), .old_text = "a", .new_text = "b"};
  expect_error(prepare_edit_blocking(folder_, missing), ErrorKind::InvalidRequest, kNoSuchFile);
  write_file(at("e.txt"), "abc");
  EditInput stale{.workspace = {}, .path = "e.txt", .base_sha256 = sha256_hex("ab"), .old_text = "a", .new_text = "b"};
  expect_error(prepare_edit_blocking(folder_, stale), ErrorKind::InvalidRequest, kChangedSinceRead);
}

TEST_F(WriteTest, SecretsAndBadPathsAreRefusedBeforeAnythingIsOpened) {
  for (const char* path : {".env", "config/.env.production", "keys/server.pem"}) {
    SCOPED_TRACE(path);
    expect_error(write(path, "x"), ErrorKind::ToolDenied, kSecretRefused);
  }
  EXPECT_FALSE(fs::exists(at("config")));
  expect_error(write("", "x"), ErrorKind::InvalidRequest, kNameAFile);
  expect_error(write("../out", "x"), ErrorKind::InvalidRequest, kPathNotAllowed);
  expect_error(write(".git/config", "x"), ErrorKind::InvalidRequest, kPathNotAllowed);
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n";
  expect_error(write("k.txt", key), ErrorKind::ToolDenied, kSecretRefused);
  write_file(at("k.txt"), "x");
  expect_error(edit("k.txt", "x", key), ErrorKind::ToolDenied, kSecretRefused);
  write_file(at("held.txt"), key);
  expect_error(write("held.txt", "x", sha256_hex(key)), ErrorKind::ToolDenied, kSecretRefused);
}

TEST_F(WriteTest, AFailedReplacementLeavesNoTemporaryFile) {
  fs::create_directories(at("dir/inner"));
  base::UniqueFd root(::open(folder_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Renaming a file over a folder that holds something fails after the temporary file is written.
  expect_error(write_file_atomically(root.get(), "dir", "x", 0644, true), ErrorKind::InvalidRequest, kNotWritten);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::is_directory(at("dir/inner")));

  EXPECT_EQ(openat_path(root.get(), std::string_view("a\0b", 3), O_RDONLY).error(), EINVAL);
  EXPECT_EQ(renameat_path(root.get(), "dir", std::string_view("a\0b", 3)).error(), EINVAL);
}

}  // namespace
}  // namespace quorvel::workspace
