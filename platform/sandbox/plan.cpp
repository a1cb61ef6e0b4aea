#include "platform/sandbox/plan.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "platform/sandbox/landlock_abi.hpp"

namespace quorvel::platform::sandbox {
namespace {

namespace ll = landlock;

// The file-access classes Landlock and the mounts enforce, with the profile operation of each.
enum Class : std::size_t { kRead, kWrite, kExec, kIoctl, kClassCount };
constexpr std::array<Op, kClassCount> kClassOp = {Op::ReadData, Op::WriteData, Op::Exec, Op::Ioctl};
constexpr std::array<std::string_view, kClassCount> kClassName = {"reading", "writing", "running programs",
                                                                  "ioctl"};

constexpr std::uint64_t kWriteDirRights = ll::kWriteFile | ll::kTruncate | ll::kRemoveDir | ll::kRemoveFile |
                                          ll::kMakeChar | ll::kMakeDir | ll::kMakeReg | ll::kMakeSock |
                                          ll::kMakeFifo | ll::kMakeBlock | ll::kMakeSym | ll::kRefer;
constexpr std::array<std::uint64_t, kClassCount> kDirRights = {ll::kReadFile | ll::kReadDir, kWriteDirRights,
                                                               ll::kExecute, ll::kIoctlDev};
constexpr std::array<std::uint64_t, kClassCount> kFileRights = {ll::kReadFile, ll::kWriteFile | ll::kTruncate,
                                                                ll::kExecute, ll::kIoctlDev};

// A name no builder writes (it holds a control character): "a path below P that is not itself
// named in the profile".
constexpr std::string_view kBelow = "/\x01";

std::string below(const std::string& path) {
  return path == "/" ? std::string(kBelow) : path + std::string(kBelow);
}

bool allowed(const Profile& profile, Op op, const std::string& path) {
  return evaluate(profile, path_subject(op, path)) == Action::Allow;
}

// Paths compare part by part, so that a folder sorts right before everything below it.
bool path_less(const std::string& a, const std::string& b) {
  return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return key(x) < key(y);
  });
}

template <typename Fn>
void for_each_filter(std::vector<Filter>& filters, const Fn& fn) {
  for (Filter& f : filters) {
    fn(f);
    for_each_filter(f.children, fn);
  }
}

template <typename Fn>
void for_each_filter(Profile& profile, const Fn& fn) {
  for (Rule& rule : profile.rules) {
    for_each_filter(rule.filters, fn);
  }
}

// The regexes in this system's terms. /dev/fd/N reopens the file itself, which Landlock checks
// on its own, and the xcrun cache does not exist here; the terminal regex means the controlling
// terminal only: granting every /dev/tty* or /dev/pts/* would let a program write into the
// person's other terminals.
void lower_regexes(Profile& profile, const std::vector<std::string>& git_entries) {
  for_each_filter(profile, [&](Filter& f) {
    if (f.kind != Filter::Kind::Regex) {
      return;
    }
    const KnownRegex regex = f.regex;
    f = make_filter(Filter::Kind::RequireAny);
    switch (regex) {
      case KnownRegex::DevTtyOrFd:
        f.children.push_back(make_filter(Filter::Kind::Literal, "/dev/tty"));
        break;
      case KnownRegex::GitComponent:
        for (const std::string& entry : git_entries) {
          f.children.push_back(make_filter(Filter::Kind::Subpath, entry));
        }
        break;
      case KnownRegex::DevFd:
      case KnownRegex::XcrunDb:
        break;
    }
  });
}

bool has_regex(const Profile& profile, KnownRegex regex) {
  bool found = false;
  Profile copy = profile;
  for_each_filter(copy,
                  [&](Filter& f) { found = found || (f.kind == Filter::Kind::Regex && f.regex == regex); });
  return found;
}

constexpr std::string_view kKeychainService = "com.apple.SecurityServer";

// Where a profile keeps the keychain's services out, this system's stand-in keeps the per-user
// runtime folders out: the session bus and the user service manager there would start any
// program outside the sandbox, and the keyring and the agents hand out secrets. What the profile
// itself names inside them and lets be read or written stays usable (a private temporary base
// there holds the run's scratch folder).
void deny_local_services(Profile& profile, const System& system) {
  Subject keychain = op_subject(Op::MachLookup);
  keychain.global_name = kKeychainService;
  if (evaluate(profile, keychain) == Action::Allow) {
    return;
  }
  // The profile's paths are canonical, as the builders write them.
  std::set<std::string> folders;
  for (const std::string& folder : system.runtime_folders) {
    folders.insert(system.inspect(folder).canonical);
  }
  for (const std::string& folder : folders) {
    std::set<std::string> kept;
    for_each_filter(profile, [&](Filter& f) {
      if ((f.kind == Filter::Kind::Subpath || f.kind == Filter::Kind::Literal) && f.text != folder &&
          path_is_within(f.text, folder) &&
          (allowed(profile, Op::ReadData, f.text) || allowed(profile, Op::WriteData, f.text))) {
        kept.insert(f.text);
      }
    });
    Filter all = make_filter(Filter::Kind::RequireAll);
    all.children.push_back(make_filter(Filter::Kind::Subpath, folder));
    for (const std::string& path : kept) {
      Filter keep = make_filter(Filter::Kind::RequireNot);
      keep.children.push_back(make_filter(Filter::Kind::Subpath, path));
      all.children.push_back(std::move(keep));
    }
    Rule rule;
    rule.action = Action::Deny;
    for (Op op : {Op::ReadData, Op::ReadMetadata, Op::WriteData, Op::WriteUnlink}) {
      rule.ops.set(op_index(op));
    }
    rule.filters.push_back(std::move(all));
    profile.rules.push_back(std::move(rule));
  }
}

// The ".git" entries below every folder the profile lets the program write into.
std::expected<std::vector<std::string>, std::string> git_entries_to_protect(Profile profile,
                                                                            const System& system) {
  if (!has_regex(profile, KnownRegex::GitComponent)) {
    return std::vector<std::string>{};
  }
  lower_regexes(profile, {});
  if (allowed(profile, Op::WriteData, below("/"))) {
    return std::unexpected("cannot find every .git entry when writing is allowed everywhere");
  }
  std::vector<std::string> roots;
  for_each_filter(profile, [&](Filter& f) {
    if (f.kind == Filter::Kind::Subpath && allowed(profile, Op::WriteData, below(f.text))) {
      roots.push_back(f.text);
    }
  });
  std::vector<std::string> entries;
  for (const std::string& root : roots) {
    if (system.inspect(root).type != PathFacts::Type::Directory) {
      continue;
    }
    auto found = system.find_git_entries(root);
    if (!found) {
      return std::unexpected(found.error());
    }
    entries.insert(entries.end(), found->begin(), found->end());
  }
  return entries;
}

struct Node {
  std::string path;
  PathFacts::Type type = PathFacts::Type::Missing;
};

struct State {
  bool readable = false;                     // the profile lets this be read
  std::array<bool, kClassCount> landlock{};  // Landlock lets this class through here
  std::array<bool, kClassCount> mounted{};   // the mount here refuses it: hidden, read-only, no-exec
  int mask_step = -1;                        // the mask this node lies in
  std::string mask_root;

  [[nodiscard]] bool masked() const { return mounted[kRead]; }
  [[nodiscard]] bool effective(std::size_t c) const { return landlock[c] && !mounted[c]; }
};

// The nodes every program's own /dev holds, when the host has them.
constexpr std::array<std::string_view, 6> kStandardDevices = {"null", "zero", "full", "random", "urandom", "tty"};

class Planner {
 public:
  Planner(Profile profile, const System& system) : profile_(std::move(profile)), system_(system) {}

  std::expected<Plan, std::string> run() {
    deny_local_services(profile_, system_);
    if (auto ok = canonicalise(); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = decide_processes(); !ok) {
      return std::unexpected(ok.error());
    }
    for (std::size_t c = 0; c < kClassCount; ++c) {
      handled_[c] = !allowed(profile_, kClassOp[c], below("/"));
      // A read denial inside a readable tree must also hold for what arrives later: Landlock
      // grants reading what is there at start, entry by entry, and nothing else.
      if (c == kRead && !read_ancestors_.empty()) {
        handled_[c] = true;
      }
      if (handled_[c]) {
        plan_.handled_fs |= kDirRights[c];
      }
    }
    // Reparenting is refused under any ruleset unless granted, so it is always handled.
    plan_.handled_fs |= ll::kRefer;
    if (!handled_[kWrite]) {
      plan_.rules.push_back({"/", ll::kRefer, true});
    }
    // Landlock cannot see metadata writes (chmod, utimes, xattrs) nor code mapped by the
    // loader: the mounts refuse them everywhere the profile does, from the root down.
    State root;
    for (std::size_t c = 0; c < kClassCount; ++c) {
      root.landlock[c] = !handled_[c];
    }
    root.readable = allowed(profile_, Op::ReadData, below("/"));
    root.mounted[kWrite] = handled_[kWrite];
    root.mounted[kExec] = !exec_mountable("/", PathFacts::Type::Directory, !handled_[kExec]);
    plan_.read_only_root = root.mounted[kWrite];
    plan_.no_exec_root = root.mounted[kExec];
    if (auto ok = walk(root); !ok) {
      return std::unexpected(ok.error());
    }
    add_interpreter();
    plan_.restrict_exec = handled_[kExec] || std::ranges::any_of(plan_.mounts, [](const MountStep& m) {
                            return m.kind == MountStep::Kind::Bind && m.no_exec;
                          });
    if (auto ok = plan_dev(); !ok) {
      return std::unexpected(ok.error());
    }
    // Landlock does not look through a mount at what it covers: a rule for a folder of /dev
    // must be on the program's own. Its nodes are the host's, bound in, so theirs stay as they are.
    for (LandlockRule& rule : plan_.rules) {
      if (rule.directory && path_is_within(rule.path, "/dev")) {
        rule.in_own_view = true;
        rule.may_vanish = rule.may_vanish || rule.path != "/dev";
      }
    }
    plan_.min_abi = 2;
    if (handled_[kWrite]) {
      plan_.min_abi = std::max(plan_.min_abi, 3);
    }
    if (handled_[kIoctl]) {
      plan_.min_abi = std::max(plan_.min_abi, 5);
    }
    if (plan_.scoped != 0) {
      plan_.min_abi = std::max(plan_.min_abi, 6);
    }
    return std::move(plan_);
  }

 private:
  // Every path in the profile becomes canonical, as the kernel resolves links before any check.
  std::expected<void, std::string> canonicalise() {
    auto git = git_entries_to_protect(profile_, system_);
    if (!git) {
      return std::unexpected(git.error());
    }
    lower_regexes(profile_, *git);
    std::map<std::string, PathFacts> facts;
    for_each_filter(profile_, [&](Filter& f) {
      if (f.kind != Filter::Kind::Subpath && f.kind != Filter::Kind::Literal) {
        return;
      }
      auto [it, inserted] = facts.try_emplace(f.text);
      if (inserted) {
        it->second = system_.inspect(f.text);
      }
      f.text = it->second.canonical;
    });
    std::map<std::string, PathFacts::Type> types;
    types["/"] = PathFacts::Type::Directory;
    for (const auto& [path, fact] : facts) {
      types[fact.canonical] = fact.type;
    }
    // The folders above a named path are nodes too: a read denial is held in each of them.
    std::vector<std::string> named;
    for (const auto& [path, type] : types) {
      named.push_back(path);
    }
    for (const std::string& path : named) {
      for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (std::string prefix = path.substr(0, slash); !types.contains(prefix)) {
          types[prefix] = system_.inspect(prefix).type;
        }
      }
    }
    for (const auto& [path, type] : types) {
      nodes_.push_back({path, type});
      node_paths_.insert(path);
      if (!wanted(Op::ReadData, path, type)) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
          read_ancestors_.insert(path.substr(0, slash));
        }
        if (path != "/") {
          read_ancestors_.insert("/");
        }
      }
    }
    std::ranges::sort(nodes_, path_less, &Node::path);
    return {};
  }

  std::expected<void, std::string> decide_processes() {
    plan_.deny_network = evaluate(profile_, op_subject(Op::Network)) == Action::Deny;
    const bool outside = evaluate(profile_, op_subject(Op::Signal)) == Action::Allow;
    const bool inside = evaluate(profile_, op_subject(Op::Signal, true)) == Action::Allow;
    if (!inside) {
      return std::unexpected("cannot deny signals within the sandbox");
    }
    if (!outside) {
      plan_.scoped |= ll::kScopeSignal;
    }
    if (evaluate(profile_, op_subject(Op::Fork)) == Action::Deny) {
      return std::unexpected("cannot deny starting processes");
    }
    // With the runtime folder out of reach the session bus must be too, and a bus may listen on
    // an abstract socket instead: those made outside the sandbox are out of reach as well.
    for (const std::string& folder : system_.runtime_folders) {
      if (!allowed(profile_, Op::ReadData, system_.inspect(folder).canonical)) {
        plan_.scoped |= ll::kScopeAbstractUnixSocket;
      }
    }
    return {};
  }

  // What a class wants at a node: a folder stands for everything below it, as a Landlock rule
  // does; a missing path for itself and what may appear below it.
  bool wanted(Op op, const std::string& path, PathFacts::Type type) const {
    const bool self = allowed(profile_, op, path);
    const bool inside = allowed(profile_, op, below(path));
    switch (type) {
      case PathFacts::Type::Directory:
        return inside;
      case PathFacts::Type::Missing:
        return self && inside;
      default:
        return self;
    }
  }

  // Whether the mount may let code run or be mapped here. Where running is denied at the root,
  // the places the profile lets map code (libraries) stay executable; elsewhere only the
  // programs it denies by name lose it, so that the loader cannot map them either.
  bool exec_mountable(const std::string& path, PathFacts::Type type, bool exec_wanted) const {
    return exec_wanted || (handled_[kExec] && wanted(Op::MapExecutable, path, type));
  }

  std::expected<void, std::string> walk(const State& root) {
    std::vector<std::pair<std::string, State>> stack;
    stack.emplace_back("", root);  // above "/": everything lies within it
    for (const Node& node : nodes_) {
      while (stack.size() > 1 && !path_is_within(node.path, stack.back().first)) {
        stack.pop_back();
      }
      auto state = visit(node, stack.back().second);
      if (!state) {
        return std::unexpected(state.error());
      }
      stack.emplace_back(node.path, std::move(*state));
    }
    return {};
  }

  std::expected<State, std::string> visit(const Node& node, const State& parent) {
    const bool directory = node.type == PathFacts::Type::Directory;
    const bool missing = node.type == PathFacts::Type::Missing;
    std::array<bool, kClassCount> want{};
    for (std::size_t c = 0; c < kClassCount; ++c) {
      want[c] = wanted(kClassOp[c], node.path, node.type);
      // Landlock grants a folder and all below it at once: a folder allowed by itself but
      // denied inside stays denied; the other way round cannot be expressed.
      if (directory && !allowed(profile_, kClassOp[c], node.path) && want[c]) {
        return std::unexpected("cannot deny " + std::string(kClassName[c]) + " the folder " + node.path +
                               " itself while allowing it inside");
      }
    }
    if (directory && allowed(profile_, Op::WriteUnlink, below(node.path)) != want[kWrite]) {
      return std::unexpected("cannot separate removing from writing inside " + node.path);
    }

    if (missing) {
      // It cannot be mounted over; refuse if the program could make it and then use it.
      const bool restricted = std::ranges::any_of(
          std::array{kRead, kWrite, kExec}, [&](std::size_t c) { return !want[c] && parent.effective(c); });
      if (restricted && parent.effective(kWrite)) {
        return std::unexpected("cannot protect " + node.path +
                               ", which does not exist yet, inside a writable folder");
      }
      return parent;
    }

    State state = parent;
    state.readable = want[kRead];
    // A readable folder holding a read-denied path is granted entry by entry, as it is now.
    const bool expand = directory && want[kRead] && handled_[kRead] && !parent.landlock[kRead] &&
                        read_ancestors_.contains(node.path);
    if (expand) {
      grant_entries(node.path);
    }
    std::uint64_t grant = 0;
    for (std::size_t c = 0; c < kClassCount; ++c) {
      if (handled_[c] && want[c] && !parent.landlock[c] && !(c == kRead && expand)) {
        grant |= (directory ? kDirRights : kFileRights)[c];
        state.landlock[c] = true;
      }
    }
    if (!want[kIoctl] && state.landlock[kIoctl]) {
      return std::unexpected("cannot deny ioctl on " + node.path + " alone");
    }
    if (grant != 0) {
      plan_.rules.push_back({node.path, grant, directory});
    }
    const bool device = node.type == PathFacts::Type::Device;
    if (device && !want[kWrite] && state.landlock[kWrite]) {
      // A read-only mount does not keep anyone from writing to a device.
      return std::unexpected("cannot deny writing to the device " + node.path + " alone");
    }
    if (path_is_within(node.path, "/dev")) {
      // The program's own /dev stands in for the host's: no mounts here, the nodes it may use
      // are bound into it.
      if (device && node.path != "/dev/ptmx" && (want[kRead] || want[kWrite])) {
        devices_.push_back(node.path);
      }
      return state;
    }

    // What stays visible of a read-denied path (names, sockets, metadata) is masked.
    std::array<bool, kClassCount> flags{};
    flags[kRead] = !want[kRead] && (parent.readable || parent.masked());
    flags[kWrite] = flags[kRead] || !want[kWrite];
    flags[kExec] = flags[kRead] || !exec_mountable(node.path, node.type, want[kExec]);
    const bool mask = flags[kRead];
    if (mask && want[kWrite]) {
      return std::unexpected("cannot allow writing where reading is denied: " + node.path);
    }
    const bool changes = flags != parent.mounted;
    const bool unlink_denied = !allowed(profile_, Op::WriteUnlink, node.path);
    // A mount point cannot be removed or renamed: that keeps a folder the profile forbids
    // removing in place even where its parent is writable.
    const bool pin = unlink_denied && parent.effective(kWrite);
    if (parent.masked() && (mask || !changes)) {
      return state;  // hidden under the mask anyway
    }
    if (!changes && !pin) {
      return state;
    }
    if (parent.masked()) {
      std::string relative = node.path.substr(parent.mask_root == "/" ? 1 : parent.mask_root.size() + 1);
      plan_.mounts[static_cast<std::size_t>(parent.mask_step)].skeleton.push_back(
          {std::move(relative), directory});
    }
    MountStep step;
    step.kind = mask ? MountStep::Kind::Mask : MountStep::Kind::Bind;
    step.path = node.path;
    step.directory = directory;
    step.read_only = flags[kWrite];
    step.no_exec = flags[kExec];
    plan_.mounts.push_back(std::move(step));
    state.mounted = flags;
    state.mask_step = mask ? static_cast<int>(plan_.mounts.size() - 1) : -1;
    state.mask_root = mask ? node.path : std::string();
    return state;
  }

  // The folder may be listed (Landlock cannot grant that without what lies below, so the masks
  // keep the denied folders that exist unlistable); each entry but the nodes, which decide for
  // themselves, may be read. Links need nothing: what they lead to is checked on its own path.
  void grant_entries(const std::string& dir) {
    plan_.rules.push_back({dir, ll::kReadDir, true});
    for (const DirEntry& entry : system_.list(dir)) {
      std::string path = (dir == "/" ? std::string() : dir) + "/" + entry.name;
      if (entry.kind == DirEntry::Kind::Link || entry.kind == DirEntry::Kind::Socket ||
          node_paths_.contains(path)) {
        continue;
      }
      const bool sub = entry.kind == DirEntry::Kind::Directory;
      plan_.rules.push_back({std::move(path), sub ? kDirRights[kRead] : kFileRights[kRead], sub, false, true});
    }
  }

  // The host's nodes by name, and the devices the profile names; a terminal's own device is its
  // console, since /dev/pts belongs to the instance of its own.
  std::expected<void, std::string> plan_dev() {
    PrivateDev& dev = plan_.dev;
    for (std::string_view name : kStandardDevices) {
      const std::string source = "/dev/" + std::string(name);
      if (system_.inspect(source).type == PathFacts::Type::Device) {
        dev.nodes.push_back({source, std::string(name), true});
      }
    }
    // Every pseudo-terminal of that instance is the program's own, made through /dev/ptmx,
    // which the profile lets it open: their devices are its to use.
    dev.terminals = allowed(profile_, Op::WriteData, "/dev/ptmx") &&
                    system_.inspect("/dev/ptmx").type == PathFacts::Type::Device;
    if (dev.terminals) {
      std::uint64_t rights = 0;
      for (std::size_t c : {kRead, kWrite, kIoctl}) {
        rights |= handled_[c] ? kFileRights[c] : 0;
      }
      if (rights != 0) {
        plan_.rules.push_back({"/dev/pts", rights, true, true});
      }
    }
    bool console = false;
    for (const std::string& path : devices_) {
      std::string name = path.substr(std::string_view("/dev/").size());
      if (std::ranges::find(kStandardDevices, name) != kStandardDevices.end()) {
        continue;
      }
      const bool terminal = path.starts_with("/dev/pts/");
      if (terminal && dev.terminals) {
        if (console) {
          return std::unexpected("cannot give the program more than one of the person's terminals");
        }
        console = true;
        name = "console";
      }
      dev.nodes.push_back({path, std::move(name), !terminal});
    }
    dev.no_exec_shm = plan_.restrict_exec;
    return {};
  }

  // The kernel opens the ELF interpreter as it would a program, so running anything needs
  // "execute" on it; the profile expresses that as mapping it executable.
  void add_interpreter() {
    const std::string& interp = system_.interpreter;
    if (!handled_[kExec] || interp.empty()) {
      return;
    }
    if (allowed(profile_, Op::MapExecutable, interp) && !allowed(profile_, Op::Exec, interp)) {
      plan_.rules.push_back({interp, ll::kExecute, false});
    }
  }

  Profile profile_;
  const System& system_;
  std::vector<Node> nodes_;
  std::set<std::string> node_paths_;
  std::set<std::string> read_ancestors_;  // folders above a read-denied node
  std::array<bool, kClassCount> handled_{};
  std::vector<std::string> devices_;  // below /dev, named by the profile and usable
  Plan plan_;
};

}  // namespace

std::expected<Plan, std::string> plan_profile(const Profile& profile, const System& system) {
  return Planner(profile, system).run();
}

}  // namespace quorvel::platform::sandbox
