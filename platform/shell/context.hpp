// The application context the shell is built with: names, icon, facility settings and the
// permission table that decides which page may call which application command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::shell {

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // may hold {{target}} and {{arch}}
  std::string pubkey;                  // base64 of a minisign public key file
  bool require_signed_version = false;
  std::string windows_install_mode;
};

// One capability: the commands it allows, in which windows, on pages of which origin.
struct Capability {
  std::string id;
  std::vector<std::string> windows;
  std::string origin;  // "scheme://host[:port]": the page URL must be on this origin
  std::vector<std::string> allowed_commands;
};

struct Permission {
  std::string id;  // "allow-x-y" or "deny-x-y"
  std::vector<std::string> commands;
  bool allow = true;
};

struct Acl {
  std::string manifest_name;
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;
};

struct AppContext {
  PackageInfo package;
  std::vector<std::string> icon_files;
  Icon default_icon;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  Acl acl;
};

// True when `page_url` (a serialised URL) lies on `origin`: the same scheme, host and port, any
// path, query or fragment. A user name or password in the page URL never matches.
[[nodiscard]] bool url_on_origin(std::string_view page_url, std::string_view origin);

// The permission rule for one page call: some capability allows `command` in `window_label` while
// that window shows a page of the capability's origin.
[[nodiscard]] bool acl_allows(const Acl& acl, std::string_view command, std::string_view window_label,
                              std::string_view page_url);

}  // namespace quorvel::platform::shell
