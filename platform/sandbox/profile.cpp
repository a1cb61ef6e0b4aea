/*
 * Reads a sandbox profile, a small parenthesised rule language, into an ordered list of allow and
 * deny rules, and answers whether one operation is allowed. parse_profile runs a Parser that takes
 * tokens one by one from a Lexer, without going back, and the first error ends the parse with a
 * byte position. Operations and regular expressions are looked up in fixed tables, so an unknown
 * one refuses the whole profile instead of being skipped. evaluate reads the finished rules from
 * the last to the first. The path helpers at the end serve the filters and expect paths without
 * trailing slashes.
 */
#include "platform/sandbox/profile.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace quorvel::platform::sandbox {
namespace {

// ---- tokens -------------------------------------------------------------------------------

enum class TokenKind : std::uint8_t { Open, Close, Atom, String, Regex, End };

// The text is a view into the profile, valid only as long as that is. For quoted tokens it leaves
// out the quotes and the '#', while the offset points at the first mark: #"^/dev/fd/" at byte 40
// has offset 40 and text from byte 42.
struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;
  std::size_t offset = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  [[nodiscard]] std::expected<Token, ProfileError> next() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) {
      ++pos_;
    }
    const std::size_t start = pos_;
    if (pos_ == text_.size()) {
      // The position stays at the end, so asking again gives End again.
      return Token{TokenKind::End, {}, start};
    }
    const char c = text_[pos_];
    if (c == '(' || c == ')') {
      ++pos_;
      return Token{c == '(' ? TokenKind::Open : TokenKind::Close, text_.substr(start, 1), start};
    }
    if (c == '"') {
      return quoted(TokenKind::String, start, start + 1);
    }
    if (c == '#') {
      // The bound is tested first, so a '#' as the last byte is an error and not a read past the
      // end.
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
        return quoted(TokenKind::Regex, start, start + 2);
      }
      return error("a '#' that does not begin a regular expression", start);
    }
    while (pos_ < text_.size() && is_atom_char(text_[pos_])) {
      ++pos_;
    }
    // Without this check, a character that fits nowhere, such as ';', would come back as an empty
    // atom without the position moving on.
    if (pos_ == start) {
      return error("an unexpected character", start);
    }
    return Token{TokenKind::Atom, text_.substr(start, pos_ - start), start};
  }

  // Static so that the parser reports its own errors in the same form, without needing a lexer
  // state.
  [[nodiscard]] static std::unexpected<ProfileError> error(std::string_view what, std::size_t offset) {
    return std::unexpected(
        ProfileError{std::string(what) + " at byte " + std::to_string(offset) + " of the profile"});
  }

 private:
  // A carriage return is neither a blank nor an atom character, so a profile with CRLF line ends
  // is refused.
  static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }
  static bool is_atom_char(char c) {
    // Where char is signed, bytes from 0x80 up would be negative. As unsigned values they fail the
    // upper bound, so atoms are printable ASCII only.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '"' && c != ';' && c != '#';
  }

  // The builders never escape: a string runs to the next double quote and holds no control
  // characters; a backslash is only meaningful inside a regular expression.
  std::expected<Token, ProfileError> quoted(TokenKind kind, std::size_t start, std::size_t body) {
    std::size_t i = body;
    while (i < text_.size() && text_[i] != '"') {
      // The cast matters for UTF-8 paths: as negative chars, their bytes would pass for control
      // characters and be refused.
      const auto u = static_cast<unsigned char>(text_[i]);
      if (u < 0x20 || u == 0x7f) {
        return error("a control character in a quoted text", i);
      }
      if (text_[i] == '\\' && kind == TokenKind::String) {
        return error("a backslash in a quoted text", i);
      }
      ++i;
    }
    if (i == text_.size()) {
      // Reported at the opening quote, because the scan has run to the end of the text and that
      // position would not help to find the mistake.
      return error("a quoted text without its closing quote", start);
    }
    // Moves past the closing quote, and only on success.
    pos_ = i + 1;
    return Token{kind, text_.substr(body, i - body), start};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- names --------------------------------------------------------------------------------

OpSet ops_of(std::initializer_list<Op> ops) {
  OpSet set;
  for (Op op : ops) {
    set.set(op_index(op));
  }
  return set;
}

std::optional<OpSet> operation_named(std::string_view name) {
  using enum Op;
  // The size must match the number of entries: a larger one would compile and leave rows with an
  // empty name and no operations. Names may overlap: "file-read*" includes metadata, so denying it
  // and then allowing "file-read-metadata" leaves metadata alone readable. "default" sets every
  // bit and thus also covers operations that have no name of their own here.
  static const std::array<std::pair<std::string_view, OpSet>, 18> kNames = {{
      {"default", OpSet{}.set()},
      {"file-read*", ops_of({ReadData, ReadMetadata})},
      {"file-read-metadata", ops_of({ReadMetadata})},
      {"file-write*", ops_of({WriteData, WriteUnlink})},
      {"file-write-unlink", ops_of({WriteUnlink})},
      {"file-map-executable", ops_of({MapExecutable})},
      {"file-ioctl", ops_of({Ioctl})},
      {"process-exec*", ops_of({Exec})},
      {"process-exec", ops_of({Exec})},
      {"process-fork", ops_of({Fork})},
      {"network*", ops_of({Network})},
      {"signal", ops_of({Signal})},
      {"mach-lookup", ops_of({MachLookup})},
      {"user-preference-read", ops_of({PreferenceRead})},
      {"user-preference-write", ops_of({PreferenceWrite})},
      {"appleevent-send", ops_of({AppleEventSend})},
      {"lsopen", ops_of({LsOpen})},
      {"sysctl-read", ops_of({SysctlRead})},
  }};
  for (const auto& [known, set] : kNames) {
    if (known == name) {
      return set;
    }
  }
  return std::nullopt;
}

// No regular expression engine is involved: the body must equal one of these texts byte for byte.
// A new one needs a row here, a KnownRegex value and a matching case in regex_matches, which has
// to mean the same as the text.
std::optional<KnownRegex> regex_named(std::string_view body) {
  static const std::array<std::pair<std::string_view, KnownRegex>, 4> kRegexes = {{
      {"^/dev/(tty|fd/)", KnownRegex::DevTtyOrFd},
      {"^/dev/fd/", KnownRegex::DevFd},
      {R"(/\.[Gg][Ii][Tt](/|$))", KnownRegex::GitComponent},
      {"^/private/var/folders/[^/]+/[^/]+/T/xcrun_db$", KnownRegex::XcrunDb},
  }};
  for (const auto& [known, regex] : kRegexes) {
    if (known == body) {
      return regex;
    }
  }
  return std::nullopt;
}

// Absolute, no "." or ".." parts; repeated and trailing slashes are dropped.
std::optional<std::string> normalised_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') {
      ++i;
    }
    // For the last part find returns npos, which min turns into the end of the path.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    // Refused and not resolved: with links in the path, dropping ".." as text could name another
    // place. Only whole parts count, so "/a..b" is fine.
    if (part == "." || part == "..") {
      return std::nullopt;
    }
    if (!part.empty()) {
      out += '/';
      out += part;
    }
    i = end;
  }
  // "/a//b/" comes out as "/a/b". A path of slashes alone collects no parts and becomes "/", the
  // one result that ends in a slash; path_is_within treats it separately.
  return out.empty() ? std::string("/") : out;
}

// ---- parser -------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  // Good for one call, since the lexer only moves forward. A profile with a version and no rules
  // is accepted, and evaluate then denies everything.
  std::expected<Profile, ProfileError> profile() {
    if (auto version = version_form(); !version) {
      return std::unexpected(version.error());
    }
    Profile result;
    while (true) {
      auto token = take();
      if (!token) {
        return std::unexpected(token.error());
      }
      if (token->kind == TokenKind::End) {
        return result;
      }
      if (token->kind != TokenKind::Open) {
        return Lexer::error("text outside a rule", token->offset);
      }
      // The "(" is already taken here; rule() reads up to and including its own ")", so the loop
      // goes on between two rules.
      auto parsed = rule();
      if (!parsed) {
        return std::unexpected(parsed.error());
      }
      // The order of the text is kept because evaluate lets later rules win.
      result.rules.push_back(std::move(*parsed));
    }
  }

 private:
  std::expected<Token, ProfileError> take() { return lexer_.next(); }

  // The token is used up even when it has the wrong kind. That does no harm, as callers end the
  // parse on an error.
  std::expected<Token, ProfileError> expect(TokenKind kind, std::string_view what) {
    auto token = take();
    if (!token) {
      return token;
    }
    if (token->kind != kind) {
      return Lexer::error("expected " + std::string(what), token->offset);
    }
    return token;
  }

  std::expected<void, ProfileError> version_form() {
    auto open = expect(TokenKind::Open, "\"(version 1)\" first");
    if (!open) {
      return std::unexpected(open.error());
    }
    auto name = expect(TokenKind::Atom, "\"(version 1)\" first");
    // The failure is tested first, because an expected that holds an error has no text to read. A
    // lexer error is replaced by the general message at the opening parenthesis.
    if (!name || name->text != "version") {
      return Lexer::error("expected \"(version 1)\" first", open->offset);
    }
    auto number = expect(TokenKind::Atom, "the version number");
    if (!number || number->text != "1") {
      return Lexer::error("only version 1 is understood", name->offset);
    }
    auto close = expect(TokenKind::Close, "')' after the version");
    if (!close) {
      return std::unexpected(close.error());
    }
    return {};
  }

  // After "(": ("allow"|"deny") operation+ filter* ")".
  std::expected<Rule, ProfileError> rule() {
    auto action = expect(TokenKind::Atom, "\"allow\" or \"deny\"");
    if (!action) {
      return std::unexpected(action.error());
    }
    Rule result;
    if (action->text == "allow") {
      result.action = Action::Allow;
    } else if (action->text == "deny") {
      result.action = Action::Deny;
    } else {
      return Lexer::error("unknown rule \"" + std::string(action->text) + "\"", action->offset);
    }
    bool any_op = false;
    bool has_default = false;
    while (true) {
      auto token = take();
      if (!token) {
        return std::unexpected(token.error());
      }
      if (token->kind == TokenKind::Close) {
        break;
      }
      if (token->kind == TokenKind::Atom) {
        // Filters are checked against the operations collected so far, so an operation after a
        // filter would escape that check.
        if (!result.filters.empty()) {
          return Lexer::error("an operation after a filter", token->offset);
        }
        auto ops = operation_named(token->text);
        if (!ops) {
          return Lexer::error("unknown operation \"" + std::string(token->text) + "\"", token->offset);
        }
        // Remembered for the rest of the rule, so "default" next to other operations still rules
        // out filters. It stands for operations with and without paths, and no filter kind suits
        // them all.
        has_default = has_default || token->text == "default";
        result.ops |= *ops;
        any_op = true;
        continue;
      }
      if (token->kind == TokenKind::Open && has_default) {
        return Lexer::error("\"default\" with a filter", token->offset);
      }
      // One test for two mistakes: a stray string or regular expression, and a filter before any
      // operation. The message depends on whether an operation has been seen.
      if (token->kind != TokenKind::Open || !any_op) {
        return Lexer::error(any_op ? "expected a filter" : "expected an operation", token->offset);
      }
      auto parsed = filter(result.ops, token->offset);
      if (!parsed) {
        return std::unexpected(parsed.error());
      }
      result.filters.push_back(std::move(*parsed));
    }
    if (!any_op) {
      return Lexer::error("a rule without an operation", action->offset);
    }
    return result;
  }

  // After "(": one filter, checked against the rule's operations.
  std::expected<Filter, ProfileError> filter(const OpSet& ops, std::size_t offset) {
    auto name = expect(TokenKind::Atom, "a filter name");
    if (!name) {
      return std::unexpected(name.error());
    }
    Filter result;
    const std::string_view kind = name->text;
    if (kind == "subpath" || kind == "literal" || kind == "regex") {
      // All operations of the rule must take paths: (deny file-read* signal (subpath "/a")) is
      // refused, because a signal has no path to compare.
      if (!only_ops(ops, is_path_op)) {
        return Lexer::error("a path filter on an operation without paths", offset);
      }
      if (kind == "regex") {
        auto body = expect(TokenKind::Regex, "#\"...\"");
        if (!body) {
          return std::unexpected(body.error());
        }
        auto regex = regex_named(body->text);
        if (!regex) {
          return Lexer::error("an unknown regular expression", body->offset);
        }
        result.kind = Filter::Kind::Regex;
        result.regex = *regex;
      } else {
        auto text = expect(TokenKind::String, "a quoted path");
        if (!text) {
          return std::unexpected(text.error());
        }
        auto path = normalised_path(text->text);
        if (!path) {
          return Lexer::error("a path that is not absolute and plain", text->offset);
        }
        result.kind = kind == "subpath" ? Filter::Kind::Subpath : Filter::Kind::Literal;
        result.text = std::move(*path);
      }
    } else if (kind == "global-name") {
      if (!only_ops(ops, [](Op op) { return op == Op::MachLookup; })) {
        return Lexer::error("\"global-name\" on an operation other than mach-lookup", offset);
      }
      auto text = expect(TokenKind::String, "a quoted name");
      if (!text) {
        return std::unexpected(text.error());
      }
      result.kind = Filter::Kind::GlobalName;
      // Kept exactly as written, since this is a name and not a path; evaluation compares it for
      // equality.
      result.text = std::string(text->text);
    } else if (kind == "target") {
      if (!only_ops(ops, [](Op op) { return op == Op::Signal; })) {
        return Lexer::error("\"target\" on an operation other than signal", offset);
      }
      auto which = expect(TokenKind::Atom, "same-sandbox");
      if (!which || which->text != "same-sandbox") {
        return Lexer::error("only \"(target same-sandbox)\" is understood", offset);
      }
      result.kind = Filter::Kind::TargetSameSandbox;
    } else if (kind == "require-all" || kind == "require-not") {
      result.kind = kind == "require-all" ? Filter::Kind::RequireAll : Filter::Kind::RequireNot;
      // Children are checked against the same operations as their parent. This loop takes the
      // closing parenthesis itself, which is why the branch returns without reaching the check for
      // one at the end.
      while (true) {
        auto token = take();
        if (!token) {
          return std::unexpected(token.error());
        }
        if (token->kind == TokenKind::Close) {
          break;
        }
        if (token->kind != TokenKind::Open) {
          return Lexer::error("expected a filter", token->offset);
        }
        auto child = filter(ops, token->offset);
        if (!child) {
          return std::unexpected(child.error());
        }
        result.children.push_back(std::move(*child));
      }
      const std::size_t n = result.children.size();
      // An empty "require-all" would match everything, as all_of is true for an empty list, and
      // filter_matches takes the first child of a "require-not" without looking whether there is
      // one.
      if (n == 0 || (result.kind == Filter::Kind::RequireNot && n != 1)) {
        return Lexer::error(std::string("\"") + std::string(kind) + "\" with a wrong count", offset);
      }
      return result;
    } else {
      return Lexer::error("unknown filter \"" + std::string(kind) + "\"", name->offset);
    }
    // The simple filters take exactly one argument, so a second path in one "subpath" is an error
    // here; several paths need several filters.
    auto close = expect(TokenKind::Close, "')' after the filter");
    if (!close) {
      return std::unexpected(close.error());
    }
    return result;
  }

  template <typename Pred>
  static bool only_ops(const OpSet& ops, Pred pred) {
    // An empty set would pass, but rule() does not read a filter before it has an operation.
    for (std::size_t i = 0; i < kOpCount; ++i) {
      if (ops.test(i) && !pred(static_cast<Op>(i))) {
        return false;
      }
    }
    return true;
  }

  Lexer lexer_;
};

bool filter_matches(const Filter& filter, const Subject& subject) {
  switch (filter.kind) {
    case Filter::Kind::Subpath:
      // Only the paths in the profile were normalised; the subject's path is compared as it is, so
      // callers must pass it absolute, without doubled slashes or dot parts.
      return path_is_within(subject.path, filter.text);
    case Filter::Kind::Literal:
      return subject.path == filter.text;
    case Filter::Kind::Regex:
      return regex_matches(filter.regex, subject.path);
    case Filter::Kind::GlobalName:
      return subject.global_name == filter.text;
    case Filter::Kind::TargetSameSandbox:
      return subject.same_sandbox;
    case Filter::Kind::RequireAll:
      return std::ranges::all_of(filter.children,
                                 [&](const Filter& f) { return filter_matches(f, subject); });
    case Filter::Kind::RequireNot:
      return !filter_matches(filter.children.front(), subject);
    case Filter::Kind::RequireAny:
      return std::ranges::any_of(filter.children,
                                 [&](const Filter& f) { return filter_matches(f, subject); });
  }
  return false;
}

bool ascii_ieq(char a, char b) {
  // Folds A to Z by hand, so the result does not depend on the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

}  // namespace

// Decides which operations may carry path filters; running a program counts, as it is named by its
// path. A new operation falls under default and is refused path filters until it is listed.
bool is_path_op(Op op) {
  switch (op) {
    case Op::ReadData:
    case Op::ReadMetadata:
    case Op::WriteData:
    case Op::WriteUnlink:
    case Op::MapExecutable:
    case Op::Ioctl:
    case Op::Exec:
      return true;
    default:
      return false;
  }
}

bool regex_matches(KnownRegex regex, std::string_view path) {
  switch (regex) {
    case KnownRegex::DevTtyOrFd:
      // The expression has no end anchor, so "/dev/tty1" matches as well. "/dev/fd" without a
      // trailing slash does not.
      return path.starts_with("/dev/tty") || path.starts_with("/dev/fd/");
    case KnownRegex::DevFd:
      return path.starts_with("/dev/fd/");
    case KnownRegex::GitComponent:
      // Tries the part after each slash. In "/w/.GIT/config" the second slash leaves
      // ".GIT/config", whose fifth character is a slash, so it matches; "/w/.github" has an 'h'
      // there and does not.
      for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
        const std::string_view rest = path.substr(i + 1);
        if (rest.size() >= 4 && rest[0] == '.' && ascii_ieq(rest[1], 'g') && ascii_ieq(rest[2], 'i') &&
            ascii_ieq(rest[3], 't') && (rest.size() == 4 || rest[4] == '/')) {
          return true;
        }
      }
      return false;
    case KnownRegex::XcrunDb: {
      // ^/private/var/folders/[^/]+/[^/]+/T/xcrun_db$
      constexpr std::string_view kHead = "/private/var/folders/";
      if (!path.starts_with(kHead)) {
        return false;
      }
      std::string_view rest = path.substr(kHead.size());
      // Strips two non-empty parts: "ab/cd/T/xcrun_db" becomes "cd/T/xcrun_db" and then
      // "T/xcrun_db". A slash at position 0 means an empty part, which [^/]+ does not allow.
      for (int part = 0; part < 2; ++part) {
        const std::size_t slash = rest.find('/');
        if (slash == 0 || slash == std::string_view::npos) {
          return false;
        }
        rest = rest.substr(slash + 1);
      }
      return rest == "T/xcrun_db";
    }
  }
  return false;
}

bool path_is_within(std::string_view path, std::string_view base) {
  // The root ends in its own slash, so the general test would look at the 'u' of "/usr" and miss
  // the match.
  if (base == "/") {
    return path.starts_with('/');
  }
  // The base itself counts as within. The character after the prefix must be a slash, so "/a"
  // contains "/a/b" but not "/ab".
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

std::expected<Profile, ProfileError> parse_profile(std::string_view text) { return Parser(text).profile(); }

Action evaluate(const Profile& profile, const Subject& subject) {
  // The last matching rule wins, found by going backwards. With (allow default), a write denial on
  // "/h" and a write permission on "/h/x", writing "/h/x/f" is allowed, writing "/h/f" is denied,
  // and reading "/h/f" falls through to the first rule.
  for (auto rule = profile.rules.rbegin(); rule != profile.rules.rend(); ++rule) {
    if (!rule->ops.test(op_index(subject.op))) {
      continue;
    }
    // A rule without filters applies to all subjects of its operations. Several filters are
    // alternatives, one match being enough; "require-all" is the way to demand them together.
    if (rule->filters.empty() ||
        std::ranges::any_of(rule->filters, [&](const Filter& f) { return filter_matches(f, subject); })) {
      return rule->action;
    }
  }
  // What no rule mentions is denied, even if the profile has no (deny default).
  return Action::Deny;
}

}  // namespace quorvel::platform::sandbox
