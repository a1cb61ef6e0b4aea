/*
 * Feeds profile text and small made-up file trees to plan_profile and checks the plan that comes
 * back. A test fills a FakeTree, whose system() answers the planner's questions from two maps, and
 * planned() parses the text and plans it. The describe functions flatten rules, mounts and device
 * nodes into short strings, so that an expectation shows content and order at once. Refusals are
 * tested by calling plan_profile directly and matching part of the reason. No real file system is
 * touched, and the Landlock bits are compared as numbers.
 */
#include "platform/sandbox/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/sandbox/landlock_abi.hpp"
#include "platform/sandbox/test_profiles.hpp"

namespace quorvel::platform::sandbox {
namespace {

namespace ll = landlock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = PathFacts::Type;

// A made-up tree: each path with its type; links as a path-to-target map.
struct FakeTree {
  // Keyed by canonical path. The map is sorted, so listings come back in a fixed order and the
  // expected rules and mounts can be compared as exact sequences.
  std::map<std::string, Type> entries;
  std::map<std::string, std::string> links;
  std::string interpreter;
  std::vector<std::string> runtime;

  // The three lambdas hold a pointer to this tree, so it must outlive the System, and later
  // changes to entries or links are seen through it. The interpreter and runtime folders are
  // copied here, so they have to be set before the call.
  [[nodiscard]] System system() const {
    return System{
        .inspect =
            [this](const std::string& path) {
              std::string canonical = path;
              // One pass over the links, replacing the matching prefix: with "/h/Pictures" leading
              // to "/data/pics", "/h/Pictures/a" becomes "/data/pics/a". The added slash in the
              // prefix test keeps "/h/Pictures2" from matching.
              for (const auto& [from, to] : links) {
                if (canonical == from || canonical.starts_with(from + "/")) {
                  canonical = to + canonical.substr(from.size());
                }
              }
              // The lookup uses the rewritten path. An unknown path is reported as Missing but
              // still carries its canonical form, which the planner can then name in a refusal.
              auto it = entries.find(canonical);
              return PathFacts{it == entries.end() ? Type::Missing : it->second, canonical};
            },
        .list =
            [this](const std::string& dir) {
              std::vector<DirEntry> found;
              for (const auto& [path, type] : entries) {
                // Keeps direct children only. For "/h" the search for a further slash starts at
                // index 3, so "/h/proj" stays and "/h/src/app" is dropped for the slash at index
                // 6. The root needs its own case, because "/" plus "/" would be a prefix of
                // nothing.
                if (path.starts_with(dir == "/" ? "/" : dir + "/") && path != dir &&
                    path.find('/', dir == "/" ? 1 : dir.size() + 1) == std::string::npos) {
                  // DirEntry has no kind for devices, so a device node is listed as a File; its
                  // real type comes from inspect.
                  found.push_back({path.substr(path.rfind('/') + 1),
                                   type == Type::Directory ? DirEntry::Kind::Directory : DirEntry::Kind::File});
                }
              }
              for (const auto& [from, to] : links) {
                if (from.starts_with(dir + "/") && from.find('/', dir.size() + 1) == std::string::npos) {
                  found.push_back({from.substr(from.rfind('/') + 1), DirEntry::Kind::Link});
                }
              }
              return found;
            },
        .find_git_entries =
            [this](const std::string& root) -> std::expected<std::vector<std::string>, std::string> {
          std::vector<std::string> found;
          for (const auto& [path, type] : entries) {
            if (path.starts_with(root + "/") && (path.ends_with("/.git") || path.ends_with("/.GIT"))) {
              found.push_back(path);
            }
          }
          return found;
        },
        .interpreter = interpreter,
        .runtime_folders = runtime};
  }
};

// Names groups of access bits from the widest to the narrowest. A group is named only when all its
// bits are present: write, truncate, read and ioctl without the directory rights fail both "read"
// and "write" and give "write-file+read-file+ioctl". A bit that completes no group adds no text.
std::string rights(std::uint64_t a) {
  std::string out;
  auto add = [&](std::uint64_t bits, std::string_view name) {
    if ((a & bits) == bits) {
      out += out.empty() ? "" : "+";
      out += name;
      // Named bits are taken out so that the smaller groups below do not name them again; without
      // this, a full "write" would also print "write-file" and "refer".
      a &= ~bits;
    }
  };
  add(ll::kReadFile | ll::kReadDir, "read");
  add(ll::kWriteFile | ll::kTruncate | ll::kRemoveDir | ll::kRemoveFile | ll::kMakeChar | ll::kMakeDir |
          ll::kMakeReg | ll::kMakeSock | ll::kMakeFifo | ll::kMakeBlock | ll::kMakeSym | ll::kRefer,
      "write");
  add(ll::kWriteFile | ll::kTruncate, "write-file");
  add(ll::kReadFile, "read-file");
  add(ll::kReadDir, "list");
  add(ll::kExecute, "exec");
  add(ll::kIoctlDev, "ioctl");
  add(ll::kRefer, "refer");
  return out;
}

std::vector<std::string> describe_rules(const Plan& plan) {
  std::vector<std::string> out;
  for (const LandlockRule& r : plan.rules) {
    out.push_back(r.path + " " + rights(r.access));
  }
  return out;
}

// Read-only and no-exec are printed for binds alone, so the flags of a mask are not compared by
// these strings. Skeleton entries follow in brackets, folders with a slash: "mask /h [src/app/]".
std::vector<std::string> describe_mounts(const Plan& plan) {
  std::vector<std::string> out;
  for (const MountStep& m : plan.mounts) {
    std::string line = (m.kind == MountStep::Kind::Mask ? "mask " : "bind ") + m.path;
    if (m.kind == MountStep::Kind::Bind) {
      line += m.read_only ? " ro" : "";
      line += m.no_exec ? " noexec" : "";
    }
    for (const SkeletonEntry& s : m.skeleton) {
      line += " [" + s.relative + (s.directory ? "/]" : "]");
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> describe_dev(const Plan& plan) {
  std::vector<std::string> out;
  for (const DeviceNode& n : plan.dev.nodes) {
    // The source is shown only when it differs from "/dev/" plus the name, so an ordinary
    // read-only node is just "null ro".
    out.push_back(n.name + (n.source == "/dev/" + n.name ? "" : " <- " + n.source) + (n.read_only ? " ro" : ""));
  }
  return out;
}

// For profiles that should be accepted. A refusal fails the test with its reason, and an empty
// Plan is returned so that the remaining expectations still run.
Plan planned(const std::string& text, const FakeTree& tree) {
  auto profile = parse_profile(text);
  EXPECT_TRUE(profile.has_value()) << text;
  auto plan = plan_profile(*profile, tree.system());
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error());
  return plan.value_or(Plan{});
}

// The shared base: "/h" serves as the home folder and "/t/s" as the scratch folder in the tests
// below. A test adds what it needs to its own copy, and whatever is not added counts as missing.
FakeTree system_tree() {
  FakeTree t;
  t.entries = {{"/", Type::Directory},           {"/dev", Type::Directory},
               {"/dev/null", Type::Device},      {"/dev/zero", Type::Device},
               {"/dev/tty", Type::Device},       {"/dev/urandom", Type::Device},
               {"/home", Type::Directory},       {"/h", Type::Directory},
               {"/t", Type::Directory},          {"/t/s", Type::Directory},
               {"/usr", Type::Directory},        {"/usr/lib", Type::Directory},
               {"/usr/share", Type::Directory},  {"/usr/bin", Type::Directory},
               {"/usr/bin/git", Type::File},     {"/usr/lib/git-core", Type::Directory},
               {"/usr/bin/xdg-open", Type::File}};
  return t;
}

TEST(PlanProfile, ProviderProfileMasksTheDeniedRootsAndGrantsOnlyItsOwnWrites) {
  FakeTree t = system_tree();
  t.entries["/h/.ssh"] = Type::Directory;
  t.entries["/h/.netrc"] = Type::File;
  t.entries["/h/Documents"] = Type::Directory;
  t.entries["/h/.codex"] = Type::Directory;
  t.entries["/h/.claude"] = Type::Directory;
  t.entries["/data"] = Type::Directory;
  // A denied folder reached through a link: the mask is expected on the target "/data/pics", since
  // mount steps carry canonical paths, and the link itself gets no rule.
  t.links["/h/Pictures"] = "/data/pics";
  t.entries["/data/pics"] = Type::Directory;
  t.entries["/h/.bashrc"] = Type::File;
  t.entries["/h/proj"] = Type::Directory;
  const Plan plan =
      planned(testing::provider_profile("/h", "/t/s", {"/h/.codex"}, {"/h/.claude", "/data/app"}), t);
  // Reading is granted for what each folder above a denied path holds now, entry by entry: a
  // denied path made or replaced later has no grant. Those folders themselves may be listed.
  EXPECT_THAT(describe_rules(plan),
              ElementsAre("/ list", "/home read", "/usr read", "/data list", "/dev read", "/dev/null write-file",
                          "/dev/tty write-file", "/dev/zero write-file", "/h list", "/h/.bashrc read-file",
                          "/h/proj read", "/h/.codex read+write", "/t read", "/t/s write"));
  // These four were found by listing "/" and "/h" rather than named by the profile, so they may be
  // gone by the time the rules are applied.
  const std::set<std::string> listed = {"/home", "/usr", "/h/.bashrc", "/h/proj"};
  for (const LandlockRule& rule : plan.rules) {
    EXPECT_EQ(rule.may_vanish, listed.contains(rule.path)) << rule.path;
    EXPECT_EQ(rule.in_own_view, rule.path == "/dev") << rule.path;  // the program's own /dev
  }
  // Missing roots get nothing: nothing can create them, HOME not being writable. The tree is
  // read-only, metadata included, but for the places the provider may write.
  EXPECT_TRUE(plan.read_only_root);
  EXPECT_FALSE(plan.no_exec_root);
  // The order is part of the expectation, because steps are applied one after another. "/data/app"
  // is denied too but is not in the tree, so it has no mask.
  EXPECT_THAT(describe_mounts(plan), ElementsAre("mask /data/pics", "mask /h/.claude", "bind /h/.codex",
                                                 "mask /h/.netrc", "mask /h/.ssh", "mask /h/Documents", "bind /t/s"));
  EXPECT_THAT(describe_dev(plan), ElementsAre("null ro", "zero ro", "urandom ro", "tty ro"));
  EXPECT_FALSE(plan.dev.terminals);
  EXPECT_FALSE(plan.restrict_exec);
  // Landlock refuses a handled right wherever no rule grants it. No rule above grants execution,
  // so handling it here would stop the provider from running anything.
  EXPECT_EQ(plan.handled_fs & ll::kExecute, 0U);
  EXPECT_NE(plan.handled_fs & ll::kReadFile, 0U);
  EXPECT_NE(plan.handled_fs & ll::kTruncate, 0U);
  EXPECT_FALSE(plan.deny_network);
  EXPECT_EQ(plan.scoped, 0U);
  // Truncation is the newest right this plan handles, and Landlock knows it from ABI 3 on.
  EXPECT_EQ(plan.min_abi, 3);
}

TEST(PlanProfile, ProviderWhoseOwnFolderIsHomeKeepsTheRootsUnwritable) {
  FakeTree t = system_tree();
  t.entries["/h/.ssh"] = Type::Directory;
  for (std::string_view root : testing::kProviderHomeRoots) {
    if (root != ".ssh") {
      t.entries["/h/" + std::string(root)] = Type::Directory;
    }
  }
  const Plan plan = planned(testing::provider_profile("/h", "/t/s", {"/h"}, {}), t);
  EXPECT_THAT(describe_mounts(plan), ::testing::Contains("mask /h/.ssh"));
  EXPECT_THAT(describe_mounts(plan), ::testing::Contains("bind /h"));
  // One mask for each root, plus the binds of the two writable places, "/h" and "/t/s".
  EXPECT_EQ(plan.mounts.size(), testing::kProviderHomeRoots.size() + 2);

  // One root missing: the program could make it, so the profile cannot be kept.
  t.entries.erase("/h/.aws");
  // Calls the planner directly, since planned() would count the refusal as a failure.
  auto refused =
      plan_profile(*parse_profile(testing::provider_profile("/h", "/t/s", {"/h"}, {})), t.system());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("/h/.aws, which does not exist yet"));
}

TEST(PlanProfile, CommandProfileReexposesTheFolderInsideTheMaskedHome) {
  FakeTree t = system_tree();
  t.entries["/h/src"] = Type::Directory;
  t.entries["/h/src/app"] = Type::Directory;
  t.entries["/h/src/app/.git"] = Type::Directory;
  // A file in another letter case and deeper down: Git metadata may be a file as well as a folder,
  // and both must end up read-only inside the writable project.
  t.entries["/h/src/app/lib/.GIT"] = Type::File;
  std::string text = testing::command_profile("/h", "/h/src/app", "/t/s", {"/h", "/h/src"});
  // Appended at the end because the last matching rule decides, so this denial overrides whatever
  // the profile said about the program before.
  text += "(deny process-exec* (literal \"/usr/bin/xdg-open\"))\n";
  const Plan plan = planned(text, t);
  // The mask over "/h" hides the project as well, so its skeleton must hold "src/app" for the next
  // step to mount onto. The read-only .git binds follow the writable bind of the project; applied
  // before it, they would be covered by it.
  EXPECT_THAT(describe_mounts(plan),
              ElementsAre("mask /h [src/app/]", "bind /h/src/app", "bind /h/src/app/.git ro",
                          "bind /h/src/app/lib/.GIT ro", "bind /t/s", "bind /usr/bin/xdg-open ro noexec"));
  // The loader would map a denied program without running it; a memory file has no path.
  EXPECT_TRUE(plan.restrict_exec);
  EXPECT_TRUE(plan.dev.no_exec_shm);
  EXPECT_THAT(describe_rules(plan),
              ElementsAre("/ list", "/home read", "/dev read", "/dev/null write-file", "/dev/zero write-file",
                          "/h/src/app read+write", "/t read", "/t/s write", "/usr read"));
  EXPECT_TRUE(plan.deny_network);
  EXPECT_EQ(plan.scoped, ll::kScopeSignal);
  // Scoping signals needs Landlock ABI 6, which raises the minimum above what the file rights ask
  // for.
  EXPECT_EQ(plan.min_abi, 6);
}

// Keeping the keychain out keeps the session's services out: the runtime folder is hidden but for
// the scratch folder inside it, and abstract sockets are scoped.
TEST(PlanProfile, KeychainDenialKeepsTheRuntimeFolderOutButItsScratch) {
  FakeTree t = system_tree();
  t.runtime = {"/run/user/7", "/link-to-r"};  // a session may name its folder through a link
  t.links["/link-to-r"] = "/r";
  t.entries["/r"] = Type::Directory;
  t.entries["/r/bus"] = Type::File;
  t.entries["/r/q"] = Type::Directory;
  t.entries["/r/q/s"] = Type::Directory;
  t.entries["/h/proj"] = Type::Directory;
  const Plan plan = planned(testing::terminal_profile("/h", "/h/proj", "/r/q/s", ""), t);
  // The profile causes further steps and rules that do not matter here, so only the listed ones
  // are required. The mask is on "/r", the target of the link, and leaves room for the scratch
  // folder.
  EXPECT_THAT(describe_mounts(plan), ::testing::IsSupersetOf({"mask /r [q/s/]", "bind /r/q/s"}));
  EXPECT_THAT(describe_rules(plan), ::testing::IsSupersetOf({"/r/q/s read+write"}));
  EXPECT_EQ(plan.scoped & ll::kScopeAbstractUnixSocket, ll::kScopeAbstractUnixSocket);

  // The counterpart on the same tree: without the keychain denial, the runtime folder stays
  // visible and no scope is set.
  const Plan open = planned("(version 1)(allow default)(deny file-write* (subpath \"/h\"))", t);
  EXPECT_THAT(describe_mounts(open), ::testing::Not(::testing::Contains(::testing::StartsWith("mask /r"))));
  EXPECT_EQ(open.scoped, 0U);
}

TEST(PlanProfile, GitProfileGrantsOnlyWhatItAllows) {
  FakeTree t = system_tree();
  t.entries["/w"] = Type::Directory;
  t.entries["/usr/lib/ld.so"] = Type::File;
  t.interpreter = "/usr/lib/ld.so";
  // "/System" is not in the tree and so leaves no trace in the rules below.
  const Plan plan = planned(
      testing::git_profile("/usr/bin/git", "/usr/lib/git-core", {"/System", "/usr/lib"}, "/w", "/t/s"), t);
  EXPECT_THAT(describe_rules(plan),
              ElementsAre("/dev/null write-file+read-file+ioctl", "/dev/urandom read-file", "/t/s read+write",
                          "/usr/bin/git exec", "/usr/lib read", "/usr/lib/git-core exec", "/usr/share read",
                          "/w read", "/usr/lib/ld.so exec"));
  // Nothing runs or maps as code but git, its helpers and the libraries: not even through the
  // loader, which Landlock has to let run.
  EXPECT_TRUE(plan.read_only_root);
  EXPECT_TRUE(plan.no_exec_root);
  // The scratch folder is writable but no-exec, so nothing written there can run. "/usr/lib" stays
  // executable for the libraries, and its bind also covers the helpers in "/usr/lib/git-core".
  EXPECT_THAT(describe_mounts(plan), ElementsAre("bind /t/s noexec", "bind /usr/bin/git ro", "bind /usr/lib ro"));
  EXPECT_TRUE(plan.deny_network);
  EXPECT_EQ(plan.scoped, ll::kScopeSignal);
  EXPECT_EQ(plan.min_abi, 6);
}

TEST(PlanProfile, ReadDenialInsideAReadableTreeUnderDenyDefault) {
  FakeTree t = system_tree();
  t.entries["/w"] = Type::Directory;
  t.entries["/w/secret"] = Type::Directory;
  t.entries["/w/secret/open"] = Type::Directory;
  const Plan plan = planned(
      "(version 1)(deny default)(allow process-fork)(allow signal)"
      "(allow file-read* (subpath \"/w\"))(deny file-read* (subpath \"/w/secret\"))"
      "(allow file-read* (subpath \"/w/secret/open\"))",
      t);
  // "/w" may only be listed: a Landlock rule covers the whole subtree, so a read grant there would
  // reach "/w/secret" too.
  EXPECT_THAT(describe_rules(plan), ElementsAre("/w list", "/w/secret/open read"));
  EXPECT_THAT(describe_mounts(plan), ElementsAre("mask /w/secret [open/]", "bind /w/secret/open ro noexec"));
}

TEST(PlanProfile, RefusesWhatItCannotEnforce) {
  FakeTree t = system_tree();
  t.entries["/w"] = Type::Directory;
  t.entries["/w/d"] = Type::Directory;
  // Each text parses, so the refusal has to come from the planner. The .git case is refused even
  // though the search in FakeTree never reports a failure.
  const struct {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"(version 1)(allow default)(deny signal)", "cannot deny signals within the sandbox"},
      {"(version 1)(allow default)(deny process-fork)", "cannot deny starting processes"},
      {"(version 1)(allow default)(deny file-read* (subpath \"/w\"))",
       "cannot allow writing where reading is denied: /w"},
      {"(version 1)(allow default)(deny file-write* (subpath \"/w/new\"))",
       "/w/new, which does not exist yet, inside a writable folder"},
      {"(version 1)(allow default)(deny file-write* (regex #\"/\\.[Gg][Ii][Tt](/|$)\"))",
       "cannot find every .git entry"},
      {"(version 1)(allow default)(deny file-write* (literal \"/w\"))",
       "cannot deny writing the folder /w itself"},
      {"(version 1)(allow default)(deny file-write-unlink (subpath \"/w\"))",
       "cannot separate removing from writing inside /w"},
      {"(version 1)(allow default)(deny file-ioctl (literal \"/dev/null\"))",
       "cannot deny ioctl on /dev/null"},
      {"(version 1)(allow default)(deny file-write* (literal \"/dev/null\"))",
       "cannot deny writing to the device /dev/null"},
  };
  for (const auto& c : cases) {
    auto profile = parse_profile(c.text);
    ASSERT_TRUE(profile.has_value()) << c.text;
    auto plan = plan_profile(*profile, t.system());
    ASSERT_FALSE(plan.has_value()) << c.text;
    // The profile text is added to the message, because all cases share this line.
    EXPECT_THAT(plan.error(), HasSubstr(c.reason)) << c.text;
  }
}

TEST(PlanProfile, PinsAFolderThatMustNotBeRemovedFromAWritableParent) {
  FakeTree t = system_tree();
  t.entries["/w"] = Type::Directory;
  t.entries["/w/keep"] = Type::Directory;
  // The double negative denies writing everywhere except below "/w". "/w/keep" stays writable
  // inside but is bound onto itself, since Linux refuses to remove or rename a mount point from
  // within its own mount namespace.
  const Plan plan = planned(
      "(version 1)(allow default)(deny file-write* (require-all (require-not (subpath \"/w\"))))"
      "(deny file-write-unlink (literal \"/w/keep\") (literal \"/w\"))",
      t);
  // "/w" itself sits in an unwritable parent: Landlock already refuses its removal.
  EXPECT_THAT(describe_mounts(plan), ElementsAre("bind /w", "bind /w/keep"));
}

}  // namespace
}  // namespace quorvel::platform::sandbox
