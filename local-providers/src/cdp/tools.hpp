// The assistant's browser tools on the local Chrome.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quorvel::cdp {

class ChromeSession;

// After the person took over: once no action runs, the page the assistant drives (if it has
// opened one) comes to the front. Failures are ignored.
[[nodiscard]] boost::asio::awaitable<void> bring_browser_to_front(std::shared_ptr<ChromeSession> session);

}  // namespace quorvel::cdp
