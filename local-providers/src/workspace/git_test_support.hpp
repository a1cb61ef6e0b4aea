// A repository made by Debian's git in a folder of the test's own, read through the runner under
// the real sandbox tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/build_settings.hpp"
#include "base/test_staging.hpp"
#include "workspace/git.hpp"

namespace quorvel::workspace::test {

class RealGitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::canonical(temp_.path());
    folder_.root = base_ / "repo";
    folder_.launch_mode = providers::SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    setup_ = system_git_setup();
    setup_.scratch_root = base_ / "scratch";
    ASSERT_EQ(sh("git init -q repo && cd repo && git config user.email a@b && git config user.name a"), 0);
  }
  // Runs `command` in the test's folder (the repository is "repo" there), unconfined and without
  // the person's own git configuration.
  int sh(const std::string& command) const {
    return std::system(("cd '" + base_.string() + "' && export HOME='" + base_.string() +
                        "' GIT_CONFIG_NOSYSTEM=1 && (" + command + ") >/dev/null 2>&1")
                           .c_str());
  }

  base::test::SharedTempDir temp_{"qv-realgit-"};
  std::filesystem::path base_;
  OpenFolder folder_;
  GitSetup setup_;
};

}  // namespace quorvel::workspace::test
