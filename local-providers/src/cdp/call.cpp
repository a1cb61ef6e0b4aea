/*
 * Turns a parsed JSON tool call into a typed BrowserCall and converts scroll directions both ways.
 * The tool is read before the input, because it decides which record the input is read as, and the
 * first step that fails ends the read with nothing.
 */
#include "cdp/call.hpp"

#include "tool_call.hpp"

namespace quorvel::cdp {

std::optional<BrowserTool> read_browser_tool_name(const base::JsonNode& node) noexcept {
  const auto index = providers::read_tool_index(node, kBrowserToolNames);
  if (!index) return std::nullopt;
  // Relies on kBrowserToolNames following the enum's order: index 3 must be Scroll.
  return static_cast<BrowserTool>(*index);
}

std::optional<ScrollDirection> read_scroll_direction(const base::JsonNode& node) noexcept {
  static constexpr std::string_view kNames[] = {"up", "down"};
  const auto index = providers::read_tool_index(node, kNames);
  if (!index) return std::nullopt;
  return static_cast<ScrollDirection>(*index);
}

std::optional<BrowserInput> read_browser_tool_input(BrowserTool tool, base::JsonNode& node) {
  // The tool's number doubles as the variant's index, so both lists must change together.
  return providers::read_variant_alternative<BrowserInput>(static_cast<std::size_t>(tool), node);
}

std::optional<BrowserCall> read_browser_call(base::JsonNode& node) {
  const auto parts = providers::split_tool_call(node);
  if (!parts) return std::nullopt;
  const auto tool = read_browser_tool_name(*parts->tool);
  if (!tool) return std::nullopt;
  auto input = read_browser_tool_input(*tool, *parts->input);
  if (!input) return std::nullopt;
  return BrowserCall{*tool, std::move(*input)};
}

}  // namespace quorvel::cdp

namespace quorvel::base {

JsonStatus JsonCodec<cdp::ScrollDirection>::read(JsonNode& node, cdp::ScrollDirection& out) {
  const auto direction = cdp::read_scroll_direction(node);
  // On failure `out` keeps its old value.
  if (!direction) return std::unexpected(JsonError{"not a scroll direction", ""});
  out = *direction;
  return {};
}

void JsonCodec<cdp::ScrollDirection>::write(std::string& out, cdp::ScrollDirection value) {
  out += value == cdp::ScrollDirection::Up ? "\"up\"" : "\"down\"";
}

}  // namespace quorvel::base
