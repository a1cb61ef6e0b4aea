#include "process.hpp"

#include <sys/stat.h>

namespace quorvel::providers {

base::Result<LaunchMode> find_sandbox_exec(const std::string& tool) {
  struct stat st {};
  if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(base::ErrorKind::Sandbox, "sandbox-exec is missing");
  }
  return LaunchMode{SandboxExecMode{tool}};
}

}  // namespace quorvel::providers
