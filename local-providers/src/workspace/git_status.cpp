#include "workspace/git_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "workspace/agent/files.hpp"
#include "workspace/paths.hpp"

namespace quorvel::workspace {
namespace {

using base::ErrorKind;

auto refuse(std::string_view message) { return base::fail(ErrorKind::InvalidRequest, message); }

// The mark of a status record, or none for an ignored file.
std::optional<std::string> mark_of(char x, char y) {
  if (x == '!' && y == '!') return std::nullopt;
  if (x == '?' && y == '?') return "?";
  if (x == '!' || x == '?') return y == 'D' ? "D" : y == 'R' ? "R" : "M";
  if (x == 'R' || y == 'R') return "R";
  if (x == 'A') return "A";
  if (x == 'D' || y == 'D') return "D";
  return "M";
}

// Lines split at line feeds, a carriage return ending a line dropped; a final line feed ends the
// last line rather than starting another.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::optional<GitOutput> run_diff(const OpenFolder& folder, const std::string& path, bool against_head,
                                  const GitSetup& setup) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=all",
                                   "--unified=3"};
  if (against_head) args.emplace_back("HEAD");
  args.insert(args.end(), {"--", path});
  return run_git(folder, args, kGitDiffCap, setup);
}

base::Result<FileChanges> untracked_file_changes(const OpenFolder& folder, const std::string& path) {
  auto preview = read_folder_file(folder, path);
  if (!preview) return std::unexpected(std::move(preview).error());
  if (preview->kind == "sensitive") return refuse(kSecretChanges);
  const std::string content = preview->content.value_or("");
  const std::vector<std::string_view> lines = split_lines(content);
  std::string diff = "--- /dev/null\n+++ b/" + path + "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (std::string_view line : lines) {
    diff.append("+").append(line).append("\n");
  }
  return FileChanges{std::move(preview->path), std::move(diff), preview->truncated};
}

base::Result<FileChanges> tracked_file_changes(const OpenFolder& folder, const std::string& path,
                                               const std::vector<GitChange>& changes, const GitSetup& setup) {
  auto parts = split_relative_path(path);
  if (!parts) return std::unexpected(std::move(parts).error());
  auto resolved = resolve_folder_path(folder, path);
  if (resolved) {
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(kOneFileOnly);
  } else if (std::ranges::none_of(changes, [&](const GitChange& c) { return c.path == path && c.mark == "D"; })) {
    return std::unexpected(std::move(resolved).error());
  }
  std::optional<GitOutput> out = run_diff(folder, path, true, setup);
  if (!out || !out->success) out = run_diff(folder, path, false, setup);
  if (!out || !out->success) return refuse(kNoDiff);
  if (!diff_covers_only(out->output, path)) return refuse(kOneFileOnly);
  if (holds_private_key(out->output)) return refuse(kSecretChanges);
  return FileChanges{path, base::decode_utf8_lossy(out->output), out->truncated};
}

}  // namespace

std::vector<GitChange> parse_git_status(std::string_view output) {
  std::vector<GitChange> changes;
  auto next_record = [&output]() -> std::optional<std::string_view> {
    if (output.empty()) return std::nullopt;
    const std::size_t end = output.find('\0');
    const std::string_view record = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    return record;
  };
  while (const std::optional<std::string_view> record = next_record()) {
    if (record->size() < 3) continue;
    const char x = (*record)[0];
    const char y = (*record)[1];
    const std::string_view path = record->substr(3);
    // A rename or copy is followed by its source, also one made in the work tree only.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') (void)next_record();
    if (path.empty() || !base::is_valid_utf8(path) || changes.size() == kMaxGitChanges) continue;
    std::optional<std::string> mark = mark_of(x, y);
    if (!mark) continue;
    changes.push_back({std::string(path), std::move(*mark), path_has_secret_component(path)});
  }
  return changes;
}

GitChanges git_status(const OpenFolder& folder, const GitSetup& setup) {
  GitStatusCache& cache = *folder.git_cache;
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (cache.taken && std::chrono::duration_cast<std::chrono::seconds>(now - *cache.taken).count() < 2) {
    return cache.changes;
  }
  const std::vector<std::string> args = {"status", "--porcelain=v1", "-z", "--untracked-files=normal",
                                         "--ignore-submodules=all"};
  const std::optional<GitOutput> out = run_git(folder, args, kGitStatusCap, setup);
  if (!out || !out->success || out->truncated) return nullptr;
  cache.changes = std::make_shared<const std::vector<GitChange>>(parse_git_status(out->output));
  cache.taken = std::chrono::steady_clock::now();
  return cache.changes;
}

std::optional<std::string> git_mark_for_path(const std::vector<GitChange>& changes, std::string_view path,
                                             bool is_folder) {
  for (const GitChange& change : changes) {
    const std::string_view entry = change.path;
    if (entry == path || (is_folder && entry.size() == path.size() + 1 && entry.starts_with(path) && entry.ends_with('/'))) {
      return change.mark;
    }
    if (entry.ends_with('/') && path.starts_with(entry)) return "?";
    if (is_folder && entry.size() > path.size() + 1 && entry.starts_with(path) && entry[path.size()] == '/') {
      return "M";
    }
  }
  return std::nullopt;
}

bool diff_covers_only(std::string_view output, std::string_view path) {
  const std::vector<std::string_view> lines = split_lines(output);
  if (lines.empty()) return true;
  const std::string p(path);
  if (lines.front() != "diff --git a/" + p + " b/" + p) return false;
  bool in_hunks = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("diff ")) return false;
    if (in_hunks) continue;
    if (line.starts_with("@@") || line.starts_with("Binary files ")) {
      in_hunks = true;
    } else if (line.starts_with("rename ") || line.starts_with("copy ")) {
      return false;
    } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      const std::string_view name = line.substr(4, line.find('\t', 4) == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : line.find('\t', 4) - 4);
      if (name != "/dev/null" && name != "a/" + p && name != "b/" + p) return false;
    }
  }
  return true;
}

base::Result<FolderChanges> diff_folder_blocking(const OpenFolder& folder, const std::optional<std::string>& path,
                                                 const GitSetup& setup) {
  FolderChanges result;
  const GitChanges changes = git_status(folder, setup);
  result.git = changes != nullptr;
  if (changes) result.changes = *changes;
  if (!path) return result;
  if (path_has_secret_component(*path)) return refuse(kSecretChanges);
  base::Result<FileChanges> file = git_mark_for_path(result.changes, *path, false) == "?"
                                       ? untracked_file_changes(folder, *path)
                                       : tracked_file_changes(folder, *path, result.changes, setup);
  if (!file) return std::unexpected(std::move(file).error());
  result.file = std::move(*file);
  return result;
}

}  // namespace quorvel::workspace
