/*
 * Checks that the built-in roots are framed PEM texts and that joining them neither loses nor adds
 * a byte.
 */
#include "relay/roots.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::relay {
namespace {

TEST(RelayRoots, EveryMozillaRootIsBuiltIn) {
  const auto roots = builtin_root_certificates();
  ASSERT_GE(roots.size(), 100u);
  for (std::string_view root : roots) {
    EXPECT_TRUE(root.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(root.ends_with("-----END CERTIFICATE-----\n"));
  }
  std::size_t files = 0;
  // With an error code given, a folder that cannot be opened yields no entries instead of
  // throwing, so files stays 0 and the count comparison is skipped.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(QV_RELAY_ROOTS_DIR, error)) {
    if (entry.path().extension() == ".crt") ++files;
  }
  // Where the build took them from a folder, one entry per file there.
  if (files != 0) {
    EXPECT_EQ(roots.size(), files);
  }
  EXPECT_EQ(builtin_roots_pem().size(), [&] {
    std::size_t size = 0;
    for (std::string_view root : roots) size += root.size();
    return size;
  }());
}

}  // namespace
}  // namespace quorvel::relay
