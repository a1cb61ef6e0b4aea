/*
 * Checks the settings and preferences files in layers: which texts parse, which values the rules
 * accept, what the start-up loads make of broken files, and what a write leaves on disk. The
 * parsing and rule tests are tables of input and expected outcome, where an empty optional means
 * the text must be refused. The file tests each work in a fresh temporary folder, and the last one
 * halts a write after each of its steps to see which version survives.
 */
#include "app/commands/settings_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/fs.hpp"

namespace quorvel::app {
namespace {

using providers::CustomAcp;
using providers::Preferences;
using providers::Profile;
using providers::Server;
using providers::Settings;

// Covers the shape alone; path and id rules have their own test below.
TEST(SettingsFile, Shapes) {
  // The value that both the object form and the array form must produce. The first form gives
  // "codex" twice and the later path, codex-2, wins; it also leaves out the args of "mine", which
  // then come out empty.
  const Settings agents{
      .binaries = {{"codex", "/opt/codex-2"}},
      .acp_agents = {CustomAcp{"mine", "Mine", "/bin/mine", {}}, CustomAcp{"two", "Two", "/bin/two", {"--acp"}}},
      .local_endpoints = {{"local:ollama", "http://127.0.0.1:11434/v1"}},
  };
  // A repeated key inside a map is accepted, but a repeated field such as "binaries" is refused.
  // Unknown fields, extra array elements, a missing title, wrong value types, trailing text, a
  // byte order mark and nesting 200 deep are refused too.
  const std::pair<std::string, std::optional<Settings>> cases[] = {
      {"{}", Settings{}},
      {" [] \n", Settings{}},
      {R"({"binaries":{"codex":"/opt/codex-1","codex":"/opt/codex-2"},
           "acp_agents":[["mine","Mine","/bin/mine"],{"id":"two","title":"Two","command":"/bin/two","args":["--acp"]}],
           "local_endpoints":{"local:ollama":"http://127.0.0.1:11434/v1"}})",
       agents},
      {R"([{"codex":"/opt/codex-2"},[["mine","Mine","/bin/mine",[]],["two","Two","/bin/two",["--acp"]]],
           {"local:ollama":"http://127.0.0.1:11434/v1"}])",
       agents},
      {R"({"binaries":{},"extra":1})", std::nullopt},
      {R"({"binaries":{},"binaries":{}})", std::nullopt},
      {R"([{},[],{},{}])", std::nullopt},
      {R"({"acp_agents":[{"id":"a","title":"A","command":"/a","args":[],"env":{}}]})", std::nullopt},
      {R"({"acp_agents":[{"id":"a","title":"A","command":"/a","args":"-x"}]})", std::nullopt},
      {R"({"acp_agents":[{"id":"a","command":"/a"}]})", std::nullopt},
      {R"({"acp_agents":[["a","A","/a",[],"more"]]})", std::nullopt},
      {R"({"binaries":{"codex":1}})", std::nullopt},
      {R"({"binaries":[]})", std::nullopt},
      {R"({} x)", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto read = read_settings(text);
    // Must be an ASSERT: it leaves the test on a mismatch, so the expected value read below is
    // known to exist whenever parsing succeeded.
    ASSERT_EQ(read.has_value(), expected.has_value()) << text;
    if (read) {
      EXPECT_EQ(*read, *expected) << text;
    }
  }
}

// Each refused case breaks one rule and leaves the rest empty or valid, so a failure points at
// that rule.
TEST(SettingsFile, Rules) {
  // Uses all three permitted kinds of character: letters, digits and the hyphen.
  const CustomAcp good_acp{"my-agent-2", "Mine", "/bin/mine", {}};
  // Ids of 32 and 33 characters sit on either side of the length limit. The endpoint cases fail
  // for an address off the loopback, for https even on the loopback, and for an id without
  // "local:".
  const std::pair<Settings, bool> cases[] = {
      {Settings{}, true},
      {Settings{{{"codex", "/opt/codex"}}, {good_acp}, {{"local:lm", "http://localhost:1234/v1"}}}, true},
      {Settings{{{"codex", "bin/codex"}}, {}, {}}, false},
      {Settings{{{"codex", ""}}, {}, {}}, false},
      {Settings{{}, {CustomAcp{"a", "A", "mine", {}}}, {}}, false},
      {Settings{{}, {CustomAcp{std::string(32, 'a'), "A", "/a", {}}}, {}}, true},
      {Settings{{}, {CustomAcp{std::string(33, 'a'), "A", "/a", {}}}, {}}, false},
      {Settings{{}, {CustomAcp{"", "A", "/a", {}}}, {}}, false},
      {Settings{{}, {CustomAcp{"Mine", "A", "/a", {}}}, {}}, false},
      {Settings{{}, {CustomAcp{"my_agent", "A", "/a", {}}}, {}}, false},
      {Settings{{}, {}, {{"local:lm", "http://192.168.1.2:1234/v1"}}}, false},
      {Settings{{}, {}, {{"local:lm", "https://127.0.0.1:1234/v1"}}}, false},
      {Settings{{}, {}, {{"lm", "http://127.0.0.1:1234/v1"}}}, false},
  };
  for (const auto& [settings, ok] : cases) {
    EXPECT_EQ(settings_follow_rules(settings), ok) << base::write_json(settings);
  }
}

TEST(PreferencesFile, Shapes) {
  // Reached from both forms below; the object form names "codex" twice and keeps the later
  // "gpt-5".
  const Preferences one{
      .servers = {Server{"custom:1", "Lab", "https://llm.example/v1"}},
      .profiles = {Profile{"claude@2", "claude", "Work"}},
      .default_models = {{"codex", "gpt-5"}},
  };
  // A top-level array may stop early, so "[]" gives defaults, but a fourth element is refused. A
  // server or profile with too few values is refused as well.
  const std::pair<std::string, std::optional<Preferences>> cases[] = {
      {"[]", Preferences{}},
      {"[[], [], {}]", Preferences{}},
      {R"({"default_models":{}})", Preferences{}},
      {"[[], [], {}, 1]", std::nullopt},
      {R"({
  "servers": [
    {
      "id": "custom:1",
      "title": "Lab",
      "base": "https://llm.example/v1"
    }
  ],
  "profiles": [
    {
      "id": "claude@2",
      "base": "claude",
      "name": "Work"
    }
  ],
  "default_models": {
    "codex": "gpt-4",
    "codex": "gpt-5"
  }
})",
       one},
      {R"([[["custom:1","Lab","https://llm.example/v1"]],[["claude@2","claude","Work"]],{"codex":"gpt-5"}])", one},
      {R"({"servers":[{"id":"custom:1","title":"Lab","base":"https://llm.example/v1","note":"x"}]})", std::nullopt},
      {R"({"servers":[["custom:1","Lab"]]})", std::nullopt},
      {R"({"profiles":[{"id":"claude@2","base":"claude"}]})", std::nullopt},
      {R"({"servers":[],"servers":[]})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"({"default_models":{"codex":5}})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto read = read_preferences(text);
    ASSERT_EQ(read.has_value(), expected.has_value()) << text;
    if (read) {
      EXPECT_EQ(*read, *expected) << text;
    }
  }
}

// Shows that filtering comes before the cut to 16; the other way round, the bad entries at the
// front would use up places.
TEST(PreferencesFile, StartKeepsOnlyValidEntriesAndSixteenOfEach) {
  Preferences stored;
  // Three servers that must go: a trailing slash in the address, an id without the "custom:"
  // prefix, and a title of blanks. The first shares its id with a valid server added next, so the
  // title tells which of them was kept.
  stored.servers.push_back(Server{"custom:1", "Trailing", "https://llm.example/v1/"});
  stored.servers.push_back(Server{"other:2", "Prefix", "https://llm.example/v1"});
  stored.servers.push_back(Server{"custom:3", "   ", "https://llm.example/v1"});
  // Twenty valid servers after three invalid ones: 23 are stored, 20 pass the filter, and the cut
  // leaves custom:1 to custom:16.
  for (int i = 1; i <= 20; ++i) {
    stored.servers.push_back(Server{"custom:" + std::to_string(i), "S" + std::to_string(i), "https://llm.example"});
  }
  // The first four fail in turn on an id that does not match the base, a suffix that is no number,
  // the number zero and an empty name. Just the fifth is kept.
  stored.profiles = {
      Profile{"codex@2", "claude", "Wrong base"}, Profile{"claude@x", "claude", "Not numbered"},
      Profile{"claude@0", "claude", "Zero"},      Profile{"claude@3", "claude", ""},
      Profile{"claude@4", "claude", "Kept"},
  };
  // Adds 26 valid profiles, 27 with the kept one. The cut leaves claude@4 and the fifteen from
  // codex@5 to codex@19.
  for (int i = 5; i <= 30; ++i) stored.profiles.push_back(Profile{"codex@" + std::to_string(i), "codex", "P"});
  // The space makes "bad model" an invalid model id. "nobody" stays, because the filter does not
  // look at the provider's name.
  stored.default_models = {{"codex", "gpt-5"}, {"claude", "bad model"}, {"nobody", "m"}};

  const auto kept = filter_stored_preferences(stored);
  ASSERT_EQ(kept.servers.size(), 16u);
  EXPECT_EQ(kept.servers.front().id, "custom:1");
  EXPECT_EQ(kept.servers.front().title, "S1");  // the invalid ones go before the cut
  EXPECT_EQ(kept.servers.back().id, "custom:16");
  ASSERT_EQ(kept.profiles.size(), 16u);
  EXPECT_EQ(kept.profiles.front(), (Profile{"claude@4", "claude", "Kept"}));
  EXPECT_EQ(kept.profiles.back().id, "codex@19");
  EXPECT_EQ(kept.default_models, (std::map<std::string, std::string>{{"codex", "gpt-5"}, {"nobody", "m"}}));
}

// Gives each test its own folder, removed afterwards, so files from one test cannot be read by
// another.
class SettingsFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::fs::make_unique_dir(::testing::TempDir(), "settings-files-");
    ASSERT_TRUE(made.has_value());
    dir_ = *made;
  }
  void TearDown() override { (void)base::fs::remove_tree(dir_); }
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned. Binary mode keeps the bytes exactly as given.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

// Broken input must give the same value as no file at all, whichever stage refuses it: the read,
// the parse or the rules.
TEST_F(SettingsFileLoad, BrokenOrMissingFilesCountAsAbsent) {
  EXPECT_EQ(load_desktop_settings(dir_ / "missing.json"), Settings{});
  EXPECT_EQ(load_stored_preferences(dir_ / "missing.json"), Preferences{});
  EXPECT_EQ(load_desktop_settings(dir_), Settings{});  // a folder in the file's place
  // The shape is fine here, but "codex" is not an absolute path, so the rules discard it.
  EXPECT_EQ(load_desktop_settings(write("a.json", R"({"binaries":{"codex":"codex"}})")), Settings{});
  // The path is fine here, but the unknown key "more" already fails the parse.
  EXPECT_EQ(load_desktop_settings(write("b.json", R"({"binaries":{"codex":"/x"},"more":{}})")), Settings{});
  EXPECT_EQ(load_stored_preferences(write("c.json", "{")), Preferences{});

  // A valid file does load, so the empty results above come from the faults in those files.
  EXPECT_EQ(load_desktop_settings(write("d.json", R"({"binaries":{"codex":"/opt/codex"}})")).binaries.at("codex"),
            "/opt/codex");
  // One bad profile, "claude@x", is dropped and its neighbour stays, unlike the desktop settings,
  // which are lost as a whole.
  const auto preferences =
      load_stored_preferences(write("e.json", R"({"profiles":[["claude@2","claude","W"],["claude@x","claude","X"]]})"));
  EXPECT_EQ(preferences.profiles, (std::vector<Profile>{{"claude@2", "claude", "W"}}));
}

// Pins the exact text: all three keys appear even when empty, and no newline ends it.
TEST(PreferencesFile, WrittenPretty) {
  EXPECT_EQ(render_preferences(Preferences{}), "{\n  \"servers\": [],\n  \"profiles\": [],\n  \"default_models\": {}\n}");
  // The models are given with "codex" first but come out sorted, "byok:openai" before it. The
  // quotes in the title are escaped, while the Cyrillic name is written as it is.
  const Preferences full{
      .servers = {Server{"custom:1", "Lab \"A\"", "https://llm.example/v1"}},
      .profiles = {Profile{"claude@2", "claude", "Работа"}},
      .default_models = {{"codex", "gpt-5"}, {"byok:openai", "o3"}},
  };
  const std::string text = render_preferences(full);
  EXPECT_EQ(text, R"({
  "servers": [
    {
      "id": "custom:1",
      "title": "Lab \"A\"",
      "base": "https://llm.example/v1"
    }
  ],
  "profiles": [
    {
      "id": "claude@2",
      "base": "claude",
      "name": "Работа"
    }
  ],
  "default_models": {
    "byok:openai": "o3",
    "codex": "gpt-5"
  }
})");
  // What is written must read back as the same value, since start-up loads this very text.
  EXPECT_EQ(read_preferences(text), full);
}

// Follows one target through a first write, a replacement and then failures that must leave it
// alone.
TEST_F(SettingsFileLoad, WriteMakesTheFolderAndReplacesTheFileWhole) {
  // Neither "data" nor "deeper" exists yet, so the write has to make both.
  const auto target = dir_ / "data" / "deeper" / "preferences.json";
  const Preferences one{.servers = {}, .profiles = {Profile{"claude@1", "claude", "One"}}, .default_models = {}};
  ASSERT_TRUE(write_preferences_file(one, target));
  EXPECT_EQ(load_stored_preferences(target), one);
  // The rename turned the temporary file into the target, so nothing is left under its name.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "deeper" / "preferences.json.tmp"));
  // The new text is shorter than the old, so a leftover tail would show in the comparison.
  ASSERT_TRUE(write_preferences_file(Preferences{}, target));
  EXPECT_EQ(base::fs::read_regular_file(target).value_or(""), render_preferences(Preferences{}));

  // A folder in the temporary file's place, a file in the folder's: nothing is saved and the old
  // file stays.
  std::filesystem::create_directory(dir_ / "data" / "deeper" / "preferences.json.tmp");
  // A folder cannot be opened for writing, so the write ends before the rename and the target is
  // not touched.
  const auto failed = write_preferences_file(one, target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Unavailable);
  EXPECT_EQ(failed.error().message, "the settings could not be saved");
  EXPECT_EQ(load_stored_preferences(target), Preferences{});
  // "plain" is a regular file, so it cannot serve as the target's folder and the write fails
  // before opening anything.
  EXPECT_FALSE(write_preferences_file(one, write("plain", "x") / "preferences.json"));
}

// A writer stopped after each of its steps, as a crash there would stop it, leaves the old file or
// the new one whole; the next write goes through whatever it left.
TEST_F(SettingsFileLoad, AStoppedWriteLeavesTheOldOrTheNewFile) {
  using Step = PreferencesWriteStep;
  const auto target = dir_ / "preferences.json";
  // Sixteen servers make the old text much longer than the new, so a mixture of the two could not
  // pass for either.
  Preferences old_prefs;
  for (int i = 1; i <= 16; ++i) {
    old_prefs.servers.push_back(Server{"custom:" + std::to_string(i), "Old", "https://old.example"});
  }
  Preferences new_prefs{.servers = {}, .profiles = {}, .default_models = {{"codex", "gpt-5"}}};
  const std::string old_text = render_preferences(old_prefs);
  const std::string new_text = render_preferences(new_prefs);
  for (Step at : {Step::FolderMade, Step::TemporaryOpened, Step::TemporaryWritten, Step::TemporarySynced,
                  Step::Renamed}) {
    // Puts the old text back each round, because the round before ended with the new one in place.
    ASSERT_TRUE(write_preferences_file(old_prefs, target));
    // Stops at exactly one step per round, and the write must report failure even after the
    // rename.
    EXPECT_FALSE(write_preferences_file(new_prefs, target, [&](Step step) { return step == at; }));
    const std::string left = base::fs::read_regular_file(target).value_or("");
    // The target changes at the rename and not before, so just the stop after Renamed shows the
    // new text. Stops after the earlier steps leave at most a temporary file, which is empty after
    // TemporaryOpened and complete after TemporaryWritten.
    EXPECT_EQ(left, at == Step::Renamed ? new_text : old_text) << static_cast<int>(at);
    // Any temporary file left by the stopped write is truncated and reused, so it does not block
    // this one.
    ASSERT_TRUE(write_preferences_file(new_prefs, target));
    EXPECT_EQ(load_stored_preferences(target), new_prefs);
  }
}

}  // namespace
}  // namespace quorvel::app
