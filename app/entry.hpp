// Process entry: picks a launcher mode from the first argument or starts the application.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::app {

enum class LauncherMode {
  Container,     // "--quorvel-sandbox", payload a ContainerLaunch
  ContainedRun,  // "--quorvel-sandbox-run", payload a ContainedRun
};

// The mode a first argument selects, compared byte for byte.
[[nodiscard]] std::optional<LauncherMode> launcher_mode(std::string_view first_argument) noexcept;

// The bytes a payload argument carries, when it is canonical unpadded base64url (and so also
// UTF-8: every byte outside the alphabet is refused).
[[nodiscard]] std::optional<std::string> decode_launch_payload(std::string_view payload);

// True when the payload is UTF-8, canonical unpadded base64url, and holds exactly one valid
// description of the mode's type.
[[nodiscard]] bool read_launch_payload(LauncherMode mode, std::string_view payload);

using AppRun = std::function<base::Result<void>()>;

// The whole entry after process preparation: `args` are the raw arguments, the program path
// first. Returns the exit status. Launcher modes end with 1 and write nothing; otherwise
// `run_app` runs, and an error it returns is written to `err` as "Error: <debug form>\n".
[[nodiscard]] int process_entry(std::span<const std::string> args, const AppRun& run_app, std::ostream& err);

// Ignores SIGPIPE, so writes to a closed pipe fail instead of ending the process, and puts
// /dev/null on every standard stream that is closed, so no later file lands on fd 0, 1 or 2.
void prepare_process() noexcept;

}  // namespace quorvel::app
