/*
 * Carries out the assistant's browser actions on one page by sending DevTools commands and
 * evaluating small scripts in it. run_browser_action picks the action from the call's tool, and
 * the action talks to the page through send and evaluate_in_page. read_page_info is the gate they
 * share: it fails unless the page's address is public or about:blank, and it fills in the address
 * and title of the result. Actions on an existing page pass that gate before they touch it, and
 * those that may lead elsewhere pass it again afterwards. The waits for a page to load are best
 * effort and report no failure.
 */
#include "cdp/actions.hpp"

#include <variant>

#include "base/async/time.hpp"
#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"

namespace quorvel::cdp {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using base::JsonValue;

constexpr std::size_t kMaxScreenshotBytes = 1'048'576;
// Base64 turns each 3 bytes, or a last partial group, into 4 characters: 1,048,576 bytes make
// 349,526 groups, hence 1,398,104 characters.
constexpr std::size_t kMaxScreenshotText = 1'398'104;  // base64 of 1 MiB
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxNavigationErrorBytes = 200;
constexpr std::string_view kNoElement = "no element matches the selector";
// Sent in this order at one point, which the page sees as a pointer arriving, pressing and
// releasing.
constexpr const char* kMouseEvents[] = {"mouseMoved", "mousePressed", "mouseReleased"};
// The second only when the first gives more than 1 MiB.
constexpr int kScreenshotQualities[] = {70, 35};

asio::awaitable<base::Result<JsonValue>> send(const PageTarget& page, std::string method, JsonValue params) {
  co_return co_await send_devtools_command(page.wire, std::move(method), std::move(params), page.session_id);
}

// The script's exceptions and missing values are already turned into errors and null by
// evaluate_in_page.
asio::awaitable<base::Result<JsonValue>> call_script(const PageTarget& page, std::string_view script,
                                                      std::vector<JsonValue> arguments) {
  co_return co_await evaluate_in_page(page, build_script_call(script, arguments));
}

asio::awaitable<base::Result<BrowserResult>> navigate(const PageTarget& page, HostResolver& resolver,
                                                      const NavigateInput& input, const ActionTimings& timings) {
  // The address is checked before the browser hears of it, and the parsed form is what gets sent,
  // so the page opened is the one that was checked.
  QV_CO_TRY(base::Url url, co_await check_public_host(input.url, resolver));
  JsonValue params{{"url", url.href()}};
  QV_CO_TRY(JsonValue reply, co_await send(page, "Page.navigate", std::move(params)));
  // Chrome answers a navigation that failed, for example on a name that does not resolve, with a
  // normal reply holding errorText, so a successful command is not yet an opened page.
  if (const JsonValue* error = base::json_find(reply, {"errorText"}); error != nullptr && error->is_string()) {
    const auto [cut, was_cut] = copy_cut_at_char_boundary(error->get_ref<const std::string&>(), kMaxNavigationErrorBytes);
    co_return base::fail(ErrorKind::Unavailable, "the page did not open: " + cut);
  }
  co_await wait_for_page_ready(page, timings.navigate_ready, timings.poll);
  // The address is read back from the page and checked again, since a redirect may have led
  // somewhere other than the address checked above.
  co_return co_await read_page_info(page, resolver);
}

asio::awaitable<base::Result<BrowserResult>> click(const PageTarget& page, HostResolver& resolver,
                                                   const SelectorInput& input, const ActionTimings& timings) {
  // Only the check matters here: the result is dropped because the click may change the address
  // and title.
  QV_CO_TRY_VOID(co_await read_page_info(page, resolver));
  std::vector<JsonValue> arguments{JsonValue(input.selector)};
  QV_CO_TRY(JsonValue point, co_await call_script(page, kPointScript, std::move(arguments)));
  if (point.is_null()) co_return base::fail(ErrorKind::InvalidRequest, kNoElement);
  const JsonValue* visible = base::json_find(point, {"visible"});
  // A missing or non-boolean flag counts as not visible, so a click needs an explicit true.
  if (visible == nullptr || !visible->is_boolean() || !visible->get<bool>())
    co_return base::fail(ErrorKind::InvalidRequest, "the element is not visible");
  const JsonValue* x = base::json_find(point, {"x"});
  const JsonValue* y = base::json_find(point, {"y"});
  if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number())
    co_return base::fail(ErrorKind::Protocol, "the page gave no point to click");
  // Doubles, so the numbers are written with a fraction part.
  const double at_x = x->get<double>();
  const double at_y = y->get<double>();
  // A failed command ends the action at once, so a failure on the second event means the release
  // is not sent.
  for (const char* type : kMouseEvents) {
    JsonValue event{{"type", type}, {"x", at_x}, {"y", at_y}, {"button", "left"}, {"clickCount", 1}};
    QV_CO_TRY_VOID(co_await send(page, "Input.dispatchMouseEvent", std::move(event)));
  }
  // A click may start loading another page. The wait gives it time to settle before the address is
  // read and checked again.
  co_await wait_for_page_ready(page, timings.input_ready, timings.poll);
  co_return co_await read_page_info(page, resolver);
}

asio::awaitable<base::Result<BrowserResult>> type(const PageTarget& page, HostResolver& resolver,
                                                  const TypeInput& input, const ActionTimings& timings) {
  QV_CO_TRY_VOID(co_await read_page_info(page, resolver));
  std::vector<JsonValue> arguments{JsonValue(input.selector)};
  QV_CO_TRY(JsonValue focus, co_await call_script(page, kFocusScript, std::move(arguments)));
  // An answer that is not a string becomes empty text and so ends in the refusal for elements that
  // cannot take text.
  const std::string outcome = focus.is_string() ? focus.get<std::string>() : std::string();
  if (outcome == "missing") co_return base::fail(ErrorKind::InvalidRequest, kNoElement);
  if (outcome == "sensitive")
    co_return base::fail(ErrorKind::ToolDenied, "the assistant does not type into password or card fields");
  if (outcome != "ok") co_return base::fail(ErrorKind::InvalidRequest, "the element cannot take text");
  // The focus script selected the field's content: text replaces it, Backspace clears it.
  if (!input.text.empty()) {
    JsonValue params{{"text", input.text}};
    QV_CO_TRY_VOID(co_await send(page, "Input.insertText", std::move(params)));
  } else {
    // Inserting an empty string is replaced by a real key press, which deletes the selection.
    // Backspace carries no text, and 8 is its virtual key code.
    QV_CO_TRY_VOID(co_await press_key(page, "Backspace", std::nullopt, 8));
  }
  if (input.submit) {
    // The key press carries a carriage return as its text, so the page gets the character along
    // with the Enter key.
    std::optional<std::string> carriage_return("\r");
    QV_CO_TRY_VOID(co_await press_key(page, "Enter", std::move(carriage_return), 13));
    // Only a submit waits for the page; plain typing goes straight to the final read.
    co_await wait_for_page_ready(page, timings.input_ready, timings.poll);
  }
  co_return co_await read_page_info(page, resolver);
}

asio::awaitable<base::Result<BrowserResult>> scroll(const PageTarget& page, HostResolver& resolver,
                                                    const ScrollInput& input) {
  // Address and title are read before the scroll and kept for the result; only the offset is added
  // afterwards.
  QV_CO_TRY(BrowserResult result, co_await read_page_info(page, resolver));
  const auto pixels = static_cast<std::int64_t>(input.pixels);
  // The amount is made a signed 64-bit number before the sign is applied: 600 pixels give 600 for
  // down and -600 otherwise.
  const std::int64_t dy = input.direction == ScrollDirection::Down ? pixels : -pixels;
  std::vector<JsonValue> arguments{JsonValue(dy)};
  QV_CO_TRY(JsonValue offset, co_await call_script(page, kScrollScript, std::move(arguments)));
  // An answer that is not a number is reported as offset 0 and does not fail the action.
  result.scroll_y = offset.is_number() ? offset.get<double>() : 0.0;
  co_return result;
}

asio::awaitable<base::Result<BrowserResult>> screenshot(const PageTarget& page, HostResolver& resolver) {
  QV_CO_TRY(BrowserResult result, co_await read_page_info(page, resolver));
  // A picture over the limit moves on to the next quality, while a missing or malformed one fails
  // at once. When 35 is also too large, the loop ends in the error below.
  for (const int quality : kScreenshotQualities) {
    JsonValue params{{"format", "jpeg"}, {"quality", quality}, {"captureBeyondViewport", false}};
    QV_CO_TRY(JsonValue reply, co_await send(page, "Page.captureScreenshot", std::move(params)));
    const JsonValue* data = base::json_find(reply, {"data"});
    if (data == nullptr || !data->is_string()) co_return base::fail(ErrorKind::Protocol, "the browser sent no screenshot");
    const auto& text = data->get_ref<const std::string&>();
    // Judged on the text first, so an oversized image is never decoded.
    if (text.size() > kMaxScreenshotText) continue;
    const auto image = base::base64_decode(text);
    if (!image) co_return base::fail(ErrorKind::Protocol, "the browser's screenshot is malformed");
    // The text limit alone is not exact: 349,526 full groups without padding decode to 1,048,578
    // bytes, two over the limit.
    if (image->size() > kMaxScreenshotBytes) continue;
    // The result keeps the base64 text as the browser sent it; the decoded bytes served only for
    // the checks.
    result.image_jpeg = text;
    co_return result;
  }
  co_return base::fail(ErrorKind::InvalidRequest, "the screenshot is larger than 1 MiB");
}

asio::awaitable<base::Result<BrowserResult>> read_dom(const PageTarget& page, HostResolver& resolver,
                                                      const ReadInput& input) {
  QV_CO_TRY(BrowserResult result, co_await read_page_info(page, resolver));
  // Without a selector the script still gets two arguments, the first being null, so the byte
  // limit keeps its place.
  std::vector<JsonValue> arguments{input.selector ? JsonValue(*input.selector) : JsonValue(nullptr),
                                   JsonValue(input.max_bytes)};
  QV_CO_TRY(JsonValue read, co_await call_script(page, kReadScript, std::move(arguments)));
  if (read.is_null()) co_return base::fail(ErrorKind::InvalidRequest, kNoElement);
  // For example, with max_bytes 1000 a text of 1000 "é" is 1000 UTF-16 units but 2000 bytes, so
  // the cut below keeps 500 of them.
  const JsonValue* text = base::json_find(read, {"text"});
  const JsonValue* cut = base::json_find(read, {"cut"});
  // The script cuts UTF-16 units; the byte limit is the one that holds.
  auto [kept, was_cut] = copy_cut_at_char_boundary(
      text != nullptr && text->is_string() ? text->get_ref<const std::string&>() : std::string_view(),
      input.max_bytes);
  result.text = std::move(kept);
  // Either cut marks the result as truncated, as the script may have shortened a text that then
  // fits the byte limit.
  result.truncated = was_cut || (cut != nullptr && cut->is_boolean() && cut->get<bool>());
  co_return result;
}

asio::awaitable<base::Result<BrowserResult>> wait(const PageTarget& page, HostResolver& resolver,
                                                  const WaitInput& input, const ActionTimings& timings) {
  QV_CO_TRY_VOID(co_await read_page_info(page, resolver));
  const auto limit = std::chrono::milliseconds(input.timeout_ms);
  // Without a selector this is a plain pause for the whole timeout, and `found` is left as it was.
  if (!input.selector) {
    co_await base::async::sleep_for(limit);
    co_return co_await read_page_info(page, resolver);
  }
  const std::vector<JsonValue> arguments{JsonValue(*input.selector)};
  const std::string found_call = build_script_call(kFoundScript, arguments);
  const auto deadline = base::async::Clock::now() + limit;
  bool found = false;
  for (;;) {
    base::Result<JsonValue> value = co_await evaluate_in_page(page, found_call);
    // InvalidRequest is what evaluate_in_page gives for a script exception such as a bad selector,
    // which another try would not cure. Other failures, as while a page is being replaced, are
    // retried until the deadline.
    if (!value && value.error().kind == ErrorKind::InvalidRequest) co_return std::unexpected(value.error());
    if (value && value->is_boolean() && value->get<bool>()) {
      found = true;
      break;
    }
    // Tested after the evaluation, so a timeout of 0 still looks for the element once.
    if (base::async::Clock::now() >= deadline) break;
    co_await base::async::sleep_for(timings.poll);
  }
  QV_CO_TRY(BrowserResult result, co_await read_page_info(page, resolver));
  // Running out of time is a normal result with `found` false, not an error.
  result.found = found;
  co_return result;
}

}  // namespace

// At most limit + 1 bytes are copied, however long the text is. The extra byte keeps the piece
// over the limit, so the helper still has something to cut: with limit 4, "abcé" (5 bytes) becomes
// "abc", as "é" would be split.
std::pair<std::string, bool> copy_cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  return {base::cut_at_char_boundary(std::string(text.substr(0, limit + 1)), limit), true};
}

// The script must be an expression that can be called. Arguments are written as JSON, so quotes in
// a selector are escaped and stay inside their string: a script f with "#a" and 5 gives f("#a",
// 5).
std::string build_script_call(std::string_view script, const std::vector<JsonValue>& arguments) {
  std::string call(script);
  call += '(';
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) call += ", ";
    call += base::write_json_value(arguments[i]);
  }
  call += ')';
  return call;
}

asio::awaitable<base::Result<JsonValue>> evaluate_in_page(const PageTarget& page, std::string expression) {
  JsonValue params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", false}};
  QV_CO_TRY(JsonValue reply, co_await send(page, "Runtime.evaluate", std::move(params)));
  // A script that throws still gets a successful reply, with exceptionDetails in it. The kind
  // chosen here matters to wait, which stops polling on InvalidRequest.
  if (reply.is_object() && reply.contains("exceptionDetails"))
    co_return base::fail(ErrorKind::InvalidRequest, "the selector is not valid CSS");
  // A script that returns undefined has a result without "value". It becomes null, the same as a
  // script that returns null, which callers such as click take to mean that no element matched.
  JsonValue* value = reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
                             reply["result"].contains("value")
                         ? &reply["result"]["value"]
                         : nullptr;
  co_return value != nullptr ? std::move(*value) : JsonValue(nullptr);
}

asio::awaitable<void> wait_for_page_ready(const PageTarget& page, std::chrono::milliseconds limit,
                                          std::chrono::milliseconds poll) {
  const auto deadline = base::async::Clock::now() + limit;
  // The limit is tested only between polls, so an evaluation under way may run past it, and a
  // limit of 0 returns without asking the page. Callers cannot tell a loaded page from an expired
  // wait.
  while (base::async::Clock::now() < deadline) {
    // While a page is being replaced the evaluation may fail; that is not an answer.
    std::string ready(kReadyScript);
    base::Result<JsonValue> state = co_await evaluate_in_page(page, std::move(ready));
    if (state && state->is_string() && state->get_ref<const std::string&>() == "complete") co_return;
    co_await base::async::sleep_for(poll);
  }
}

asio::awaitable<base::Result<BrowserResult>> read_page_info(const PageTarget& page, HostResolver& resolver) {
  std::string info_script(kInfoScript);
  QV_CO_TRY(JsonValue info, co_await evaluate_in_page(page, std::move(info_script)));
  const JsonValue* url = base::json_find(info, {"url"});
  if (url == nullptr || !url->is_string()) co_return base::fail(ErrorKind::Protocol, "the page did not say where it is");
  BrowserResult result;
  result.url = url->get<std::string>();
  // A blank tab has no host to check, so it passes as it is; any other address must pass
  // check_public_host.
  if (result.url != "about:blank") {
    auto checked = co_await check_public_host(result.url, resolver);
    // The check's own words would tell the assistant about the page it must not see.
    if (!checked) co_return base::fail(ErrorKind::ToolDenied, "the page is not a public http or https page");
  }
  // Read only after the address has passed. A missing title becomes an empty one, and a long one
  // is cut to 1024 bytes.
  const JsonValue* title = base::json_find(info, {"title"});
  result.title = copy_cut_at_char_boundary(
                     title != nullptr && title->is_string() ? title->get_ref<const std::string&>() : std::string_view(),
                     kMaxTitleBytes)
                     .first;
  co_return result;
}

asio::awaitable<base::Result<void>> press_key(const PageTarget& page, std::string key, std::optional<std::string> text,
                                              std::uint32_t virtual_key_code) {
  // `key` also serves as the physical key's code. That fits Enter and Backspace, whose two names
  // are equal, but not a letter, where key "a" has the code "KeyA".
  JsonValue down{{"type", "keyDown"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", virtual_key_code}};
  // Only the key-down event carries text; the key-up below just ends the press.
  if (text) down["text"] = std::move(*text);
  QV_CO_TRY_VOID(co_await send(page, "Input.dispatchKeyEvent", std::move(down)));
  JsonValue up{{"type", "keyUp"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", virtual_key_code}};
  QV_CO_TRY_VOID(co_await send(page, "Input.dispatchKeyEvent", std::move(up)));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<BrowserResult>> run_browser_action(const PageTarget& page, HostResolver& resolver,
                                                                const BrowserCall& call, ActionTimings timings) {
  // The input must hold the alternative that belongs to the tool, as std::get throws
  // std::bad_variant_access otherwise. `page`, `resolver` and `call` are references used across
  // waits, so the caller must keep them alive until the action ends.
  switch (call.tool) {
    case BrowserTool::Navigate:
      co_return co_await navigate(page, resolver, std::get<NavigateInput>(call.input), timings);
    case BrowserTool::Click:
      co_return co_await click(page, resolver, std::get<SelectorInput>(call.input), timings);
    case BrowserTool::Type:
      co_return co_await type(page, resolver, std::get<TypeInput>(call.input), timings);
    case BrowserTool::Scroll:
      co_return co_await scroll(page, resolver, std::get<ScrollInput>(call.input));
    case BrowserTool::Screenshot:
      co_return co_await screenshot(page, resolver);
    case BrowserTool::ReadDom:
      co_return co_await read_dom(page, resolver, std::get<ReadInput>(call.input));
    case BrowserTool::Wait:
      co_return co_await wait(page, resolver, std::get<WaitInput>(call.input), timings);
  }
  // Reached only when the tool's value matches none of the cases above.
  co_return base::fail(ErrorKind::InvalidRequest, "unknown browser tool");
}

}  // namespace quorvel::cdp
