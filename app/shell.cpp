#include "app/shell.hpp"

namespace quorvel::app {

// Stand-in until the window shell and start-up exist.
base::Result<void> run_app() {
  return base::fail(base::ErrorKind::Unavailable, "the application is not built yet");
}

}  // namespace quorvel::app
