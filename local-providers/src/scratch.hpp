// Private scratch folders: the working and temporary folder of one started program, removed
// with everything in it when its run ends, unless the tree cannot be shown safe to delete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quorvel::providers {

// Owns one folder "quorvel-turn-XXXXXX" (mode 0700, made by us, new) for one run. While armed,
// releasing it removes the folder; once kept, nothing ever removes it.
class ScratchDir {
 public:
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The release: `remove_scratch_tree`, then the folder's removal if it is still armed.
  ~ScratchDir();

  // The canonical path (absolute, links resolved): what the child is given.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return canonical_; }
  [[nodiscard]] bool armed() const noexcept { return armed_; }

 private:
  friend base::Result<ScratchDir> create_scratch_dir(const std::filesystem::path& parent);
  friend std::optional<std::filesystem::path> remove_scratch_tree(ScratchDir& scratch);
  ScratchDir(std::filesystem::path canonical, std::filesystem::path made) noexcept
      : canonical_(std::move(canonical)), made_(std::move(made)), armed_(true) {}
  void release() noexcept;

  std::filesystem::path canonical_;
  std::filesystem::path made_;  // the root joined with the name, as made; removal goes through it
  bool armed_ = false;
};

// Makes a new private folder inside `parent`, making `parent` and its ancestors first. A `parent`
// directly inside a place of the private temporary base (base/fs.hpp) has that folder made
// private, or checked to be, first.
[[nodiscard]] base::Result<ScratchDir> create_scratch_dir(const std::filesystem::path& parent);

// The removal check; deletes nothing. When the tree may go (at most 10,000 entries, no folder
// more than 64 levels down, nothing named ".git" in any case with trailing dots or blanks,
// everything readable, or the folder gone already) it returns nothing and the folder stays
// armed. Otherwise it keeps the folder for good and returns its canonical path.
[[nodiscard]] std::optional<std::filesystem::path> remove_scratch_tree(ScratchDir& scratch);

// The release, spelled out for call sites that end a run.
void drop_scratch_dir(ScratchDir&& scratch);

// The path as a double-quoted sandbox-profile string. Never escapes: a path that would need
// it (control characters, a double quote, a backslash) or is not absolute is refused.
[[nodiscard]] base::Result<std::string> quote_sandbox_path(std::string_view path);

}  // namespace quorvel::providers
