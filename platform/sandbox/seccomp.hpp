// The system-call filter every confined program runs under.
#pragma once

#include <expected>
#include <string>

namespace quorvel::platform::sandbox {

struct FilterOptions {
  // No local sockets and no io_uring, which would get round the check on socket().
  bool deny_local_sockets = false;
  // No memory file that could be run as a program: running one gets round every path rule.
  bool deny_exec_memfd = false;
};

// Always refuses pushing input into a terminal (TIOCSTI) and the console's own requests
// (TIOCLINUX), whatever the profile says; the rest as `options` asks. 32-bit programs get the
// terminal checks too, and are ended when the options ask for more.
[[nodiscard]] std::expected<void, std::string> install_filter(const FilterOptions& options);

}  // namespace quorvel::platform::sandbox
