#include "base/secret.hpp"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(SecretBytes, MoveHandsOverTheBufferAndClonesCopy) {
  SecretString a("sk-0123456789");
  const auto* buffer = a.bytes().data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.bytes().data(), buffer);  // no copy left in the moved-from object
  EXPECT_TRUE(a.empty());               // NOLINT(bugprone-use-after-move): the state after a move is defined
  EXPECT_EQ(b.text(), "sk-0123456789");
  const SecretString c = b.clone();
  EXPECT_EQ(c, b);
  EXPECT_NE(c.bytes().data(), b.bytes().data());
  b = SecretString("other");
  EXPECT_EQ(b.text(), "other");
}

}  // namespace
}  // namespace quorvel::base
