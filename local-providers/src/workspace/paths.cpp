#include "workspace/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace quorvel::workspace {
namespace {

using base::ErrorKind;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kSecretNames = {
    ".env",    ".envrc",   ".netrc",   ".npmrc",     ".pypirc",           ".pgpass",    ".htpasswd",
    ".git-credentials", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "terraform.tfstate", "kubeconfig",
};
constexpr std::array<std::string_view, 5> kSecretPrefixes = {".env.", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 9> kSecretExtensions = {"pem", "key",      "p12",  "pfx",    "jks",
                                                               "keystore", "kdbx", "ovpn", "tfstate"};
constexpr std::array<std::string_view, 3> kSecretWords = {"secret", "credential", "private_key"};
constexpr std::array<std::string_view, 6> kDeviceStems = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

std::string_view without_trailing(std::string_view text, std::string_view chars) {
  const std::size_t end = text.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The names of an absolute path, without empty parts.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The parts of `path` below `root`; none when `path` does not begin with every part of `root`.
std::optional<std::vector<std::string_view>> parts_below(std::string_view root, std::string_view path) {
  const std::vector<std::string_view> root_parts = parts_of(root);
  std::vector<std::string_view> parts = parts_of(path);
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  return parts;
}

}  // namespace

base::EngineError secret_refusal() { return base::engine_error_new(ErrorKind::ToolDenied, kSecretRefused); }

base::Result<std::vector<std::string>> split_relative_path(std::string_view text) {
  const auto refuse = [] { return base::fail(ErrorKind::InvalidRequest, kPathNotAllowed); };
  if (text.size() > kMaxRelativePath || !base::is_valid_utf8(text) || base::has_control_character(text) ||
      text.find_first_of("\\:") != std::string_view::npos) {
    return refuse();
  }
  std::vector<std::string> components;
  if (text.empty()) return components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || is_git_dir_name(part) || is_reserved_device_name(part)) {
      return refuse();
    }
    components.emplace_back(part);
    if (end == text.size()) return components;
    start = end + 1;
  }
}

base::Result<fs::path> resolve_folder_path(const OpenFolder& folder, std::string_view relative) {
  auto components = split_relative_path(relative);
  if (!components) return std::unexpected(std::move(components).error());
  fs::path joined = folder.root;
  for (const std::string& part : *components) joined /= part;
  auto canonical = base::fs::canonical_path(joined);
  if (!canonical) return base::fail(ErrorKind::InvalidRequest, kNoSuchPath);
  if (auto inside = check_inside_folder(folder.root, *canonical); !inside) return std::unexpected(inside.error());
  return std::move(*canonical);
}

base::Result<void> check_inside_folder(const fs::path& root, const fs::path& path) {
  const auto below = parts_below(root.native(), path.native());
  if (!below) return base::fail(ErrorKind::InvalidRequest, kPathLeadsOut);
  for (std::string_view part : *below) {
    const std::string name = base::decode_utf8_lossy(part);
    if (is_git_dir_name(name) || is_reserved_device_name(name)) return base::fail(ErrorKind::InvalidRequest, kRepositoryFiles);
  }
  return {};
}

std::optional<std::string> relative_path_text(const fs::path& root, const fs::path& path) {
  const auto below = parts_below(root.native(), path.native());
  if (!below) return std::nullopt;
  std::string text;
  for (std::string_view part : *below) {
    if (!base::is_valid_utf8(part)) return std::nullopt;
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

bool is_git_dir_name(std::string_view name) { return eq_ignore_ascii_case(without_trailing(name, " ."), ".git"); }

bool has_short_name_suffix(std::string_view name) {
  const std::size_t tilde = name.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == name.size()) return false;
  return std::ranges::all_of(name.substr(tilde + 1), is_ascii_digit);
}

bool has_com_or_lpt_prefix(std::string_view name) {
  return name.size() >= 3 && (eq_ignore_ascii_case(name.substr(0, 3), "COM") || eq_ignore_ascii_case(name.substr(0, 3), "LPT"));
}

bool is_reserved_device_name(std::string_view name) {
  if (name.ends_with(' ') || name.ends_with('.')) return true;
  if (has_short_name_suffix(name)) return true;
  const std::string_view stem = without_trailing(name.substr(0, std::min(name.find('.'), name.size())), " ");
  if (std::ranges::any_of(kDeviceStems, [&](std::string_view device) { return eq_ignore_ascii_case(stem, device); })) {
    return true;
  }
  if (stem.size() == 4 && has_com_or_lpt_prefix(stem) && stem[3] >= '1' && stem[3] <= '9') return true;
  const std::size_t last_dot = name.rfind('.');
  return last_dot != std::string_view::npos && has_short_name_suffix(name.substr(0, last_dot));
}

bool is_listable_name(std::string_view name) {
  return !is_git_dir_name(name) && !is_reserved_device_name(name) &&
         name.find("\xEF\xBF\xBD") == std::string_view::npos && name.find_first_of("\\:") == std::string_view::npos &&
         !base::has_control_character(name);
}

bool is_secret_name(std::string_view name) {
  const std::string prepared = base::to_lower_unicode(without_trailing(name, " ."));
  const std::string_view text = prepared;
  if (std::ranges::find(kSecretNames, text) != kSecretNames.end()) return true;
  if (std::ranges::any_of(kSecretPrefixes, [&](std::string_view prefix) { return text.starts_with(prefix); })) return true;
  if (const std::size_t dot = text.rfind('.'); dot != std::string_view::npos &&
      std::ranges::find(kSecretExtensions, text.substr(dot + 1)) != kSecretExtensions.end()) {
    return true;
  }
  return std::ranges::any_of(kSecretWords, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool path_has_secret_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (is_secret_name(path.substr(start, end - start))) return true;
    if (end == path.size()) return false;
    start = end + 1;
  }
}

bool holds_private_key(std::string_view bytes) {
  // The closing part that the BEGIN and END lines of every PEM key and PGP key block share. The
  // pattern is ASCII, so finding it in the raw bytes is finding it in their lossy decoding.
  constexpr std::string_view kWords = "PRIVATE KEY";
  static const std::size_t rare = base::rarest_byte(kWords);
  for (std::size_t at = base::find_by_rare_byte(bytes, kWords, rare); at != std::string_view::npos;
       at = base::find_by_rare_byte(bytes, kWords, rare, at + 1)) {
    const std::string_view rest = bytes.substr(at + kWords.size());
    if (rest.starts_with("-----") || rest.starts_with(" BLOCK-----")) return true;
  }
  return false;
}

}  // namespace quorvel::workspace
