// quorvel-sandbox-exec -p PROFILE PROGRAM [ARG...]
// Confines itself as the profile says, then becomes PROGRAM: same pid, process group and
// session, environment and working folder as given. Whatever it cannot enforce, it refuses
// before anything runs.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/sandbox/enforce.hpp"
#include "platform/sandbox/exit_codes.hpp"
#include "platform/sandbox/plan.hpp"
#include "platform/sandbox/profile.hpp"

namespace {

using namespace quorvel::platform::sandbox;

[[noreturn]] void refuse(int code, std::string_view reason) {
  std::fprintf(stderr, "sandbox-exec: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "-p") {
    refuse(kExitUsage, "usage: sandbox-exec -p PROFILE PROGRAM [ARG...]");
  }
  auto profile = parse_profile(argv[2]);
  if (!profile) {
    refuse(kExitProfile, profile.error().reason);
  }
  const std::string program = argv[3];
  const std::string resolved = resolve_program(program);
  if (resolved.empty()) {
    refuse(kExitNotFound, program + ": not found");
  }
  auto plan = plan_profile(*profile, linux_system(resolved));
  if (!plan) {
    refuse(kExitCannotEnforce, plan.error());
  }
  if (auto confined = confine(*plan); !confined) {
    refuse(kExitCannotEnforce, confined.error());
  }
  ::execv(resolved.c_str(), argv + 3);
  const int error = errno;
  refuse(error == ENOENT ? kExitNotFound : kExitCannotRun,
         "cannot run " + program + ": " + std::strerror(error));
}
