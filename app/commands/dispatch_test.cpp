#include "app/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include "app/config.hpp"

namespace quorvel::app::commands {
namespace {

TEST(Dispatch, MatchesTheCommandNamesByteForByte) {
  for (std::size_t i = 0; i < kPageCommands.size(); ++i) EXPECT_EQ(match_page_command(kPageCommands[i]), i);
  using std::string_view_literals::operator""sv;
  for (std::string_view name : {"workspace_searc"sv, "Workspace_search"sv, "workspace_search "sv, ""sv, "x"sv,
                                "terminal_open_workspaces"sv, "workspace_search\0"sv}) {
    EXPECT_FALSE(match_page_command(name)) << name;
  }
}

TEST(Dispatch, HandsTheCallToItsCommandOrDeclines) {
  CommandTable table;
  std::string handled;
  table.handlers[*match_page_command("device_status")] = [&](platform::shell::InvokeRequest request) {
    handled = request.command;
  };
  platform::shell::InvokeRequest request;
  request.command = "device_status";
  EXPECT_TRUE(dispatch_page_command(table, request));
  EXPECT_EQ(handled, "device_status");
  request.command = "proxy_setting";  // a command without a body yet
  EXPECT_FALSE(dispatch_page_command(table, request));
  request.command = "unknown_command";
  EXPECT_FALSE(dispatch_page_command(table, request));
}

}  // namespace
}  // namespace quorvel::app::commands
