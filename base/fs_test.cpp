/*
 * Tests the file system helpers against real folders, links, pipes and modes under a fresh
 * temporary root. The cases cover the choice of a private temporary base, reading regular files,
 * unique folder names, canonical paths and tree removal. Candidates for the temporary base are
 * passed in as a TempEnvironment value, so the cases steer the choice without changing the
 * process's variables. Expected refusals are checked by error code where the reason matters, and
 * by the state left on disk where nothing may be touched.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>

namespace quorvel::base::fs {
namespace {

namespace stdfs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; root_ is taken from it only after the call succeeded.
    std::string pattern = (stdfs::temp_directory_path() / "qv-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights come back first, since remove_all cannot empty a folder it may not list or
    // write. Errors go to a local code, so a failed cleanup does not throw out of the teardown.
    stdfs::permissions(root_, stdfs::perms::owner_all, ignored);
    stdfs::remove_all(root_, ignored);
  }
  // The mode is set in a second step because the umask would cut it at creation. With a nested
  // name such as "tree/a/b/c", the requested mode goes to the last folder alone.
  path dir(const std::string& name, stdfs::perms perms) {
    path p = root_ / name;
    stdfs::create_directories(p);
    stdfs::permissions(p, perms);
    return p;
  }
  static void write(const path& p) { std::ofstream(p) << "x"; }

  path root_;
};

// prefix followed by exactly six characters from A-Z, a-z, 0-9.
bool has_name_form(const std::string& name, const std::string& prefix) {
  // The size test comes first: it keeps begin() plus the prefix length inside the string. With the
  // 13 characters of "quorvel-turn-", a matching name has exactly 19.
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

unsigned mode_of(const path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // 07777 keeps the set-id and sticky bits beside the permissions, so a stray one would fail a
  // comparison with 0700.
  return st.st_mode & 07777;
}

TEST_F(FsTest, PrivateBaseUsesAPrivateTmpdirOrXdgDirectly) {
  path priv = dir("priv", stdfs::perms::owner_all);
  path shared = dir("shared", stdfs::perms::all);
  stdfs::create_directory_symlink(priv, root_ / "link");

  EXPECT_EQ(private_temp_base({.tmpdir = priv.string(), .xdg_runtime_dir = {}}), priv);
  // The shared TMPDIR has mode 0777, so a private XDG_RUNTIME_DIR wins before any folder is made
  // inside TMPDIR.
  EXPECT_EQ(private_temp_base({.tmpdir = shared.string(), .xdg_runtime_dir = priv.string()}), priv);
  // A link to a private folder is not the folder: it falls through like a shared one.
  EXPECT_EQ(private_temp_base({.tmpdir = (root_ / "link").string(), .xdg_runtime_dir = priv.string()}), priv);
  EXPECT_EQ(private_temp_base({.tmpdir = "relative", .xdg_runtime_dir = priv.string()}), priv);
}

TEST_F(FsTest, PrivateBaseMakesItsOwnFolderInsideASharedTmpdir) {
  path shared = dir("shared", stdfs::perms::all);
  path expected = shared / ("quorvel-" + std::to_string(::geteuid()));
  // The umask belongs to the whole process, so it is put back right after the call, before
  // ASSERT_TRUE can leave the test early.
  mode_t old_mask = ::umask(0277);  // would leave 0500 without the explicit chmod
  auto base = private_temp_base({.tmpdir = shared.string(), .xdg_runtime_dir = {}});
  ::umask(old_mask);
  ASSERT_TRUE(base.has_value()) << base.error().message();
  EXPECT_EQ(*base, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  // The second call finds the folder already there and has to accept it, since it is a real folder
  // with mode 0700 and the same owner.
  EXPECT_EQ(private_temp_base({.tmpdir = shared.string(), .xdg_runtime_dir = {}}), expected);
}

TEST_F(FsTest, PrivateBaseSkipsAnUnusableTmpdirAndRefusesAFolderItDidNotMakePrivate) {
  path shared = dir("shared", stdfs::perms::all);
  path system_tmp = dir("system-tmp", stdfs::perms::all);
  const std::string own = "quorvel-" + std::to_string(::geteuid());
  path inside = shared / own;
  path last = system_tmp / own;
  // All three candidates are set here, so the result does not depend on the temporary folder of
  // the machine running the test.
  const TempEnvironment env{.tmpdir = shared.string(), .xdg_runtime_dir = {}, .shared_tmp = system_tmp.string()};

  // TMPDIR's own folder is not ours to use: the shared temporary folder's is made instead.
  stdfs::create_directory(inside);
  // 0700 plus group read 0040 and group execute 0010 gives 0750: owned by the right user, yet open
  // to the group.
  stdfs::permissions(inside, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  EXPECT_EQ(private_temp_base(env), last);
  EXPECT_EQ(mode_of(inside), 0750u);  // left as found
  EXPECT_EQ(mode_of(last), 0700u);

  // The last candidate is refused as found too: a folder it did not make private, a link, a file.
  stdfs::permissions(last, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  // temp_base_path still names the folder that private_temp_base refuses, so the path alone says
  // nothing about whether it may be used.
  EXPECT_EQ(temp_base_path(env), last);
  EXPECT_EQ(private_temp_base(env).error(), std::errc::permission_denied);
  EXPECT_EQ(mode_of(last), 0750u);
  // remove deletes an empty folder, a link itself or a file, which clears the same name for the
  // next kind of entry.
  stdfs::remove(last);
  stdfs::create_directory_symlink(dir("elsewhere", stdfs::perms::owner_all), last);
  EXPECT_FALSE(private_temp_base(env).has_value());
  stdfs::remove(last);
  write(last);
  EXPECT_FALSE(private_temp_base(env).has_value());
  stdfs::remove(last);

  // A TMPDIR that names a missing folder or a file is skipped: XDG_RUNTIME_DIR, then the shared one.
  path priv = dir("priv", stdfs::perms::owner_all);
  write(root_ / "file");
  for (const path& tmpdir : {root_ / "missing", root_ / "file"}) {
    EXPECT_EQ(private_temp_base({.tmpdir = tmpdir.string(), .xdg_runtime_dir = {}, .shared_tmp = system_tmp.string()}),
              last)
        << tmpdir;
    EXPECT_EQ(private_temp_base({.tmpdir = tmpdir.string(), .xdg_runtime_dir = priv.string(),
                                 .shared_tmp = system_tmp.string()}),
              priv)
        << tmpdir;
  }
}

TEST_F(FsTest, PrivateBaseRefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by someone else";
  path shared = dir("shared", stdfs::perms::all);
  // The name ends in 0 because the test gets this far only with effective user id 0.
  path fallback = shared / "quorvel-0";
  stdfs::create_directory(fallback);
  stdfs::permissions(fallback, stdfs::perms::owner_all);
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  // TMPDIR and the shared folder are the same here, so no other candidate can rescue the call. The
  // mode is already 0700, which leaves the owner as the reason for the refusal.
  EXPECT_EQ(private_temp_base({.tmpdir = shared.string(), .xdg_runtime_dir = {}, .shared_tmp = shared.string()}).error(),
            std::errc::permission_denied);
}

TEST_F(FsTest, ReadsOnlyRegularFilesAndNeverBlocks) {
  std::ofstream(root_ / "file") << "some";
  EXPECT_EQ(read_regular_file(root_ / "file"), "some");
  stdfs::create_symlink(root_ / "file", root_ / "link");
  EXPECT_EQ(read_regular_file(root_ / "link"), "some");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait
  EXPECT_EQ(read_regular_file(root_ / "fifo").error(), std::errc::invalid_argument);
  // A folder and a device can both be opened for reading, so the refusal has to come from the
  // file's type and not from a failed open.
  EXPECT_EQ(read_regular_file(root_).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular_file("/dev/null").error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular_file(root_ / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FsTest, UniqueDirsHaveTheNameFormAndDiffer) {
  auto a = make_unique_dir(root_, "quorvel-turn-");
  auto b = make_unique_dir(root_, "quorvel-turn-");
  // Both results are dereferenced below, so the test has to stop here if either call failed.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(has_name_form(a->filename().string(), "quorvel-turn-"));
  EXPECT_TRUE(stdfs::is_directory(*a));
  // A missing parent is an error and is not created on the way.
  EXPECT_EQ(make_unique_dir(root_ / "missing", "x-").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FsTest, CanonicalPathIsWhatRealpathGives) {
  // The temporary folder may itself be reached through a link; starting from its canonical form
  // keeps that out of the expected paths.
  const path base = stdfs::canonical(root_);
  stdfs::create_directories(base / "a/b");
  write(base / "a/b/f");
  // A relative target is resolved from the folder that holds the link, so "a/b" means base/a/b. By
  // the same rule "loop" below points at itself.
  stdfs::create_directory_symlink("a/b", base / "to-b");
  stdfs::create_symlink(base / "a/b/f", base / "to-f");
  stdfs::create_symlink("missing", base / "dangling");
  stdfs::create_symlink("loop", base / "loop");
  for (const path& p : {base / "to-b/f", base / "to-f", base / "a/./b/../b", base / "to-b", base}) {
    EXPECT_EQ(canonical_path(p).value(), stdfs::canonical(p)) << p;
  }
  EXPECT_EQ(canonical_path(base / "dangling").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(canonical_path(base / "missing/x").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(canonical_path(base / "loop").error(), std::errc::too_many_symbolic_link_levels);
  // f is a regular file, so a path that continues below it fails as "not a directory" and not as
  // "missing".
  EXPECT_EQ(canonical_path(base / "a/b/f/x").error(), std::errc::not_a_directory);
}

TEST_F(FsTest, RemoveTreeNeverFollowsLinks) {
  path outside = dir("outside", stdfs::perms::owner_all);
  write(outside / "keep.txt");
  // dir returns the deepest folder; three steps up from tree/a/b/c lead back to tree.
  path tree = dir("tree/a/b/c", stdfs::perms::owner_all).parent_path().parent_path().parent_path();
  write(tree / "a" / "b" / "file");
  stdfs::create_symlink(outside / "keep.txt", tree / "file-link");
  stdfs::create_directory_symlink(outside, tree / "a" / "dir-link");
  stdfs::create_symlink(root_ / "nowhere", tree / "dangling");

  ASSERT_TRUE(remove_tree(tree).has_value());
  // symlink_status looks at the entry itself. A plain exists would follow a link, and a leftover
  // dangling one would pass for removed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));

  // The target itself a link: only the link goes.
  stdfs::create_directory_symlink(outside, root_ / "top-link");
  // Appending "" adds a trailing slash, which normally makes the system resolve the link to its
  // folder; the call still has to take away just the link.
  ASSERT_TRUE(remove_tree(root_ / "top-link" / "").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "top-link")));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));

  EXPECT_EQ(remove_tree(root_ / "gone").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorvel::base::fs
