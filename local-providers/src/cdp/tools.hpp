// The assistant's browser tools on the local Chrome: each relayed call checked, run in its turn
// on the page the assistant drives, against a time limit and the person's stop, logged for the
// page and answered once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_value.hpp"
#include "cdp.hpp"
#include "cdp/call.hpp"
#include "relay/dispatch.hpp"

namespace quorvel::cdp {

class ChromeSession;
class DevToolsWire;
struct PageSession;

[[nodiscard]] constexpr std::string_view browser_tool_name(BrowserTool tool) noexcept {
  return kBrowserToolNames[static_cast<std::size_t>(tool)];
}

// The limits on a call's input, checked before it waits for anything; InvalidRequest.
[[nodiscard]] base::Result<void> check_browser_call_input(const BrowserCall& call);

// What the page's log shows of a call: at most 80 characters.
[[nodiscard]] std::string browser_log_detail(const BrowserCall& call);

// The targetId of an entry of Chrome's target list that is a page.
[[nodiscard]] std::optional<std::string> page_target_id(const base::JsonValue& target);

// The page the assistant drives: the cached one while Chrome still lists it, else the first page
// listed (or a new blank one), attached afresh and cached. A failure keeps the cache as it was.
[[nodiscard]] boost::asio::awaitable<base::Result<PageSession>> open_page_session(
    DevToolsWire& wire, std::optional<PageSession>& cached);

// One relayed browser call from its checks to its one answer through `request`. Aborted at a
// wait, it leaves nothing acting, no log entry and no answer (the relay answers the cancel).
[[nodiscard]] boost::asio::awaitable<void> run_browser_call(std::shared_ptr<relay::RelayRequest> request,
                                                            BrowserCall call, std::shared_ptr<LocalBrowser> browser);

// What the relay starts for each browser call: run_browser_call as a task of the current run
// time, and what aborts it.
[[nodiscard]] relay::ToolTaskStarter<BrowserCall> browser_call_starter(std::shared_ptr<LocalBrowser> browser);

// After the person took over: once no action runs, the page the assistant drives (if it has
// opened one) comes to the front. Failures are ignored.
[[nodiscard]] boost::asio::awaitable<void> bring_browser_to_front(std::shared_ptr<ChromeSession> session);

}  // namespace quorvel::cdp
