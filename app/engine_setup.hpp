// The engine's part of the shell's setup: the settings file, the home and sandbox checks, the
// search path, the provider host with its saved proxy and the stored preferences.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/catalogue.hpp"
#include "engine/keys.hpp"
#include "host.hpp"

namespace quorvel::app {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct EngineSetupInputs {
  std::filesystem::path config_folder;  // holds "desktop-providers.json"
  std::filesystem::path data_folder;    // holds "preferences.json"; the engine's data folder
  std::string app_version;
  EnvironmentList environment;     // the process's, in its order
  std::filesystem::path temp_base;  // the private base of temporary roots, checked at first use
  std::string sandbox_tool;
};

struct EngineStart {
  std::shared_ptr<providers::ProviderHost> host;
  providers::Preferences preferences;  // as kept from "preferences.json"
};

// Every variable of the process, in the environment's order.
[[nodiscard]] EnvironmentList capture_environment();

// The first PATH (any ASCII case) split at every ":", empty pieces kept; none gives no folders.
[[nodiscard]] std::vector<std::string> search_folders_from(const EnvironmentList& environment);

// The folders followed by the usual install places of agent programs that are not there yet,
// joined with ":"; empty when a folder holds a ":", which no search path can carry.
[[nodiscard]] std::string complete_search_path(std::vector<std::string> folders, const std::string& home);

// Fails with Sandbox "the home directory is unknown" or "sandbox-exec is missing"; a broken
// settings or preferences file and an unusable saved proxy only fall back.
[[nodiscard]] base::Result<EngineStart> start_engine(const EngineSetupInputs& inputs,
                                                     const providers::KeyStore& keys);

}  // namespace quorvel::app
