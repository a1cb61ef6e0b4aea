#include "app/update_download.hpp"

namespace quorvel::app {

// The update feed is not read yet: nothing is fetched, so the state stays where the check left
// it (the update-required page keeps its manual download link).
boost::asio::awaitable<void> run_required_download(platform::shell::Shell&, std::shared_ptr<AppCore>) { co_return; }

boost::asio::awaitable<void> run_optional_download(platform::shell::Shell&, std::shared_ptr<AppCore>) { co_return; }

}  // namespace quorvel::app
