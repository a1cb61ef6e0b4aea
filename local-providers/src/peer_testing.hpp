// Helpers of the tests that run real agent programs against loopback stand-ins for their model
// services, in the private network and mount namespace of scripts/with-private-network.
#pragma once

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/json_value.hpp"
#include "platform/proc/child.hpp"
#include "platform/proc/proc.hpp"
#include "test_support.hpp"

namespace quorvel::providers::testing {

// A new network namespace holds a loopback interface that is down.
inline void bring_loopback_up() {
  const base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(socket.get(), SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(socket.get(), SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
}

// A Node.js stand-in of tests/peers that prints its port, logs each request as a line and ends
// with its standard input, so it never outlives the test.
class LoopbackService {
 public:
  // Starts `script` (relative to tests/peers) with the log file as its argument.
  void start(const std::filesystem::path& peers, const std::string& script, std::filesystem::path log) {
    log_ = std::move(log);
    auto started = platform::proc::spawn_child({
        .program = "/usr/bin/env",
        .args = {"node", (peers / script).string(), log_.string()},
        .env = {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}},
        .in = platform::proc::Stdio::pipe(),
        .out = platform::proc::Stdio::pipe(),
        .err = platform::proc::Stdio::borrow(2),
    });
    ASSERT_TRUE(started.has_value()) << started.error().message();
    child_.emplace(std::move(*started));
    input_ = child_->take_stdin();
    const base::UniqueFd out = child_->take_stdout();
    for (char c = 0; ::read(out.get(), &c, 1) == 1 && c != '\n';) port_ += c;
    ASSERT_FALSE(port_.empty()) << script << " did not start";
  }
  [[nodiscard]] const std::string& port() const noexcept { return port_; }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(log_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::optional<platform::proc::Child> child_;  // killed on release
  base::UniqueFd input_;
  std::filesystem::path log_;
  std::string port_;
};

// The "version" of an npm package's package.json: what the program's own version should read.
inline std::string package_version(const std::filesystem::path& package_json) {
  const auto manifest = base::parse_json_value(read_file(package_json));
  const std::string* version = manifest ? base::json_find_text(*manifest, {"version"}) : nullptr;
  return version != nullptr ? *version : std::string();
}

// The processes working in a turn's scratch folder under `root`: the program and what it started.
inline std::vector<platform::proc::ProcessEntry> processes_in_scratch(const std::filesystem::path& root) {
  std::vector<platform::proc::ProcessEntry> found;
  const platform::proc::ProcessTable table = platform::proc::ProcessTable::read();
  for (const platform::proc::ProcessEntry& entry : table.entries()) {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(entry.pid) + "/cwd", error);
    if (!error && cwd.parent_path() == root) found.push_back(entry);
  }
  return found;
}

}  // namespace quorvel::providers::testing
