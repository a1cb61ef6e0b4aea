/*
 * Takes a relayed browser call from input checks to a single answer. The starter spawns
 * run_browser_call as a task. That checks the input, then run_checked_call waits for the browser's
 * turn, confirms that a session exists and is ready, and races the action against the stop signal
 * and a time limit. The action itself runs in act_on_page, which holds the session's action lock
 * while it finds or attaches the page. Two locks are taken in a fixed order: the tool call lock
 * first, then the action lock, which bring_browser_to_front also takes.
 */
#include "cdp/tools.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/expected.hpp"
#include "base/url.hpp"
#include "cdp/actions.hpp"
#include "cdp/address.hpp"
#include "cdp/launch.hpp"
#include "relay/answer.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

constexpr std::size_t kMaxSelectorBytes = 1024;
constexpr std::size_t kMaxTypedBytes = 4096;
constexpr std::size_t kMaxLogEntries = 20;
constexpr std::size_t kMaxDetailChars = 80;
// Repeats the value of kMaxSelectorBytes in words, so the two have to change together.
constexpr std::string_view kSelectorMessage = "the selector is empty or longer than 1024 bytes";

// The limit counts bytes, not characters: 1024 bytes pass, 1025 are refused, and so is an empty
// selector.
base::Result<void> check_selector(std::string_view selector) {
  if (selector.empty() || selector.size() > kMaxSelectorBytes) return base::fail(ErrorKind::InvalidRequest, kSelectorMessage);
  return {};
}

// An absent selector passes, but one that is present and empty is refused like any other empty
// selector.
base::Result<void> check_optional_selector(const std::optional<std::string>& selector) {
  return selector ? check_selector(*selector) : base::Result<void>{};
}

// Both ends are allowed values: with 1 and 10000, 0 and 10001 are refused.
base::Result<void> check_range(std::uint32_t value, std::uint32_t low, std::uint32_t high, std::string_view message) {
  if (value < low || value > high) return base::fail(ErrorKind::InvalidRequest, message);
  return {};
}

// In UTF-8 every byte of a character after its first has the form 10xxxxxx, so masking the top two
// bits picks out those bytes.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Counts the bytes that start a character, so a two-byte Cyrillic letter counts once.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Cuts only where a new character starts, so a multi-byte character is never split. With chars at
// 80, the 81st starting byte finds seen at 80 and the text ends just before it; a text of 80
// characters or fewer comes back whole.
std::string first_chars(std::string text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(text[at])) continue;
    if (seen++ == chars) {
      text.resize(at);
      break;
    }
  }
  return text;
}

// Marks the tool as acting for the page, and clears the mark however the call ends.
class ActingMark {
 public:
  ActingMark(const LocalBrowser& browser, BrowserTool tool) : browser_(browser) {
    browser_.state().send_modify([tool](LocalBrowserState& state) { state.acting = browser_tool_name(tool); });
  }
  ~ActingMark() { clear_acting(browser_); }
  ActingMark(const ActingMark&) = delete;
  ActingMark& operator=(const ActingMark&) = delete;

 private:
  // A reference only: the browser must outlive the mark. Here the mark lives in the frame of
  // run_checked_call, whose caller holds the browser by shared_ptr.
  const LocalBrowser& browser_;
};

// Adds the entry and trims in one modification of the state. The oldest entries go first: a 21st
// entry makes the erase range one long, at the front.
void append_log_entry(const LocalBrowser& browser, BrowserLogEntry entry) {
  browser.state().send_modify([&entry](LocalBrowserState& state) {
    state.log.push_back(std::move(entry));
    if (state.log.size() > kMaxLogEntries) {
      state.log.erase(state.log.begin(), state.log.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries));
    }
  });
}

// Passes no session id, unlike bring_browser_to_front, so these commands go to the browser as a
// whole and not to one page.
asio::awaitable<base::Result<JsonValue>> browser_command(DevToolsWire& wire, std::string method, JsonValue params) {
  co_return co_await send_devtools_command(wire, std::move(method), std::move(params));
}

// The page session, then the action, under the session's action lock.
asio::awaitable<base::Result<BrowserResult>> act_on_page(std::shared_ptr<ChromeSession> session,
                                                        std::shared_ptr<HostResolver> resolver, BrowserCall call) {
  // The lock also guards the cached page session that open_page_session reads and replaces. It is
  // held until the action ends, so no other holder can swap the page midway.
  auto page = co_await session->actions.lock();
  QV_CO_TRY(PageSession opened, co_await open_page_session(*session->wire, *page));
  const PageTarget target{*session->wire, opened.session_id};
  co_return co_await run_browser_action(target, *resolver, call, session->timings.actions);
}

// Step 2 to 9 of a call: the outcome, or nothing when it was refused before it could act.
asio::awaitable<base::Result<BrowserResult>> run_checked_call(LocalBrowser& browser, const BrowserCall& call) {
  const BrowserTimings& timings = browser.launch_settings().timings;
  // The turn is kept in this frame until the call returns, so calls act one after another. An
  // empty result means the wait ran out, which is reported as busy without a log entry.
  auto turn = co_await base::async::with_timeout(timings.tool_call_wait, browser.tool_call_lock().lock());
  if (!turn) co_return base::fail(ErrorKind::Unavailable, "the local browser is busy");
  // A stop raised before this point is not this call's.
  base::async::CounterReceiver stop = browser.stop_signal().subscribe();
  std::shared_ptr<ChromeSession> session;
  {
    // The mutex covers just the copy of the pointer and is released before the next co_await. The
    // copy keeps this session alive for the whole call, even if browser.session is replaced
    // meanwhile.
    std::lock_guard lock(browser.session_mutex);
    session = browser.session;
  }
  if (!session) co_return base::fail(ErrorKind::ToolDenied, "the local browser is not open");
  if (snapshot_local_browser_state(browser).state != BrowserStateCode::Ready)
    co_return base::fail(ErrorKind::ToolDenied, "the person has taken over the local browser");

  // Starts as the timeout error, which stays in place when the work finishes the race with an
  // empty result, that is, when action_limit ran out.
  base::Result<BrowserResult> outcome = base::fail(ErrorKind::Unavailable, "the browser action took too long");
  {
    // This block bounds the mark: it covers the race and the log entry and is cleared before the
    // outcome is returned. If the coroutine is destroyed at the race, the destructor still clears
    // the mark.
    const ActingMark acting(browser, call.tool);
    auto work = base::async::with_timeout(timings.action_limit, act_on_page(session, browser.resolver(), call));
    auto stopped = stop.changed();
    auto won = co_await base::async::race(std::move(stopped), std::move(work));
    // The index follows the order of the arguments to race: 0 is the stop, 1 is the work.
    if (won.index() == 0) {
      outcome = base::fail(ErrorKind::ToolDenied, "the person stopped the assistant in the local browser");
    } else if (auto& finished = std::get<1>(won)) {
      outcome = std::move(*finished);
    }
    // Stopped, timed out and failed actions are logged too, with false as the last field. Calls
    // refused earlier in this function never get here.
    append_log_entry(browser, BrowserLogEntry{browser_tool_name(call.tool), browser_log_detail(call), outcome.has_value()});
  }
  co_return outcome;
}

}  // namespace

// Dispatches on the input's type at compile time. Inputs with no branch of their own have nothing
// to check and pass.
base::Result<void> check_browser_call_input(const BrowserCall& call) {
  return std::visit(
      [](const auto& input) -> base::Result<void> {
        using Input = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Input, NavigateInput>) {
          QV_TRY_VOID(check_public_page_url(input.url));
          return {};
        } else if constexpr (std::is_same_v<Input, SelectorInput>) {
          return check_selector(input.selector);
        } else if constexpr (std::is_same_v<Input, TypeInput>) {
          QV_TRY_VOID(check_selector(input.selector));
          // Bytes again, not characters: 4096 bytes hold 2048 two-byte Cyrillic letters.
          if (input.text.size() > kMaxTypedBytes)
            return base::fail(ErrorKind::InvalidRequest, "the text is longer than 4096 bytes");
          return {};
        } else if constexpr (std::is_same_v<Input, ScrollInput>) {
          return check_range(input.pixels, 1, 10'000, "scroll between 1 and 10000 pixels");
        } else if constexpr (std::is_same_v<Input, ReadInput>) {
          QV_TRY_VOID(check_optional_selector(input.selector));
          return check_range(input.max_bytes, 1, 131'072, "read between 1 and 131072 bytes");
        } else if constexpr (std::is_same_v<Input, WaitInput>) {
          QV_TRY_VOID(check_optional_selector(input.selector));
          return check_range(input.timeout_ms, 1, 10'000, "wait between 1 and 10000 ms");
        } else {
          return {};
        }
      },
      call.input);
}

std::string browser_log_detail(const BrowserCall& call) {
  std::string detail = std::visit(
      [](const auto& input) -> std::string {
        using Input = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Input, NavigateInput>) {
          // Just the host name is logged, which leaves the path and query out; a URL that does not
          // parse gives an empty detail.
          auto url = base::Url::parse(input.url);
          return url ? std::string(url->hostname()) : std::string();
        } else if constexpr (std::is_same_v<Input, SelectorInput>) {
          return input.selector;
        } else if constexpr (std::is_same_v<Input, TypeInput>) {
          // The typed text stays out of the log; its length in characters stands in for it. Typing
          // "привет" into "#q" gives "#q (6 симв.)", though the text is 12 bytes.
          return input.selector + " (" + std::to_string(count_chars(input.text)) + " симв.)";
        } else if constexpr (std::is_same_v<Input, ScrollInput>) {
          return std::to_string(input.pixels) + " px";
        } else if constexpr (std::is_same_v<Input, ReadInput> || std::is_same_v<Input, WaitInput>) {
          return input.selector.value_or("");
        } else {
          return "";
        }
      },
      call.input);
  return first_chars(std::move(detail), kMaxDetailChars);
}

std::optional<std::string> page_target_id(const JsonValue& target) {
  if (!target.is_object()) return std::nullopt;
  const JsonValue* type = base::json_find(target, {"type"});
  const JsonValue* id = base::json_find(target, {"targetId"});
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "page") return std::nullopt;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

asio::awaitable<base::Result<PageSession>> open_page_session(DevToolsWire& wire, std::optional<PageSession>& cached) {
  QV_CO_TRY(JsonValue targets, co_await browser_command(wire, "Target.getTargets", JsonValue::object()));
  std::vector<std::string> pages;
  // A reply without a targetInfos array counts as an empty list, which leads to a new blank page
  // below rather than an error.
  if (const JsonValue* list = base::json_find(targets, {"targetInfos"}); list != nullptr && list->is_array()) {
    for (const JsonValue& target : *list) {
      if (auto id = page_target_id(target)) pages.push_back(std::move(*id));
    }
  }
  // The list is fetched on each call so that a closed page is noticed here. A cached page that is
  // still listed is reused with its session, wherever it stands in the list, and no second attach
  // is sent.
  if (cached && std::ranges::find(pages, cached->target_id) != pages.end()) co_return *cached;
  std::string target_id;
  if (!pages.empty()) {
    target_id = pages.front();
  } else {
    JsonValue blank{{"url", "about:blank"}};
    QV_CO_TRY(JsonValue made, co_await browser_command(wire, "Target.createTarget", std::move(blank)));
    const JsonValue* id = base::json_find(made, {"targetId"});
    if (id == nullptr || !id->is_string()) co_return base::fail(ErrorKind::Protocol, "the browser made no page");
    target_id = id->get<std::string>();
  }
  // With flatten, the page's messages travel over this same connection and are told apart by their
  // sessionId, which is why the session id is kept with the target id.
  JsonValue attach{{"targetId", target_id}, {"flatten", true}};
  QV_CO_TRY(JsonValue attached, co_await browser_command(wire, "Target.attachToTarget", std::move(attach)));
  const JsonValue* session_id = base::json_find(attached, {"sessionId"});
  if (session_id == nullptr || !session_id->is_string())
    co_return base::fail(ErrorKind::Protocol, "the browser gave no page session");
  // The cache is written only here, after every command has succeeded, so an earlier return leaves
  // it untouched.
  cached = PageSession{std::move(target_id), session_id->get<std::string>()};
  co_return *cached;
}

// The parameters are taken by value so that the coroutine's frame owns them; the task can outlive
// the caller that started it.
asio::awaitable<void> run_browser_call(std::shared_ptr<relay::RelayRequest> request, BrowserCall call,
                                       std::shared_ptr<LocalBrowser> browser) {
  // Input refused before any wait, and not logged.
  base::Result<void> checked = check_browser_call_input(call);
  // A placeholder, since the result needs some value; both branches below replace it.
  base::Result<BrowserResult> outcome = std::unexpected(base::EngineError{});
  if (checked) {
    outcome = co_await run_checked_call(*browser, call);
  } else {
    outcome = std::unexpected(std::move(checked.error()));
  }
  const relay::RelayAnswer answer =
      outcome ? relay::RelayAnswer(relay::answer::Browser{std::move(*outcome)}) : relay::answer_from_error(outcome.error());
  (void)relay::finish_relay_request(*request, answer);
}

relay::ToolTaskStarter<BrowserCall> browser_call_starter(std::shared_ptr<LocalBrowser> browser) {
  return [browser = std::move(browser)](std::shared_ptr<relay::RelayRequest> request,
                                        BrowserCall call) -> std::function<void()> {
    // Held by shared_ptr because std::function requires a callable that can be copied. The
    // returned function shares ownership of the task and aborts it when called.
    auto task = std::make_shared<base::async::Task<void>>(
        base::async::spawn(run_browser_call(std::move(request), std::move(call), browser)));
    return [task] { task->abort(); };
  };
}

asio::awaitable<void> bring_browser_to_front(std::shared_ptr<ChromeSession> session) {
  auto page = co_await session->actions.lock();
  // No page session has been opened yet, so there is nothing to bring forward.
  if (!*page) co_return;
  const std::string page_session = (*page)->session_id;
  (void)co_await send_devtools_command(*session->wire, "Page.bringToFront", base::JsonValue::object(), page_session);
}

}  // namespace quorvel::cdp
