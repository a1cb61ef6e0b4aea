// Parses arbitrary bytes as a sandbox profile; one that parses is evaluated and planned against
// a made-up tree where every named path is a folder. Nothing may crash, and a deny-everything
// evaluation must hold for a profile without rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sandbox/plan.hpp"
#include "platform/sandbox/profile.hpp"

namespace sb = quorvel::platform::sandbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = sb::parse_profile(text);
  if (!profile) {
    return 0;
  }
  if (profile->rules.empty() &&
      sb::evaluate(*profile, sb::path_subject(sb::Op::ReadData, "/a")) != sb::Action::Deny) {
    std::abort();
  }
  sb::System system;
  system.inspect = [](const std::string& path) {
    return sb::PathFacts{sb::PathFacts::Type::Directory, path};
  };
  system.list = [](const std::string&) {
    return std::vector<sb::DirEntry>{{"a", sb::DirEntry::Kind::Directory}, {"f", sb::DirEntry::Kind::File}};
  };
  system.find_git_entries =
      [](const std::string& root) -> std::expected<std::vector<std::string>, std::string> {
    return {{root + "/.git"}};
  };
  (void)sb::plan_profile(*profile, system);
  return 0;
}
