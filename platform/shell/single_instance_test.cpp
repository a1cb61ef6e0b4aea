/*
 * Starts the single-instance guard twice on one socket within a single process and checks that the
 * second start reaches the first one's callback, then tests the handover text by itself. An
 * acquire can end here as an error, as a held instance, or as a null one when another holder took
 * the message. The folder name carries the process id, so test runs side by side do not share a
 * socket.
 */
#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quorvel::platform::shell {
namespace {

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  const auto folder = std::filesystem::temp_directory_path() / ("qv-single-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto socket = folder / "app.sock";
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string got_cwd;
  {
    // The callback fills locals declared outside this block, so they outlive the instance that may
    // call it, and it takes the mutex that the wait below releases while it sleeps.
    auto first = SingleInstance::acquire(socket, {"quorvel-desktop"}, "/", [&](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard lock(mutex);
      got = std::move(argv);
      got_cwd = std::move(cwd);
      cv.notify_all();
    });
    ASSERT_TRUE(first && *first);
    auto second = SingleInstance::acquire(socket, {"quorvel-desktop", "quorvel://chat/c/\xff"}, "/home/x", nullptr);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "quorvel-desktop");
    EXPECT_EQ(got_cwd, "/home/x");
  }
  // Once the first has ended, the next launch is the primary again.
  auto again = SingleInstance::acquire(socket, {"quorvel-desktop"}, "/", nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  again->reset();
  std::filesystem::remove_all(folder);
}

TEST(SingleInstance, HandoverMessagesDecodeOnlyTheirShape) {
  std::vector<std::string> argv;
  std::string cwd;
  EXPECT_TRUE(decode_handover(encode_handover({"a", "b"}, "/w"), argv, cwd));
  EXPECT_EQ(argv, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cwd, "/w");
  // Each text breaks one rule: JSON at all, an object at the top, argv as a list, strings inside
  // it, and cwd present.
  for (std::string_view bad : {"", "[]", R"({"argv":"a","cwd":"/"})", R"({"argv":[1],"cwd":"/"})", R"({"argv":[]})"}) {
    EXPECT_FALSE(decode_handover(bad, argv, cwd)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::platform::shell
