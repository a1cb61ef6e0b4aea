#include "app/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/base64.hpp"
#include "launch.hpp"

namespace quorvel::app {

std::optional<LauncherMode> launcher_mode(std::string_view first_argument) noexcept {
  if (first_argument == "--quorvel-sandbox") return LauncherMode::Container;
  if (first_argument == "--quorvel-sandbox-run") return LauncherMode::ContainedRun;
  return std::nullopt;
}

std::optional<std::string> decode_launch_payload(std::string_view payload) {
  std::optional<base::Bytes> bytes = base::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool read_launch_payload(LauncherMode mode, std::string_view payload) {
  const std::optional<std::string> json = decode_launch_payload(payload);
  if (!json) return false;
  switch (mode) {
    case LauncherMode::Container:
      return providers::read_container_launch(*json).has_value();
    case LauncherMode::ContainedRun:
      return providers::read_contained_run(*json).has_value();
  }
  return false;
}

int process_entry(std::span<const std::string> args, const AppRun& run_app, std::ostream& err) {
  if (args.size() >= 2) {
    if (const std::optional<LauncherMode> mode = launcher_mode(args[1])) {
      // Nothing runs in a launcher mode on this platform: the payload is only checked, and
      // every outcome, valid or not, ends the same way.
      if (args.size() == 3) (void)read_launch_payload(*mode, args[2]);
      return 1;
    }
  }
  const base::Result<void> outcome = run_app();
  if (outcome.has_value()) return 0;
  err << "Error: " << base::debug(outcome.error()) << '\n' << std::flush;
  return 1;
}

void prepare_process() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  // Lowest-numbered first, so open() hands back exactly the descriptor that is missing.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1) std::abort();  // without it a later file could become our stdout
    if (null_fd != fd) {
      if (dup2(null_fd, fd) == -1) std::abort();
      close(null_fd);
    }
  }
}

}  // namespace quorvel::app
