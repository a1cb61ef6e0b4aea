/*
 * Exercises the creation, checking and removal of scratch folders, and the quoting of sandbox
 * paths, on a real file system. Each fixture test works below its own mkdtemp folder, which
 * TearDown makes accessible again and deletes. A ScratchDir comes from create_scratch_dir, may go
 * through remove_scratch_tree, and is released by drop_scratch_dir or at the end of its scope. Two
 * results are read together: the path returned by remove_scratch_tree says the tree is kept, and
 * armed() says whether the release may still remove it.
 */
#include "scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/fs.hpp"

namespace quorvel::providers {
namespace {

namespace stdfs = std::filesystem;

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "qv-scratch-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and `pattern` holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Scratch paths are expected in canonical form, so comparing them with paths built on root_
    // works only if root_ has its symlinks resolved too.
    root_ = stdfs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    for (auto it = stdfs::recursive_directory_iterator(root_, ignored); it != stdfs::recursive_directory_iterator();
         it.increment(ignored)) {
      // The iterator opens a folder only when it is incremented, so adding the owner's bits here
      // comes in time for the descent into it. Links are skipped because permissions() follows
      // them and would change the target.
      if (!it->is_symlink()) stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    }
    stdfs::remove_all(root_, ignored);
  }
  ScratchDir make() {
    auto scratch = create_scratch_dir(root_ / "turns");
    EXPECT_TRUE(scratch.has_value()) << (scratch ? "" : scratch.error().message);
    return std::move(*scratch);
  }
  static void touch(const stdfs::path& p) { std::ofstream(p) << "x"; }

  stdfs::path root_;
};

unsigned mode_of(const stdfs::path& p) {
  // lstat reports on the path itself, so a link put in place of a folder would not pass with its
  // target's mode.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(ScratchTest, IsNewPrivateAndNamedUnderAnyUmask) {
  // With mask 0 nothing is filtered out, so 0700 must come from the creation itself; with 077 the
  // ancestors are made under the strictest mask of the three.
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    // The umask belongs to the whole process, so it is put back straight after the call, before an
    // assertion can leave the test.
    mode_t old = ::umask(mask);
    auto scratch = create_scratch_dir(root_ / "a" / "b" / "turns");  // ancestors made too
    ::umask(old);
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message;
    const auto& p = scratch->path();
    EXPECT_EQ(p, stdfs::canonical(p));
    EXPECT_EQ(p.parent_path(), root_ / "a" / "b" / "turns");
    std::string name = p.filename().string();
    // 13 characters of prefix and 6 random ones make 19. This has to be an ASSERT, since begin() +
    // 13 below would run past the end of a shorter name.
    ASSERT_EQ(name.size(), 19u);
    EXPECT_TRUE(name.starts_with("quorvel-turn-"));
    EXPECT_TRUE(std::all_of(name.begin() + 13, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; }));
    EXPECT_EQ(mode_of(p), 0700u);
  }
}

TEST_F(ScratchTest, ReleaseRemovesTheTreeButNotWhatLinksPointTo) {
  stdfs::path outside = root_ / "outside";
  stdfs::create_directories(outside / "dir");
  touch(outside / "file");
  touch(outside / "dir" / ".git");  // would keep the tree if the link were walked
  stdfs::path made;
  {
    auto scratch = make();
    made = scratch.path();
    stdfs::create_directories(made / "sub" / "deeper");
    touch(made / "sub" / "deeper" / "f");
    stdfs::create_symlink(outside / "file", made / "file-link");
    stdfs::create_directory_symlink(outside / "dir", made / "sub" / "dir-link");
    EXPECT_EQ(remove_scratch_tree(scratch), std::nullopt);
    EXPECT_TRUE(scratch.armed());
  }
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(made)));
  EXPECT_TRUE(stdfs::exists(outside / "file"));
  EXPECT_TRUE(stdfs::exists(outside / "dir" / ".git"));
}

TEST_F(ScratchTest, CheckKeepsTreesItCannotShowSafe) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> fill;
    bool kept;
  };
  auto chain = [](int levels) {
    // `levels` is captured by value because the returned closure is called long after chain() has
    // returned.
    return [levels](const stdfs::path& p) {
      stdfs::path at = p;
      for (int i = 0; i < levels; ++i) at /= "d";
      stdfs::create_directories(at);
    };
  };
  auto files = [](int count) {
    return [count](const stdfs::path& p) {
      for (int i = 0; i < count; ++i) touch(p / std::to_string(i));
    };
  };
  // The limits are tested from both sides: 10,000 entries or 64 levels may go, one more of either
  // keeps the tree. The .git cases show that letter case and trailing dots or blanks do not matter
  // and that a file, folder or link counts alike, while a leading blank or an extra byte makes a
  // different name.
  std::vector<Case> cases = {
      {".git folder deep inside", [](const stdfs::path& p) { stdfs::create_directories(p / "a" / "b" / ".git"); }, true},
      {".GIT file", [](const stdfs::path& p) { touch(p / ".GIT"); }, true},
      {".Git with dots and blanks", [](const stdfs::path& p) { touch(p / ".Git. . "); }, true},
      {".git link", [](const stdfs::path& p) { stdfs::create_symlink("/nowhere", p / ".git"); }, true},
      {"names that only resemble it", [](const stdfs::path& p) {
         touch(p / ".gitignore");
         touch(p / "x.git");
         touch(p / " .git");
         touch(p / ".git\xff");
       }, false},
      {"10,000 entries", files(10'000), false},
      {"10,001 entries", files(10'001), true},
      {"64 nested folders", chain(64), false},
      {"65 nested folders", chain(65), true},
  };
  for (const auto& c : cases) {
    auto scratch = make();
    stdfs::path p = scratch.path();
    c.fill(p);
    auto kept = remove_scratch_tree(scratch);
    EXPECT_EQ(kept.has_value(), c.kept) << c.what;
    // armed() has to be read before the drop below, which takes the object over. A kept tree
    // leaves it disarmed, and that is why the drop then leaves the folder on disk.
    EXPECT_EQ(scratch.armed(), !c.kept) << c.what;
    if (kept) {
      EXPECT_EQ(*kept, p) << c.what;
    }
    drop_scratch_dir(std::move(scratch));
    EXPECT_EQ(stdfs::exists(p), c.kept) << c.what;
    std::error_code ignored;
    stdfs::remove_all(p, ignored);
  }
}

// A root in the private temporary base: the base is made at first use, and one that is not
// private (or not ours) makes the root fail rather than hold scratch folders.
TEST_F(ScratchTest, ARootInTheTemporaryBaseChecksTheBaseFirst) {
  const stdfs::path shared = root_ / "tmp";
  stdfs::create_directory(shared);
  // Everybody may write to the parent, so the privacy checked further down must come from the base
  // folder's own mode.
  stdfs::permissions(shared, stdfs::perms::all);
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv changes the variable.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto tmpdir = saved("TMPDIR");
  const auto runtime = saved("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", shared.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // Asked for only after both variables are changed, since the expected path lies under the new
  // TMPDIR.
  const stdfs::path base = base::fs::temp_base_path();
  EXPECT_EQ(base, shared / ("quorvel-" + std::to_string(::geteuid())));
  {
    auto scratch = create_scratch_dir(base / "quorvel-desktop-turns");
    EXPECT_TRUE(scratch.has_value());
    EXPECT_EQ(mode_of(base), 0700u);
  }
  // 0755 gives others no write access, only reading and traversal, and that is already enough for
  // a refusal.
  stdfs::permissions(base, stdfs::perms(0755));
  auto refused = create_scratch_dir(base / "quorvel-desktop-turns");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the scratch root cannot be created");
  // A variable that was absent is removed again, as an empty value would not be the same state.
  tmpdir ? ::setenv("TMPDIR", tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
}

TEST_F(ScratchTest, UnreadableFolderKeepsTheTree) {
  // Root reads every folder, so as root the check runs in a child process as nobody.
  bool as_root = ::geteuid() == 0;
  stdfs::path home = root_ / "own";
  stdfs::create_directory(home);
  if (as_root) {
    // Others get only the execute bit on root_: user 65534 can pass through to `home`, which it
    // owns, but cannot list root_.
    stdfs::permissions(root_, stdfs::perms::owner_all | stdfs::perms::others_exec);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  }
  auto scenario = [&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The return codes keep the outcomes apart: 2 for failed setup, 3 for no scratch folder, 1 for
    // a tree not kept, 0 for success.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    auto scratch = create_scratch_dir(home / "turns");
    if (!scratch) return 3;
    stdfs::path locked = scratch->path() / "locked";
    stdfs::create_directory(locked);
    stdfs::permissions(locked, stdfs::perms::none);
    // An empty optional never equals a path, so this is true only if the tree was kept and the
    // very same path was reported.
    bool kept = remove_scratch_tree(*scratch) == scratch->path();
    stdfs::permissions(locked, stdfs::perms::owner_all);
    return kept ? 0 : 1;
  };
  if (as_root) {
    // This style runs the test binary again for the child instead of continuing from a bare fork.
    // The change of user stays in that child, as it could not be undone here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(scenario()), ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EQ(scenario(), 0);
  }
}

TEST_F(ScratchTest, FolderGoneOrReplacedBeforeTheRelease) {
  {
    auto scratch = make();
    // With the folder already gone there is nothing to keep, so the object stays armed and its
    // release has to cope with a missing path.
    stdfs::remove(scratch.path());
    EXPECT_EQ(remove_scratch_tree(scratch), std::nullopt);
    EXPECT_TRUE(scratch.armed());
  }
  stdfs::path target = root_ / "target";
  stdfs::create_directory(target);
  touch(target / "precious");
  stdfs::path p;
  {
    auto scratch = make();
    p = scratch.path();
    stdfs::remove(p);
    // The path now leads to a folder the scratch object never made; following the link would
    // delete `precious`.
    stdfs::create_directory_symlink(target, p);
    EXPECT_EQ(remove_scratch_tree(scratch), p);
    EXPECT_EQ(remove_scratch_tree(scratch), std::nullopt);  // kept is final
  }
  EXPECT_TRUE(stdfs::is_symlink(p));
  EXPECT_TRUE(stdfs::exists(target / "precious"));
}

TEST_F(ScratchTest, RootThatIsAFileIsRefused) {
  touch(root_ / "file");
  auto scratch = create_scratch_dir(root_ / "file");
  ASSERT_FALSE(scratch.has_value());
  EXPECT_EQ(scratch.error(), (base::EngineError{base::ErrorKind::Sandbox, "the scratch root cannot be created"}));
  // A path below a regular file cannot be created either, so the refusal also covers a root whose
  // parent is no folder.
  EXPECT_FALSE(create_scratch_dir(root_ / "file" / "below").has_value());
}

TEST_F(ScratchTest, ConcurrentCreationsGetTheirOwnFolders) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  // Each thread appends only to its own inner vector and the outer one never grows, so no lock is
  // needed. Keeping the objects here also keeps their folders in place, so no name becomes free
  // for reuse before the count.
  std::vector<std::vector<ScratchDir>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto scratch = create_scratch_dir(root_ / "turns");
        if (scratch) made[static_cast<std::size_t>(t)].push_back(std::move(*scratch));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<stdfs::path> paths;
  for (const auto& list : made) {
    for (const auto& scratch : list) paths.insert(scratch.path());
  }
  // 4 threads times 50 folders gives 200; a failed creation or a path handed out twice would make
  // the set smaller.
  EXPECT_EQ(paths.size(), std::size_t{kThreads * kEach});
}

TEST(QuoteSandboxPath, QuotesOnlyWhatNeedsNoEscaping) {
  EXPECT_EQ(quote_sandbox_path("/Users/x/My Folder/\xC3\xA9t\xC3\xA9"), "\"/Users/x/My Folder/\xC3\xA9t\xC3\xA9\"");
  EXPECT_EQ(quote_sandbox_path("/"), "\"/\"");
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // \xA0 escape.
  EXPECT_EQ(quote_sandbox_path("/a\xC2\xA0" "b"), "\"/a\xC2\xA0" "b\"");  // U+00A0 is not a control
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so the last case is six characters with a NUL inside
  // rather than a string that ends at "/nul".
  for (std::string_view bad : {""sv, "relative/path"sv, "/tab\there"sv, "/quote\"d"sv, "/back\\slash"sv,
                               "/nel\xC2\x85"sv, "/del\x7F"sv, "/nul\0x"sv}) {
    auto quoted = quote_sandbox_path(bad);
    ASSERT_FALSE(quoted.has_value()) << bad;
    EXPECT_EQ(quoted.error(),
              (base::EngineError{base::ErrorKind::Sandbox, "a sandbox path cannot be expressed safely"}));
  }
  EXPECT_EQ(quote_sandbox_path("/bad\xFF").error().message, "a sandbox path is not UTF-8");
}

}  // namespace
}  // namespace quorvel::providers
