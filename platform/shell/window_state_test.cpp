/*
 * Checks the window-state text and file from the outside: a round trip, input that is partly or
 * wholly unusable, and the write into a folder that does not exist yet. The cases separate two
 * results that are easily confused, a window kept with empty fields and a file that yields no
 * windows.
 */
#include "platform/shell/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quorvel::platform::shell {
namespace {

TEST(WindowState, RoundTripsAndSkipsWhatItCannotRead) {
  WindowStates states;
  // One entry has all fields and the other only a position, so the comparison also shows that
  // absent fields stay absent.
  states["main"] = SavedWindow{Size{1200, 700}, Position{-5, 40}, true};
  states["other"] = SavedWindow{std::nullopt, Position{1, 2}, std::nullopt};
  EXPECT_EQ(parse_window_states(render_window_states(states)), states);

  EXPECT_TRUE(parse_window_states("not json").empty());
  EXPECT_TRUE(parse_window_states("[1]").empty());
  // "main" is kept but empty: -1 is no unsigned width, "1" is a string, and 1 is no boolean, so
  // the valid height and y lose their partners. "b" is not an object and is skipped.
  const auto odd = parse_window_states(R"({"main":{"width":-1,"height":5,"x":"1","y":2,"maximized":1,"z":0},"b":3})");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd.at("main"), SavedWindow{});
}

TEST(WindowState, AWindowNoScreenCouldShowBreaksTheFile) {
  struct Case {
    std::string entry;
    bool kept;
  };
  const Case cases[] = {
      {R"({"width":1,"height":32767,"x":-32768,"y":32767})", true},
      {R"({"width":0,"height":700})", false},
      {R"({"width":1200,"height":0})", false},
      {R"({"width":4294967295,"height":700})", false},
      {R"({"width":32768,"height":700})", false},
      {R"({"width":1200,"height":700,"x":-32769,"y":0})", false},
      {R"({"width":1200,"height":700,"x":0,"y":2147483647})", false},
  };
  for (const Case& c : cases) {
    // "a" is valid and comes first in the object's sorted order, so a count of 0 proves that
    // windows already read are dropped too.
    const auto states = parse_window_states(R"({"a":{"width":800,"height":600},"main":)" + c.entry + "}");
    EXPECT_EQ(states.size(), c.kept ? 2u : 0u) << c.entry;
  }
}

TEST(WindowState, WritesTheFileAtomicallyIntoANewFolder) {
  const auto folder = std::filesystem::temp_directory_path() / ("qv-window-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto file = folder / "sub" / ".window-state.json";
  WindowStates states;
  // A stored false differs from an absent value when compared, so it must really be written to the
  // file.
  states["main"] = SavedWindow{Size{800, 600}, std::nullopt, false};
  ASSERT_TRUE(write_window_states(file, states));
  EXPECT_EQ(read_window_states(file), states);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  EXPECT_TRUE(read_window_states(folder / "missing.json").empty());

  // Nothing but a regular file is read, and a FIFO in its place does not hold the reader up.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(read_window_states(file).empty());
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_TRUE(read_window_states(file).empty());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel::platform::shell
