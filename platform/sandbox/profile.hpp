// The sandbox profile language as our profile builders write it: the parser and the evaluator.
// Pure: no file system, no kernel. The Linux side (plan, enforce) reads the parsed form.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::sandbox {

enum class Action : std::uint8_t { Allow, Deny };

// Elementary operations. A rule's operation names expand to sets of these: `file-read*` is
// ReadData + ReadMetadata, `file-write*` is WriteData + WriteUnlink, `default` is all of them.
enum class Op : std::uint8_t {
  ReadData,
  ReadMetadata,
  WriteData,
  WriteUnlink,
  MapExecutable,
  Ioctl,
  Exec,
  Fork,
  Network,
  Signal,
  MachLookup,
  PreferenceRead,
  PreferenceWrite,
  AppleEventSend,
  LsOpen,
  SysctlRead,
};
inline constexpr std::size_t kOpCount = 16;
using OpSet = std::bitset<kOpCount>;

[[nodiscard]] constexpr std::size_t op_index(Op op) { return static_cast<std::size_t>(op); }

// Path operations are the ones whose rules may carry path filters.
[[nodiscard]] bool is_path_op(Op op);

// The only regular expressions the builders write; anything else is refused.
enum class KnownRegex : std::uint8_t {
  DevTtyOrFd,    // ^/dev/(tty|fd/)
  DevFd,         // ^/dev/fd/
  GitComponent,  // /\.[Gg][Ii][Tt](/|$)
  XcrunDb,       // ^/private/var/folders/[^/]+/[^/]+/T/xcrun_db$
};

[[nodiscard]] bool regex_matches(KnownRegex regex, std::string_view path);

struct Filter {
  enum class Kind : std::uint8_t {
    Subpath,
    Literal,
    Regex,
    GlobalName,
    TargetSameSandbox,
    RequireAll,
    RequireNot,
    // Not written by the builders: what a regex becomes when it is lowered to this system's
    // paths (plan.cpp). Matches when any child matches; with no children it never matches.
    RequireAny,
  };
  Kind kind = Kind::Subpath;
  std::string text;  // path (normalised) or global name
  KnownRegex regex = KnownRegex::DevFd;
  std::vector<Filter> children;
};

struct Rule {
  Action action = Action::Deny;
  OpSet ops;
  std::vector<Filter> filters;  // any one matching is enough; none means every subject matches
};

struct Profile {
  std::vector<Rule> rules;
};

// What a rule is asked about. `path` is an absolute path for path operations.
struct Subject {
  Op op = Op::ReadData;
  std::string_view path;
  std::string_view global_name;
  bool same_sandbox = false;
};

[[nodiscard]] inline Subject path_subject(Op op, std::string_view path) {
  Subject s;
  s.op = op;
  s.path = path;
  return s;
}
[[nodiscard]] inline Subject op_subject(Op op, bool same_sandbox = false) {
  Subject s;
  s.op = op;
  s.same_sandbox = same_sandbox;
  return s;
}
[[nodiscard]] inline Filter make_filter(Filter::Kind kind, std::string text = {}) {
  Filter f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}

// A refused profile: the reason, without the "sandbox-exec: " prefix.
struct ProfileError {
  std::string reason;
};

[[nodiscard]] std::expected<Profile, ProfileError> parse_profile(std::string_view text);

// The last matching rule decides; a subject no rule matches is denied.
[[nodiscard]] Action evaluate(const Profile& profile, const Subject& subject);

// True when `path` is `base` or lies below it, component by component, bytes compared exactly.
[[nodiscard]] bool path_is_within(std::string_view path, std::string_view base);

}  // namespace quorvel::platform::sandbox
