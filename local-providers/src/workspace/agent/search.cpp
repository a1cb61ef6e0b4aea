#include "workspace/agent/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "workspace/agent/files.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Dependency and build trees: large, generated, and never what the person looks for.
constexpr std::array<std::string_view, 7> kNeverEntered = {"node_modules", "target", "dist", ".venv",
                                                            "__pycache__", ".next",  ".turbo"};

// The only characters outside ASCII whose lower case holds ASCII letters: KELVIN SIGN and
// LATIN CAPITAL LETTER I WITH DOT ABOVE. Without them, lowering ASCII alone finds every match of
// an ASCII query.
constexpr std::array<std::string_view, 2> kLowersToAscii = {"\xE2\x84\xAA", "\xC4\xB0"};

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// A-Z to a-z in `from`, written to `to` (as long), eight bytes at a time: a file's whole text is
// lowered once per search.
void lower_ascii_into(std::string_view from, char* to) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= from.size(); i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, from.data() + i, 8);
    const std::uint64_t low = x & ~kHigh;
    const std::uint64_t from_a = low + (0x80 - 'A') * kOnes;  // high bit set from 'A' up
    const std::uint64_t past_z = low + (0x7F - 'Z') * kOnes;  // high bit set past 'Z'
    const std::uint64_t upper = (from_a ^ past_z) & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(to + i, &x, 8);
  }
  for (; i < from.size(); ++i) {
    const char c = from[i];
    to[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class Walk {
 public:
  Walk(const OpenFolder& folder, SearchMode mode, std::string lowered_query, const SearchLimits& limits)
      : folder_(folder),
        mode_(mode),
        query_(std::move(lowered_query)),
        ascii_query_(is_ascii(query_)),
        rare_(base::rarest_byte(query_)),
        limits_(limits),
        start_(Clock::now()) {}

  SearchResult run() {
    std::vector<std::pair<fs::path, std::string>> stack;
    stack.emplace_back(folder_.root, "");
    while (!stack.empty() && !done_) {
      auto [path, relative] = std::move(stack.back());
      stack.pop_back();
      std::vector<std::pair<fs::path, std::string>> kept = visit(path, relative);
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack.push_back(std::move(*it));
    }
    return finish();
  }

 private:
  // One folder's entries in name order; returns the folders to enter, in that order.
  std::vector<std::pair<fs::path, std::string>> visit(const fs::path& path, const std::string& relative) {
    std::vector<std::pair<fs::path, std::string>> kept;
    std::vector<Entry> entries;
    if (!read_folder(path, entries)) return kept;
    for (Entry& entry : entries) {
      if (++examined_ > limits_.entries || Clock::now() - start_ > limits_.time) {
        stopped_ = done_ = true;
        break;
      }
      if (entry.type == DT_LNK || is_secret_name(entry.name) || is_git_dir_name(entry.name)) continue;
      std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (entry.type == DT_DIR) {
        if (std::ranges::find(kNeverEntered, entry.name) == kNeverEntered.end()) {
          kept.emplace_back(path / entry.name, std::move(child));
        }
      } else if (entry.type == DT_REG) {
        if (mode_ == SearchMode::Files) {
          match_path(std::move(child));
        } else {
          search_file(path / entry.name, child);
        }
      }
      if (mode_ == SearchMode::Text && hits_.size() >= kSearchHitLimit) {
        done_ = true;
        break;
      }
    }
    return kept;
  }

  // The listable entries with their types, sorted by name; false when the folder is skipped.
  bool read_folder(const fs::path& path, std::vector<Entry>& entries) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const auto canonical = base::fs::canonical_path(path);
    if (!canonical || !check_inside_folder(folder_.root, *canonical)) return false;
    const base::UniqueDir dir =
        base::dir_stream(base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!dir) return false;
    while (const dirent* item = ::readdir(dir.get())) {
      std::string name = base::decode_utf8_lossy(item->d_name);
      if (!is_listable_name(name)) continue;
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      entries.push_back(Entry{std::move(name), type});
    }
    std::ranges::sort(entries, {}, &Entry::name);
    return true;
  }

  void match_path(std::string relative) {
    const std::string lowered = base::to_lower_unicode(relative);
    if (auto score = path_match_score(lowered, query_)) candidates_.emplace_back(*score, std::move(relative));
  }

  void search_file(const fs::path& path, const std::string& relative) {
    auto opened = open_file_checked(folder_, relative, path);
    if (!opened || opened->size > kSearchFileLimit) return;
    // A binary file is known by its first bytes: the rest is not read.
    content_.clear();
    if (!read_limited_into(opened->fd.get(), kBinaryProbe, content_) ||
        content_.find('\0') != std::string::npos || !read_limited_into(opened->fd.get(), kSearchFileLimit, content_)) {
      return;
    }
    opened->fd.reset();
    const std::string_view text = content_;
    if (holds_private_key(text)) return;
    const bool fast = ascii_query_ && std::ranges::none_of(kLowersToAscii, [&](std::string_view seq) {
                        return text.find(seq) != std::string_view::npos;
                      });
    if (fast) {
      search_lowered_ascii(text, relative);
    } else {
      search_line_by_line(text, relative);
    }
  }

  // Lowers the file's ASCII letters at once and finds the query in the whole buffer, then maps
  // each match to its line.
  void search_lowered_ascii(std::string_view text, const std::string& relative) {
    // The size asked for, not the one handed in: libstdc++ 12 may pass the grown capacity.
    lowered_.resize_and_overwrite(text.size(), [&](char* to, std::size_t) {
      lower_ascii_into(text, to);
      return text.size();
    });
    const std::string_view haystack = lowered_;
    std::uint64_t line = 1;   // the line at `counted`
    std::size_t counted = 0;  // line feeds before it are counted in `line`
    while (hits_.size() < kSearchHitLimit) {
      const std::size_t at = base::find_by_rare_byte(haystack, query_, rare_, counted);
      if (at == std::string_view::npos) return;
      line += static_cast<std::uint64_t>(std::count(haystack.begin() + static_cast<std::ptrdiff_t>(counted),
                                                    haystack.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
      const std::size_t feed = haystack.rfind('\n', at);
      const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
      const std::size_t end = std::min(haystack.find('\n', at), haystack.size());
      add_hit(relative, line, text.substr(start, end - start));
      if (end == haystack.size()) return;
      ++line;
      counted = end + 1;
    }
  }

  void search_line_by_line(std::string_view text, const std::string& relative) {
    std::uint64_t line = 1;
    std::size_t start = 0;
    while (hits_.size() < kSearchHitLimit) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string_view bytes = text.substr(start, end - start);
      if (bytes.ends_with('\r')) bytes.remove_suffix(1);
      bool matches = false;
      if (is_ascii(bytes)) {
        matches = ascii_query_ && base::to_lower_ascii(bytes).find(query_) != std::string::npos;
      } else {
        matches = base::to_lower_unicode(base::decode_utf8_lossy(bytes)).find(query_) != std::string::npos;
      }
      if (matches) add_hit(relative, line, bytes);
      if (end == text.size()) return;
      start = end + 1;
      ++line;
    }
  }

  void add_hit(const std::string& relative, std::uint64_t line, std::string_view bytes) {
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    const std::string text = base::decode_utf8_lossy(bytes);
    hits_.push_back(SearchHit{relative, line, first_characters(base::trim_unicode_whitespace(text), kHitTextLimit)});
  }

  SearchResult finish() {
    SearchResult result;
    if (mode_ == SearchMode::Text) {
      result.truncated = stopped_ || hits_.size() >= kSearchHitLimit;
      result.hits = std::move(hits_);
      return result;
    }
    const auto better = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    const std::size_t keep = std::min(candidates_.size(), kSearchHitLimit);
    std::ranges::partial_sort(candidates_, candidates_.begin() + static_cast<std::ptrdiff_t>(keep), better);
    for (std::size_t i = 0; i < keep; ++i) result.hits.push_back(SearchHit{std::move(candidates_[i].second), {}, {}});
    result.truncated = stopped_ || candidates_.size() > kSearchHitLimit;
    return result;
  }

  const OpenFolder& folder_;
  SearchMode mode_;
  std::string query_;
  bool ascii_query_;
  std::size_t rare_;  // the position of the query's rarest byte
  SearchLimits limits_;
  Clock::time_point start_;
  std::size_t examined_ = 0;
  bool stopped_ = false;  // a limit ended the walk
  bool done_ = false;
  std::vector<SearchHit> hits_;
  std::vector<std::pair<std::int64_t, std::string>> candidates_;
  std::string content_;  // reused between files
  std::string lowered_;
};

}  // namespace

std::optional<std::int64_t> path_match_score(std::string_view lowered_path, std::string_view lowered_query) {
  std::u32string query;
  for (std::size_t i = 0; i < lowered_query.size();) query.push_back(base::next_code_point(lowered_query, i));
  std::size_t matched = 0;  // query characters matched so far
  std::int64_t sum = 0;
  std::int64_t characters = 0;
  char32_t previous = U'/';
  bool previous_matched = false;
  for (std::size_t i = 0; i < lowered_path.size(); ++characters) {
    const char32_t c = base::next_code_point(lowered_path, i);
    const bool match = matched < query.size() && c == query[matched];
    if (match) {
      ++matched;
      sum += previous_matched ? 6 : 1;
      if (previous == U' ' || previous == U'-' || previous == U'.' || previous == U'/' || previous == U'_') sum += 8;
    }
    previous = c;
    previous_matched = match;
  }
  if (matched < query.size()) return std::nullopt;
  const std::size_t slash = lowered_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? lowered_path : lowered_path.substr(slash + 1);
  if (last.find(lowered_query) != std::string_view::npos) sum += 20;
  return saturating_add(saturating_mul(4, sum), -characters);
}

base::Result<SearchResult> search_folder_blocking(const OpenFolder& folder, std::string_view query, SearchMode mode,
                                                  const SearchLimits& limits) {
  const std::string_view trimmed = base::trim_unicode_whitespace(query);
  if (trimmed.empty() || !base::is_valid_utf8(trimmed) || character_count(trimmed) > kQueryCharacterLimit ||
      base::has_control_character(trimmed)) {
    return base::fail(base::ErrorKind::InvalidRequest, kSearchRefused);
  }
  return Walk(folder, mode, base::to_lower_unicode(trimmed), limits).run();
}

}  // namespace quorvel::workspace
