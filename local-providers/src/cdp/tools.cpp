#include "cdp/tools.hpp"

#include "cdp/launch.hpp"

namespace quorvel::cdp {

boost::asio::awaitable<void> bring_browser_to_front(std::shared_ptr<ChromeSession> session) {
  auto page = co_await session->actions.lock();
  if (!*page) co_return;
  const std::string page_session = (*page)->session_id;
  (void)co_await send_devtools_command(*session->wire, "Page.bringToFront", base::JsonValue::object(),
                                       page_session);
}

}  // namespace quorvel::cdp
