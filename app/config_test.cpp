/*
 * Builds the whole application context and checks its fixed values, then puts the permission table
 * to the test through acl_allows. Every page command must be allowed for the chat page in "main"
 * and refused when either the window or the origin differs.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::app {
namespace {

TEST(AppContext, GrantsTheThirtyFiveCommandsToMainOnTheChatOriginOnly) {
  const auto context = build_app_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->package.product_name, "Quorvel");
  EXPECT_EQ(context->package.package_name, "quorvel-desktop");
  EXPECT_EQ(context->deep_link_schemes, std::vector<std::string>{"quorvel"});
  EXPECT_EQ(context->default_icon.rgba.size(), std::size_t{512} * 512 * 4);
  EXPECT_TRUE(context->updater.require_signed_version);
  EXPECT_TRUE(context->updater.endpoints.at(0).ends_with("/desktop/{{target}}-{{arch}}/latest.json"));
  EXPECT_TRUE(std::ranges::is_sorted(kPageCommands));

  const auto& acl = context->acl;
  EXPECT_EQ(acl.manifest_name, "__app-acl__");
  // Two permissions for each of the 35 commands, the allow entry directly before its deny entry.
  ASSERT_EQ(acl.permissions.size(), 70u);
  EXPECT_EQ(acl.permissions[0].id, "allow-add-account-profile");
  EXPECT_EQ(acl.permissions[1].id, "deny-add-account-profile");
  ASSERT_EQ(acl.capabilities.size(), 1u);
  EXPECT_EQ(acl.capabilities[0].id, "chat-origin");
  EXPECT_EQ(acl.capabilities[0].allowed_commands.size(), 35u);

  // The path, query and fragment show that the grant goes by origin and not by the exact address.
  const std::string page = chat_origin() + "/c/1?x#y";
  for (const std::string_view command : kPageCommands) {
    EXPECT_TRUE(platform::shell::acl_allows(acl, command, "main", page)) << command;
    EXPECT_FALSE(platform::shell::acl_allows(acl, command, "browser", page)) << command;
    // Right window, wrong origin: the offline page also shows in "main" but may call none of these
    // commands.
    EXPECT_FALSE(platform::shell::acl_allows(acl, command, "main", "quorvel-offline://localhost/retry")) << command;
  }
  // Callers append paths such as "/c/1" directly, so a trailing slash would double up.
  EXPECT_FALSE(chat_origin().ends_with("/"));
  EXPECT_TRUE(chat_origin().starts_with("https://"));
}

}  // namespace
}  // namespace quorvel::app
