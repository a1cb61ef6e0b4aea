#include "app/main_window.hpp"

#include <string>

#include "app/config.hpp"

namespace quorvel::app {

void show_main_window(platform::shell::Shell& app) {
  // Each step may fail on its own (no window yet); the others still run.
  (void)app.show(std::string(kMainWindow));
  (void)app.unminimize(std::string(kMainWindow));
  (void)app.set_focus(std::string(kMainWindow));
}

}  // namespace quorvel::app
