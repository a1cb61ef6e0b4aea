// The engine's host settings, made once at setup and shared by every engine task.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/catalogue.hpp"
#include "engine/proxy.hpp"
#include "process.hpp"

namespace quorvel::base::http {
struct NetworkOverrides;
}

namespace quorvel::providers {

struct ProviderHost {
  LaunchMode launch_mode = DirectMode{};
  std::string data_folder;
  std::string app_version;
  std::string home;
  std::string turn_scratch_root;
  std::vector<std::pair<std::string, std::string>> environment;  // captured at start, in order
  std::string search_path;                                       // folders joined by ":"
  Settings settings;

  // Replaced whole by each build; readers keep the list they took.
  mutable std::shared_mutex catalogue_lock;
  Catalogue catalogue = new_empty_catalogue();

  mutable std::shared_mutex proxy_lock;
  ProxySlot proxy = ProxySetting{SystemProxy{}};

  // None in the application; tests point the endpoints' hosts at loopback servers.
  std::shared_ptr<const base::http::NetworkOverrides> network;
};

}  // namespace quorvel::providers
