/*
 * Encodes a launch description as base64url JSON, reads descriptions from JSON that is already
 * decoded, and judges paths and environment names purely as text. Path rules start from one
 * splitter: containment checks lower-case its parts, while equality, order and file names use the
 * bytes as written. The folder check combines the lower-cased containment rule with the plain-path
 * and Unicode checks before it hands out a grant. Encoding, reading and confining report failure
 * as Sandbox errors; no state is kept between calls.
 */
#include "launch.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "base/base64.hpp"
#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"

namespace quorvel::providers {
namespace {

using base::ErrorKind;

constexpr std::string_view kCannotEncode = "the launch cannot be encoded";
constexpr std::string_view kTooLong = "the launch is too long for a command line";
constexpr std::string_view kNotUnicode = "a launch path or argument is not Unicode";
constexpr std::string_view kCannotConfine = "a folder the provider needs cannot be confined safely";

// The parts of a path as written: "/" for the root, "." only at the start of a relative path,
// ".." and names as they are. The texts point into `path`.
std::vector<std::string_view> raw_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  if (path.starts_with('/')) {
    parts.push_back(path.substr(0, 1));
    pos = 1;
  } else if (path == "." || path.starts_with("./")) {
    // Without this part "./a" and "a" would split alike. The slash after the dot is left for the
    // loop, where it yields an empty piece that is dropped.
    parts.push_back(path.substr(0, 1));
    pos = 1;
  }
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

// to_lower_unicode repairs invalid UTF-8 to U+FFFD before it maps.
std::string lowered(std::string_view bytes) { return base::to_lower_unicode(bytes); }

// The JSON writer would repair invalid UTF-8, handing the launcher another path than ours.
bool texts_are_utf8(const ContainerLaunch& launch) {
  // Each string field of ContainerLaunch is listed by hand, so a new one must be added here too or
  // its bytes reach the JSON writer unchecked.
  const auto utf8 = [](const std::string& text) { return base::is_valid_utf8(text); };
  return utf8(launch.container) && utf8(launch.program) && std::ranges::all_of(launch.args, utf8) &&
         std::ranges::all_of(launch.grants, [&](const Grant& g) { return utf8(g.path); }) &&
         (!launch.raw || utf8(*launch.raw));
}

template <class T>
base::Result<T> read_description(std::string_view json) {
  std::expected<T, base::JsonError> value = base::read_json<T>(json);
  if (!value)
    return base::fail(ErrorKind::Sandbox, "the launch cannot be read: " + base::display(value.error()));
  return std::move(*value);
}

}  // namespace

base::Result<std::string> encode_container_launch(const ContainerLaunch& launch) {
  if (!texts_are_utf8(launch)) return base::fail(ErrorKind::Sandbox, kCannotEncode);
  std::string encoded = base::base64url_encode(base::write_json(launch));
  // The limit counts base64 characters, four for three JSON bytes, and a text of exactly that
  // length passes.
  if (encoded.size() > kMaxEncodedLaunch) return base::fail(ErrorKind::Sandbox, kTooLong);
  return encoded;
}

base::Result<ContainerLaunch> read_container_launch(std::string_view json) {
  return read_description<ContainerLaunch>(json);
}

base::Result<ContainedRun> read_contained_run(std::string_view json) {
  return read_description<ContainedRun>(json);
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : raw_components(path)) parts.push_back(lowered(part));
  return parts;
}

bool path_starts_with(std::string_view path, std::string_view base) {
  const std::vector<std::string> base_parts = path_components(base);
  if (base_parts.empty()) return true;
  const std::vector<std::string> path_parts = path_components(path);
  // The size test must come first: this form of std::equal reads as many parts from `path_parts`
  // as the base has, so a shorter path would be read past its end.
  return path_parts.size() >= base_parts.size() &&
         std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
}

bool paths_equal(std::string_view a, std::string_view b) {
  return a == b || raw_components(a) == raw_components(b);
}

bool path_less(std::string_view a, std::string_view b) {
  // Bytes alone would put a name such as "-x" before "." and "/", so the kind of part decides
  // first and the text only breaks ties.
  constexpr auto rank = [](std::string_view part) {
    if (part == "/") return 0;
    if (part == ".") return 1;
    if (part == "..") return 2;
    return 3;
  };
  const auto key = [&](std::string_view part) { return std::pair(rank(part), part); };
  const std::vector<std::string_view> x = raw_components(a);
  const std::vector<std::string_view> y = raw_components(b);
  return std::ranges::lexicographical_compare(x, y, std::less{}, key, key);
}

std::string_view path_file_name(std::string_view path) {
  const std::vector<std::string_view> parts = raw_components(path);
  // The empty test guards `back()`. The returned view points into the caller's text and is valid
  // only as long as that text.
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..") return {};
  return parts.back();
}

bool os_text_eq_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (!base::is_valid_utf8(a) || !base::is_valid_utf8(b)) return a == b;
  constexpr auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

bool is_reserved_or_secret_env_name(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kReserved = {
      "GEMINI_API_KEY",
      "GOOGLE_API_KEY",
      "GOOGLE_APPLICATION_CREDENTIALS",
      "GOOGLE_CLOUD_PROJECT",
      "GOOGLE_CLOUD_LOCATION",
      "GOOGLE_CLOUD_QUOTA_PROJECT",
      "GOOGLE_GENAI_USE_VERTEXAI",
      "GCLOUD_PROJECT",
      "CLOUDSDK_CORE_PROJECT",
      "AGY_ACP_CCPA_PROJECT",
      "AGY_ACP_ENABLE_OAUTH",
      "GEMINI_HOME",
      "AGY_ACP_FORCE_FILE_STORAGE",
      "AGY_CLI_DISABLE_AUTO_UPDATE",
      "BROWSER",
      "PYTHONUNBUFFERED",
      "ELECTRON_RUN_AS_NODE",
      "CHROME_CRASHPAD_PIPE_NAME",
      "GITHUB_TOKEN",
  };
  // The underscore belongs to the match: "anthropic_model" is caught, plain "ANTHROPIC" is not. An
  // array size larger than its list would add empty entries, and an empty prefix matches every
  // name.
  static constexpr std::array<std::string_view, 4> kPrefixes = {"AWS_", "QUORVEL_", "ANTHROPIC_", "OPENAI_"};
  static constexpr std::array<std::string_view, 5> kEndings = {"_API_KEY", "_TOKEN", "_SECRET", "_SECRET_KEY",
                                                               "_PASSWORD"};
  // The tables hold upper-case text, so one upper-casing makes the match ignore case; a lower-case
  // entry would never match.
  const std::string upper = base::to_upper_ascii(name);
  if (std::ranges::find(kReserved, upper) != kReserved.end()) return true;
  if (std::ranges::any_of(kPrefixes, [&](std::string_view p) { return upper.starts_with(p); })) return true;
  return std::ranges::any_of(kEndings, [&](std::string_view e) { return upper.ends_with(e); });
}

bool is_absolute_plain_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // With a leading "/" the splitter has already dropped the "." parts, so in practice ".." decides
  // here.
  return std::ranges::none_of(raw_components(path), [](std::string_view p) { return p == "." || p == ".."; });
}

std::string container_name(std::span<const std::string> paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Without a separator the lists {"/a", "/b"} and {"/a/b"} would join to the same text and
    // share a container.
    if (i != 0) joined += '\n';
    // Paths are lowered whole, not split, so "/a" and "/a/" give different names.
    joined += lowered(paths[i]);
  }
  const base::crypto::Sha256Digest digest = base::crypto::sha256(joined);
  std::string name(base::build::kAppIdentifier);
  name += ".sandbox.";
  name += base::crypto::to_hex(std::span(digest).first<16>());
  return name;
}

base::Result<std::string> launch_text(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return base::fail(ErrorKind::Sandbox, kNotUnicode);
  return std::string(bytes);
}

base::Result<std::vector<std::string>> launch_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    QV_TRY(std::string text, launch_text(arg));
    out.push_back(std::move(text));
  }
  return out;
}

// Home is tested one way only: a folder inside it such as "/home/u/work" may be granted, while
// "/home" would take in home itself. Denied roots are tested both ways, since a folder above a
// root would expose it as much as one inside.
base::Result<Grant> confine_provider_folder(std::string_view home, std::span<const std::string> denied_roots,
                                            std::string_view folder, bool write) {
  // "/" alone has only its root part; a grant must name something below it.
  const bool confinable = is_absolute_plain_path(folder) && raw_components(folder).size() > 1 &&
                          !path_starts_with(home, folder) &&
                          std::ranges::none_of(denied_roots, [&](const std::string& root) {
                            return path_starts_with(root, folder) || path_starts_with(folder, root);
                          });
  if (!confinable) return base::fail(ErrorKind::Sandbox, kCannotConfine);
  // The comparisons above decode lossily and would accept bad bytes, so Unicode is checked
  // separately; a grant with such a path could not be encoded.
  QV_TRY(std::string path, launch_text(folder));
  return Grant{std::move(path), write};
}

}  // namespace quorvel::providers
