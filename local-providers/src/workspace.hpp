// Folders the person opened for the page and the assistant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::workspace {

// One opened folder: its id in the opened-folder registry, its shown name and its canonical root.
struct OpenFolder {
  std::uint32_t id = 0;
  std::string name;
  std::filesystem::path root;
};

}  // namespace quorvel::workspace
