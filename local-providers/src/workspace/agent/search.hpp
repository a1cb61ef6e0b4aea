// Searching an opened folder: files ranked by a loose in-order match of their paths, or the lines
// of text files that hold the query. The walk is bounded by entries, time and hits, never follows
// links, never enters ".git" or dependency and build folders, and never looks at secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "workspace.hpp"
#include "workspace/agent/call.hpp"

namespace quorvel::workspace {

inline constexpr std::string_view kSearchRefused = "this search cannot be run";
inline constexpr std::size_t kQueryCharacterLimit = 200;
inline constexpr std::size_t kSearchHitLimit = 100;
inline constexpr std::size_t kSearchFileLimit = 1'048'576;
inline constexpr std::size_t kHitTextLimit = 200;

// Where a walk stops early. Tests shrink them; the application keeps the defaults.
struct SearchLimits {
  std::size_t entries = 50'000;
  std::chrono::steady_clock::duration time = std::chrono::seconds(2);
};

// Refused with "this search cannot be run" (InvalidRequest) when the trimmed query is empty,
// longer than 200 characters or holds a control character; never fails after that. Stopping at
// a limit gives what was found so far with `truncated` set.
[[nodiscard]] base::Result<SearchResult> search_folder_blocking(const OpenFolder& folder, std::string_view query,
                                                                SearchMode mode, const SearchLimits& limits = {});

// The "files" score of a lower-cased relative path for a lower-cased query; none when the query's
// characters do not all appear in it in order.
[[nodiscard]] std::optional<std::int64_t> path_match_score(std::string_view lowered_path, std::string_view lowered_query);

}  // namespace quorvel::workspace
