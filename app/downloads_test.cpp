/*
 * Runs the naming code on a real temporary folder, the source check on URLs alone, and the whole
 * handler through a headless shell. Each fixture test gets a folder of its own, so files reserved
 * by one cannot disturb another. Within a test, though, each accepted name leaves a file that
 * later requests run into, and several checks build on that. The handler fixture extends the
 * naming fixture and opens its window over the same folder.
 */
#include "app/downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/build_settings.hpp"
#include "app/test_support.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

// `rest` follows the host directly, so it may begin with a port, as in ":8443/x".
std::string chat(std::string_view rest) { return "https://" + std::string(base::build::kChatHost) + std::string(rest); }

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and folder_ can take the
    // path only after the call.
    std::string pattern = (fs::temp_directory_path() / "qv-downloads-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The name chosen for `proposed`, or "" when refused.
  std::string pick(const fs::path& proposed) {
    // Creates the file as well as naming it, so asking twice for one name gives two different
    // answers.
    const auto path = sanitize_download_name(folder_, proposed);
    if (!path) return "";
    EXPECT_EQ(path->parent_path(), folder_);
    // symlink_status does not follow links, so a link standing at the path would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path))) << "the name is reserved by its file";
    return path->filename().string();
  }
  fs::path folder_;
};

TEST_F(Downloads, NameTable) {
  const std::string long_stem(296, 'a');
  const std::string long_name = long_stem + ".pdf";  // 300 bytes
  struct Case {
    std::string proposed;
    std::string name;
  } const cases[] = {
      {"report.pdf", "report.pdf"},
      {"/some/where/else/report.pdf", "report.pdf"},
      {"", "download"},
      {"...", "download"},
      {" . . ", "download"},
      {"..\\..\\evil.txt", "evil.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"  .hidden  ", "hidden"},
      {".bashrc", "bashrc"},
      {"setup.EXE", "setup.EXE.txt"},
      {"run.sh", "run.sh.txt"},
      {"x.Library-MS", "x.Library-MS.txt"},
      {"link.\xE2\x84\xAAnk", "link.\xE2\x84\xAAnk"},  // Kelvin sign: lower-cases to "knk"
      {"link.LN\xE2\x84\xAA", "link.LN\xE2\x84\xAA.txt"},  // "LNK" with a Kelvin sign
      {"archive.tar.gz", "archive.tar.gz"},
      {"data.abcdefghijklmnopq", "data.abcdefghijklmnopq"},  // 17 bytes: no extension, kept whole
      {"CON.txt", "_CON.txt"},
      {"nul", "_nul"},
      {"con.tar.gz", "_con.tar.gz"},
      {" Lpt9 .log", "_Lpt9.log"},
      {"console.txt", "console.txt"},
      {"a:b|c?d*e<f>g\"h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"evil\xE2\x80\xAEtxt.exe", "evil_txt.exe.txt"},  // right-to-left override
      {"a\xE2\x81\xA6" "b\xE2\x80\x8E" "c.txt", "a_b_c.txt"},
      {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
      {"tab\there\x7F\xC2\x85.txt", "tab_here__.txt"},
      {"bad\xFF\xFEutf8.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8.txt"},
      {"\xE3\x80\x80 name \xE3\x80\x80.txt", "name.txt"},  // ideographic spaces trimmed
      {long_name, std::string(196, 'a') + ".pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.proposed), c.name) << c.proposed;
    // Names recur in the table, such as "report.pdf" and "download"; without an empty folder for
    // each case the second would come back as "report (1).pdf".
    fs::remove_all(folder_);
    fs::create_directory(folder_);
  }
  // A stem cut inside a two-byte character loses it whole.
  std::string two_byte;
  // 150 characters of two bytes make 300 bytes with no extension, so the limit of 200 falls right
  // after the 100th character.
  for (int i = 0; i < 150; ++i) two_byte += "\xD0\xB6";
  const std::string cut = pick(two_byte);
  EXPECT_EQ(cut.size(), 200u);
  // The added ".txt" takes 4 bytes and leaves 196 for the stem. It also makes this a different
  // name from the one just reserved, so no " (1)" adds to the size.
  EXPECT_EQ(pick(two_byte + ".txt").size(), 200u) << "a stem of 196 bytes, 98 whole characters";
}

TEST_F(Downloads, TakenNamesGetTheNextNumber) {
  for (const char* name : {"report.pdf", "report (1).pdf", "report (2).pdf"}) std::ofstream(folder_ / name) << "x";
  EXPECT_EQ(pick("report.pdf"), "report (3).pdf");
  // This succeeds only because the pick before it left "report (3).pdf" on disk.
  EXPECT_EQ(pick("report.pdf"), "report (4).pdf");
  // A dangling link counts as taken: nothing is written through it.
  fs::create_symlink(folder_ / "nowhere", folder_ / "notes.txt");
  EXPECT_EQ(pick("notes.txt"), "notes (1).txt");
  // Had the reservation followed the link, its target would now exist.
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
  // A folder in the way too.
  fs::create_directory(folder_ / "dir");
  EXPECT_EQ(pick("dir"), "dir (1)");
  // The single-attempt function does not move on to another number: 0 is taken by the folder and
  // gives none, while 7 is used as asked although lower numbers are free with ".x".
  EXPECT_EQ(pick_free_download_path("dir", folder_, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(pick_free_download_path("dir", folder_, "x", 7), folder_ / "dir (7).x");
}

TEST_F(Downloads, AllThousandNamesTakenOrNoFolderRefuses) {
  std::ofstream(folder_ / "f") << "x";
  // Together with the plain "f" this fills numbers 0 to 999, each one the search tries.
  for (unsigned n = 1; n < kDownloadNameTries; ++n) std::ofstream(folder_ / ("f (" + std::to_string(n) + ")")) << "x";
  EXPECT_EQ(pick("f"), "");
  // A missing folder fails with an error other than "exists", which ends the search at the first
  // attempt.
  EXPECT_EQ(sanitize_download_name(folder_ / "missing", "a.txt"), std::nullopt);
}

TEST_F(Downloads, ConcurrentDownloadsOfOneNameGetDistinctNames) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes only its own element and no lock is needed; the
  // results are read after all have joined.
  std::vector<std::optional<fs::path>> chosen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { chosen[static_cast<std::size_t>(i)] = sanitize_download_name(folder_, "same.zip"); });
  }
  for (auto& thread : threads) thread.join();
  std::set<fs::path> distinct;
  for (const auto& path : chosen) {
    ASSERT_TRUE(path);
    distinct.insert(*path);
  }
  // A set drops duplicates, so a size of 8 means that no two threads were given the same path.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads});
  // One thread must win number 0, whatever the timing, and so get the plain name.
  EXPECT_TRUE(distinct.contains(folder_ / "same.zip"));
}

TEST(DownloadSource, OnlyTheChatService) {
  const std::string host(base::build::kChatHost);
  const std::pair<std::string, bool> cases[] = {
      {chat("/files/1"), true},
      {"blob:" + chat("/3f1c-uuid"), true},
      {"blob:https://example.org/3f1c", false},
      {"blob:" + chat(":8443/x"), false},
      {"blob:null/abc", false},
      {"https://example.org/files/1", false},
      {"https://" + host + ":8443/files/1", false},
      {"https://user@" + host + "/files/1", false},
      {"http://" + host + "/files/1", false},
      {"data:text/plain,hi", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [text, allowed] : cases) {
    const auto url = base::Url::parse(text);
    // Each text has to parse, so that a refusal below comes from the source check and not from a
    // malformed URL.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_allowed_download_url(*url), allowed) << text;
  }
}

// The handler on a headless window with the test's own Downloads folder.
class DownloadHandler : public Downloads {
 protected:
  // Called by the test itself, since each one picks its Downloads folder, and only after SetUp has
  // made folder_.
  void start(std::optional<fs::path> downloads) {
    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, std::move(downloads)};
    window_.emplace(options, [this](shell::Shell& app) {
      shell::WebViewHandlers handlers;
      handlers.download = [this, &app](const std::string&, shell::DownloadEvent& event) {
        return handle_download(app, required_, event);
      };
      return handlers;
    });
    ASSERT_TRUE(window_->started());
    headless_ = &window_->shell();
  }
  void TearDown() override {
    // The window goes first: its handler refers to this fixture, and its paths lie in the folder
    // the base class then deletes.
    window_.reset();
    Downloads::TearDown();
  }
  std::atomic<bool> required_ = false;
  std::optional<testing::HeadlessWindow> window_;
  // Points into window_, so it is valid only between start() and TearDown().
  shell::HeadlessShell* headless_ = nullptr;
};

TEST_F(DownloadHandler, StartsOnlyChatDownloadsIntoTheDownloadsFolder) {
  const fs::path downloads = folder_ / "Downloads";
  fs::create_directory(downloads);
  start(downloads);
  // Only the last component of the proposal counts; the "../../" does not lead out of the folder.
  EXPECT_EQ(headless_->inject_download("main", chat("/export"), "../../chat export.json"),
            downloads / "chat export.json");
  EXPECT_EQ(headless_->inject_download("main", chat("/export"), "chat export.json"),
            downloads / "chat export (1).json");
  EXPECT_EQ(headless_->inject_download("main", "https://example.org/x", "x.json"), std::nullopt);
  // A failed download leaves no reserved file behind.
  EXPECT_EQ(headless_->inject_download("main", chat("/export"), "broken.json", false), std::nullopt);
  EXPECT_FALSE(fs::exists(downloads / "broken.json"));
  // The handler holds this flag by reference, so the change reaches the window already running.
  required_ = true;
  EXPECT_EQ(headless_->inject_download("main", chat("/export"), "y.json"), std::nullopt);
  // The mode is tested before a name is reserved, so a refusal leaves no empty file.
  EXPECT_FALSE(fs::exists(downloads / "y.json"));
}

TEST_F(DownloadHandler, RefusedWithoutAnAbsoluteDownloadsFolder) {
  // A relative folder would depend on the process's working directory, so the handler refuses it
  // before naming anything.
  start(fs::path("relative/Downloads"));
  EXPECT_EQ(headless_->inject_download("main", chat("/export"), "a.json"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::app
