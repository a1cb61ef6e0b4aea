// The seven assistant browser actions on one page of the local Chrome, mostly through small
// fixed scripts evaluated in the page. Every action reads the page's address and title, and
// neither works on nor reports a page that is not public.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_value.hpp"
#include "cdp.hpp"
#include "cdp/address.hpp"
#include "cdp/call.hpp"
#include "cdp/wire.hpp"

namespace quorvel::cdp {

// The page scripts, exactly as the page runs them.
inline constexpr std::string_view kInfoScript =
    "/*quorvel:info*/({url: location.href, title: (document.title || '').slice(0, 1024)})";
inline constexpr std::string_view kReadyScript = "/*quorvel:ready*/document.readyState";
inline constexpr std::string_view kScrollScript =
    "/*quorvel:scroll*/((dy) => { window.scrollBy(0, dy); return window.scrollY; })";
inline constexpr std::string_view kFoundScript =
    "/*quorvel:found*/((s) => document.querySelector(s) !== null)";
inline constexpr std::string_view kPointScript =
    "/*quorvel:point*/((s) => { const e = document.querySelector(s); if (!e) return null; "
    "e.scrollIntoView({block: 'center', inline: 'center'}); const r = e.getBoundingClientRect(); "
    "return {x: r.left + r.width / 2, y: r.top + r.height / 2, visible: r.width > 0 && r.height > 0}; })";
inline constexpr std::string_view kReadScript =
    "/*quorvel:read*/((s, limit) => { const e = s === null ? document.body : document.querySelector(s); "
    "if (!e) return null; const text = e.innerText || e.textContent || ''; "
    "return {text: text.slice(0, limit), cut: text.length > limit}; })";
inline constexpr std::string_view kFocusScript =
    "/*quorvel:focus*/((s) => { const e = document.querySelector(s); if (!e) return 'missing'; "
    "const type = (e.getAttribute('type') || '').toLowerCase(); "
    "const auto = (e.getAttribute('autocomplete') || '').toLowerCase(); "
    "if (type === 'password' || /(^|\\s)(cc-|current-password|new-password|one-time-code)/.test(auto)) "
    "return 'sensitive'; e.scrollIntoView({block: 'center'}); e.focus(); "
    "if (typeof e.select === 'function') e.select(); else if (e.isContentEditable) { "
    "const r = document.createRange(); r.selectNodeContents(e); const s = getSelection(); "
    "s.removeAllRanges(); s.addRange(r); } return document.activeElement === e ? 'ok' : 'unfocusable'; })";

// The page an action drives: every command goes to its session on the wire.
struct PageTarget {
  DevToolsWire& wire;
  std::string session_id;
};

// A copy cut to at most `limit` bytes at a character boundary, and whether it was cut.
[[nodiscard]] std::pair<std::string, bool> copy_cut_at_char_boundary(std::string_view text, std::size_t limit);

// The script called with the arguments as compact JSON: "script(a, b)".
[[nodiscard]] std::string build_script_call(std::string_view script, const std::vector<base::JsonValue>& arguments);

// The expression's value (null when it has none); any exception in the page is "the selector is
// not valid CSS" (InvalidRequest).
[[nodiscard]] boost::asio::awaitable<base::Result<base::JsonValue>> evaluate_in_page(const PageTarget& page,
                                                                                     std::string expression);
// Until the document is complete or `limit` has passed; never fails.
[[nodiscard]] boost::asio::awaitable<void> wait_for_page_ready(const PageTarget& page,
                                                               std::chrono::milliseconds limit,
                                                               std::chrono::milliseconds poll);
// The page's address and title (cut to 1,024 bytes); a page that is neither public nor
// about:blank is "the page is not a public http or https page" (ToolDenied).
[[nodiscard]] boost::asio::awaitable<base::Result<BrowserResult>> read_page_info(const PageTarget& page,
                                                                                 HostResolver& resolver);
// Key down (with the text it inserts, if any) and key up.
[[nodiscard]] boost::asio::awaitable<base::Result<void>> press_key(const PageTarget& page, std::string key,
                                                                   std::optional<std::string> text,
                                                                   std::uint32_t virtual_key_code);

// One tool call on the page. The input limits were checked by the caller.
[[nodiscard]] boost::asio::awaitable<base::Result<BrowserResult>> run_browser_action(
    const PageTarget& page, HostResolver& resolver, const BrowserCall& call, ActionTimings timings = {});

}  // namespace quorvel::cdp
