// Message dialogs awaited from a task.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace quorvel::app {

// Shows `dialog` and waits for the person: the clicked button's text, or "closed" when the
// dialog ended without one (also when the window shell's loop ended first).
[[nodiscard]] boost::asio::awaitable<std::string> ask_message_dialog(platform::shell::Shell& app,
                                                                     platform::shell::MessageDialog dialog);

}  // namespace quorvel::app
