/*
 * Assembles the shell's application context from constants and build settings. build_app_context
 * fills in the identity, icons, link scheme and updater settings, and takes the drawn icon and the
 * permission table from their own builders. The table is derived from kPageCommands, so a command
 * added there gets its permissions and its grant without a change here.
 */
#include "app/config.hpp"

#include "base/build_settings.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;

constexpr std::uint32_t kIconSize = 512;

// The default window icon: a filled disc in the product's colour on a transparent ground.
shell::Icon default_icon() {
  // Four bytes a pixel, all zero at first, which leaves every pixel outside the disc transparent.
  // The size is computed in size_t: 512 * 512 * 4 = 1048576 bytes.
  shell::Icon icon{kIconSize, kIconSize, std::vector<std::uint8_t>(std::size_t{kIconSize} * kIconSize * 4, 0)};
  // 255.5 lies between the two middle pixels, which keeps the disc symmetric. With a radius of
  // 230.4 it covers columns 26 to 485 at its widest.
  const double centre = (kIconSize - 1) / 2.0;
  const double radius = kIconSize * 0.45;
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      const double dx = x - centre;
      const double dy = y - centre;
      // Comparing squares spares a square root for each pixel.
      if (dx * dx + dy * dy > radius * radius) continue;
      const std::size_t at = (std::size_t{y} * kIconSize + x) * 4;
      icon.rgba[at] = 0x3b;
      icon.rgba[at + 1] = 0x5b;
      icon.rgba[at + 2] = 0xdb;
      icon.rgba[at + 3] = 0xff;
    }
  }
  return icon;
}

// Only the permission's name takes hyphens: "save_byok_key" gives "save-byok-key", while the
// command listed in the permission keeps its underscores.
std::string permission_name(std::string_view command) {
  std::string name(command);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

}  // namespace

std::string chat_origin() { return "https://" + std::string(base::build::kChatHost); }

shell::Acl build_permission_table() {
  shell::Acl acl;
  acl.manifest_name = "__app-acl__";
  shell::Capability capability{"chat-origin", {std::string(kMainWindow)}, chat_origin(), {}};
  for (const std::string_view command : kPageCommands) {
    const std::string name = permission_name(command);
    acl.permissions.push_back(shell::Permission{"allow-" + name, {std::string(command)}, true});
    acl.permissions.push_back(shell::Permission{"deny-" + name, {std::string(command)}, false});
    // Both permissions are only declared above; this list in the capability names the commands the
    // chat page in "main" may call.
    capability.allowed_commands.emplace_back(command);
  }
  acl.capabilities.push_back(std::move(capability));
  return acl;
}

base::Result<shell::AppContext> build_app_context() {
  shell::AppContext context;
  context.package = shell::PackageInfo{
      std::string(kProductName), std::string(kAppVersion), std::string(base::build::kAppIdentifier),
      std::string(kPackageName),
      "The Quorvel desktop app for macOS and Windows: Chat's live web app in a system WebView, plus local model "
      "suppliers."};
  context.icon_files = {"icons/icon.icns", "icons/icon.png", "icons/icon.ico"};
  context.default_icon = default_icon();
  context.deep_link_schemes = {"quorvel"};
  context.updater = shell::UpdaterSettings{
      {"https://" + std::string(base::build::kDownloadsHost) + "/desktop/{{target}}-{{arch}}/latest.json"},
      std::string(base::build::kUpdaterPublicKey),
      true,
      "passive"};
  context.acl = build_permission_table();
  return context;
}

}  // namespace quorvel::app
