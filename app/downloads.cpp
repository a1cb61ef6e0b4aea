/*
 * Decides whether a download may start and under which path it lands. The handler turns down a
 * request on mode, folder or source address first, then has the proposed name cleaned, shortened
 * and tried with rising numbers. A name counts as free only once an empty file has been created
 * under it, so choosing and claiming are one step. No state is kept here between calls; the folder
 * on disk is what concurrent downloads share.
 */
#include "app/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "app/commands/guard.hpp"
#include "base/build_settings.hpp"
#include "base/text.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

// Covers stem, dot and extension. A number such as " (12)", the "_" before a device name and an
// added ".txt" come on top of it.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxExtensionBytes = 16;

// Entries must be lower case, because the name is lowered and then compared exactly.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

constexpr std::array<std::string_view, 44> kProgramExtensions = {
    "app",  "appref-ms", "applescript", "appx", "bat",  "cmd",   "com",  "command", "cpl",  "dll",  "dmg",
    "exe",  "hta",       "img",         "inf",  "iso",  "jar",   "js",   "jse",     "library-ms", "lnk", "mpkg",
    "msc",  "msi",       "msix",        "pif",  "pkg",  "ps1",   "psm1", "reg",     "scf",  "scpt", "scr",
    "settingcontent-ms", "sh", "sys",   "terminal", "tool", "url", "vbe", "vbs",   "vhd",  "vhdx", "wsf",
};

// Control characters, separators and characters reserved in file names, and the invisible
// direction marks: U+202E, for one, makes the text after it display right to left, so an extension
// could be shown in the wrong place.
bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x200E: case 0x200F:
      return true;
    default:
      return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

// Valid UTF-8 with every unwanted character as "_".
std::string replace_unwanted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Moves i past the character it decodes, the loop's only step forward; start to i are then
    // that character's own bytes.
    const char32_t c = base::next_code_point(text, i);
    if (is_replaced(c)) {
      out += '_';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// White space and dots off both ends, in any mix.
std::string_view trim_blanks_and_dots(std::string_view text) {
  // Taking off dots can bare a blank and the reverse, so passes repeat until one removes nothing:
  // " . . " becomes ". .", then " ", then empty. The result is a view into the argument and must
  // not outlive it.
  while (true) {
    const std::size_t before = text.size();
    text = base::trim_unicode_whitespace(text);
    while (text.starts_with('.')) text.remove_prefix(1);
    while (text.ends_with('.')) text.remove_suffix(1);
    if (text.size() == before) return text;
  }
}

// Only the part before the first dot counts, so the stem "con.tar" is tested as "con".
bool is_device_name(std::string_view stem) {
  const std::string lowered = base::to_lower_unicode(base::trim_unicode_whitespace(stem.substr(0, stem.find('.'))));
  return std::find(kDeviceNames.begin(), kDeviceNames.end(), lowered) != kDeviceNames.end();
}

bool is_program_extension(std::string_view extension) {
  const std::string lowered = base::to_lower_unicode(extension);
  return std::find(kProgramExtensions.begin(), kProgramExtensions.end(), lowered) != kProgramExtensions.end();
}

// `suffix` is the extension with its dot, or empty.
fs::path candidate_path(std::string_view stem, const fs::path& folder, std::string_view suffix, unsigned n) {
  std::string name(stem);
  if (n > 0) name += " (" + std::to_string(n) + ")";
  name += suffix;
  return folder / name;
}

// Exclusive creation is the test that nothing exists, links included, and the reservation in
// one step: a second download choosing at the same moment finds the name taken. 0 or errno.
int reserve(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  // The empty file stays behind, and it is what holds the name once the descriptor is closed.
  return 0;
}

}  // namespace

bool is_allowed_download_url(const base::Url& url) {
  const std::array<std::string, 1> hosts{std::string(base::build::kChatHost)};
  if (url.scheme() == "blob") {
    const auto inner = base::Url::parse(url.pathname());
    return inner && commands::is_https_url_on_hosts(inner->href(), hosts);
  }
  return url.scheme() == "https" && commands::is_https_url_on_hosts(url.href(), hosts);
}

// Makes one attempt with the given number and uses stem and extension as they come, so the caller
// must have cleaned them.
std::optional<fs::path> pick_free_download_path(std::string_view stem, const fs::path& folder,
                                                std::optional<std::string_view> extension, unsigned n) {
  const std::string suffix = extension ? "." + std::string(*extension) : std::string();
  fs::path candidate = candidate_path(stem, folder, suffix, n);
  if (reserve(candidate) != 0) return std::nullopt;
  return candidate;
}

std::optional<fs::path> sanitize_download_name(const fs::path& folder, const fs::path& destination) {
  std::string name = base::decode_utf8_lossy(destination.filename().native());
  // filename() splits at "/" only, so "..\..\evil.txt" arrives whole and is cut to "evil.txt"
  // here. This has to precede replace_unwanted, which would turn the backslashes into "_".
  if (const std::size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);
  name = std::string(trim_blanks_and_dots(replace_unwanted(name)));

  std::string stem = name;
  std::optional<std::string> extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    const std::size_t length = name.size() - dot - 1;
    if (length >= 1 && length <= kMaxExtensionBytes) {
      extension = name.substr(dot + 1);
      stem = name.substr(0, dot);
    }
  }
  // The dot and extension come out of the same budget: "pdf" leaves the stem 200 - 1 - 3 = 196
  // bytes.
  const std::size_t limit = extension ? kMaxNameBytes - 1 - extension->size() : kMaxNameBytes;
  // Splitting off the extension or cutting can leave a blank or dot at the stem's new end, hence a
  // second trim.
  stem = std::string(trim_blanks_and_dots(base::cut_at_char_boundary(std::move(stem), limit)));
  if (stem.empty()) {
    stem = "download";
  } else if (is_device_name(stem)) {
    stem.insert(0, "_");
  }
  if (extension && is_program_extension(*extension)) *extension += ".txt";

  const std::string suffix = extension ? "." + *extension : std::string();
  for (unsigned n = 0; n < kDownloadNameTries; ++n) {
    fs::path candidate = candidate_path(stem, folder, suffix, n);
    const int error = reserve(candidate);
    if (error == 0) return candidate;
    // Only a taken name is worth another number; a folder that cannot be written is not.
    if (error != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool handle_download(platform::shell::Shell& app, const std::atomic<bool>& update_required,
                     platform::shell::DownloadEvent& event) {
  // Tested before the kind of event, so in this mode a finished event gets false as well.
  if (update_required.load(std::memory_order_acquire)) return false;
  if (event.kind == platform::shell::DownloadEvent::Kind::Finished) return true;
  const auto paths = app.paths();
  if (!paths || !paths->downloads_dir) return false;
  const fs::path& folder = *paths->downloads_dir;
  if (folder.empty() || !folder.native().starts_with('/')) return false;
  const auto source = base::Url::parse(event.url);
  if (!source || !is_allowed_download_url(*source)) return false;
  // This creates a file, so every check that can refuse for another reason has to come before it.
  auto chosen = sanitize_download_name(folder, event.destination);
  if (!chosen) return false;
  event.destination = std::move(*chosen);
  return true;
}

}  // namespace quorvel::app
