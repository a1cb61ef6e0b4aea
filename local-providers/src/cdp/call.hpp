// The assistant's relayed browser-tool call and the result a browser tool answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace quorvel::cdp {

// Tools in index order.
enum class BrowserTool : std::uint8_t { Navigate, Click, Type, Scroll, Screenshot, ReadDom, Wait };

inline constexpr std::string_view kBrowserToolNames[] = {
    "browser_navigate", "browser_click",    "browser_type", "browser_scroll",
    "browser_screenshot", "browser_read_dom", "browser_wait",
};

enum class ScrollDirection : std::uint8_t { Up, Down };

struct NavigateInput {
  std::string url;
  static constexpr auto json_record() { return base::json_record(base::field("url", &NavigateInput::url)); }
};

struct SelectorInput {
  std::string selector;
  static constexpr auto json_record() {
    return base::json_record(base::field("selector", &SelectorInput::selector));
  }
};

struct TypeInput {
  std::string selector;
  std::string text;
  bool submit = false;
  static constexpr auto json_record() {
    return base::json_record(base::field("selector", &TypeInput::selector), base::field("text", &TypeInput::text),
                             base::optional_field("submit", &TypeInput::submit));
  }
};

struct ScrollInput {
  ScrollDirection direction = ScrollDirection::Down;
  std::uint32_t pixels = 600;
  static constexpr auto json_record() {
    return base::json_record(base::field("direction", &ScrollInput::direction),
                             base::optional_field("pixels", &ScrollInput::pixels));
  }
};

struct EmptyInput {
  static constexpr auto json_record() { return base::json_record(); }
};

// No selector: the page's body.
struct ReadInput {
  std::optional<std::string> selector;
  std::uint32_t max_bytes = 32768;
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("selector", &ReadInput::selector),
                             base::optional_field("max_bytes", &ReadInput::max_bytes));
  }
};

// No selector: the tool only waits.
struct WaitInput {
  std::optional<std::string> selector;
  std::uint32_t timeout_ms = 2000;
  static constexpr auto json_record() {
    return base::json_record(base::optional_field("selector", &WaitInput::selector),
                             base::optional_field("timeout_ms", &WaitInput::timeout_ms));
  }
};

// One alternative per tool, in the tools' index order.
using BrowserInput =
    std::variant<NavigateInput, SelectorInput, TypeInput, ScrollInput, EmptyInput, ReadInput, WaitInput>;

struct BrowserCall {
  BrowserTool tool = BrowserTool::Navigate;
  BrowserInput input;
};

// The tool from its name or its index 0 to 6.
[[nodiscard]] std::optional<BrowserTool> read_browser_tool_name(const base::JsonNode& node) noexcept;
// "up", "down", 0 or 1.
[[nodiscard]] std::optional<ScrollDirection> read_scroll_direction(const base::JsonNode& node) noexcept;
// The input record of `tool` with its defaults filled in; may empty `node`.
[[nodiscard]] std::optional<BrowserInput> read_browser_tool_input(BrowserTool tool, base::JsonNode& node);
// {"tool","input"} in either order, or [tool, input]; may empty `node`.
[[nodiscard]] std::optional<BrowserCall> read_browser_call(base::JsonNode& node);

// A browser tool's outcome. Optional fields are left out of the JSON when absent; a scroll
// position that is not finite is written as null.
struct BrowserResult {
  std::string url;
  std::string title;
  std::optional<std::string> text;
  std::optional<bool> truncated;
  std::optional<std::string> image_jpeg;
  std::optional<double> scroll_y;
  std::optional<bool> found;
  friend bool operator==(const BrowserResult&, const BrowserResult&) = default;

  static constexpr auto json_record() {
    return base::json_record(base::field("url", &BrowserResult::url), base::field("title", &BrowserResult::title),
                             base::field("text", &BrowserResult::text).omitted_when_absent(),
                             base::field("truncated", &BrowserResult::truncated).omitted_when_absent(),
                             base::field("image_jpeg", &BrowserResult::image_jpeg).omitted_when_absent(),
                             base::field("scroll_y", &BrowserResult::scroll_y).omitted_when_absent(),
                             base::field("found", &BrowserResult::found).omitted_when_absent());
  }
};

}  // namespace quorvel::cdp

template <>
struct quorvel::base::JsonCodec<quorvel::cdp::ScrollDirection> {
  static JsonStatus read(JsonNode& node, cdp::ScrollDirection& out);
  static void write(std::string& out, cdp::ScrollDirection value);
};
