// The update downloads that a check starts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/core.hpp"
#include "platform/shell/shell.hpp"

namespace quorvel::app {

// While the server refuses this version: fetch the newer one and install it, each step on the
// update-required page.
[[nodiscard]] boost::asio::awaitable<void> run_required_download(platform::shell::Shell& app,
                                                                 std::shared_ptr<AppCore> core);

// In normal operation: fetch a newer version quietly and hold it until the person restarts.
[[nodiscard]] boost::asio::awaitable<void> run_optional_download(platform::shell::Shell& app,
                                                                 std::shared_ptr<AppCore> core);

}  // namespace quorvel::app
