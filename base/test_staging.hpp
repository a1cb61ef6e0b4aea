// For tests that run programs as another user (uid 65534): a temporary folder that user can
// enter, and copies there of what those runs need. The checkout, and with it the build's
// programs and the source fixtures, may lie in a folder only its owner enters (a clone under
// /root, or under a 0700 folder made by mktemp -d).
//
// Tests only. A failure here leaves the test nothing to run, so it ends the process with a
// message instead of returning an error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::base::test {

// True when every folder from the root down to `dir`, `dir` included, lets others pass.
[[nodiscard]] bool others_can_enter(const std::filesystem::path& dir);

// A new folder, mode 0755, under the system temporary folder when others can enter it, else
// under /tmp. Removed with its contents when it goes, by the process that made it only (a
// forked death-test child leaves it alone).
class SharedTempDir {
 public:
  explicit SharedTempDir(std::string_view prefix = "qv-shared-");
  ~SharedTempDir();
  SharedTempDir(const SharedTempDir&) = delete;
  SharedTempDir& operator=(const SharedTempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Copies a file or a whole folder in here under its own name (links are copied as links),
  // readable by all and runnable by all where the source is runnable; gives the copy's path.
  // A second copy of the same name replaces the first.
  std::filesystem::path stage(const std::filesystem::path& source) const;

 private:
  std::filesystem::path path_;
  int owner_pid_;
};

// The one copy of `source` that this process keeps in a shared folder, made at first use and
// removed at exit: for the build's programs (the sandbox tool, probe programs) and fixtures that
// a run as another user reads or starts. Thread-safe.
[[nodiscard]] const std::string& staged_for_others(const std::filesystem::path& source);

}  // namespace quorvel::base::test
