/*
 * Checks the minisign parsers, the verifier and the updater's install step against files made by
 * the program that `QV_MINISIGN` names. The suite's set-up creates two key pairs, one package and
 * three signatures once; the tests read them and alter copies in memory, so they do not depend on
 * each other's order. The update feed test at the end needs none of these files.
 */
#include "platform/shell/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "platform/shell/updater.hpp"

namespace quorvel::platform::shell {
namespace {

std::string read_file(const std::filesystem::path& path) {
  // Binary mode, because signatures cover the exact bytes. A file that cannot be opened reads as
  // empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Only a view: the text must live until the call that uses the span returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Key pairs and signatures made by the real minisign tool.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("qv-minisign-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    for (const char* name : {"a", "b"}) {
      // `-W` makes keys without a password, so neither this nor the signing below waits for input.
      run("-G -W -f -p " + path(std::string(name) + ".pub") + " -s " + path(std::string(name) + ".key"));
    }
    std::ofstream(folder_ / "package") << "the new program\n";
    run("-S -s " + path("a.key") + " -m " + path("package") + " -x " + path("hashed.minisig") + " -t 'version:1.2.3'");
    // `-l` asks for the older form, which signs the file itself instead of its hash, so both
    // branches of the verifier are covered.
    run("-S -l -s " + path("a.key") + " -m " + path("package") + " -x " + path("legacy.minisig"));
    // Signs the same package with the other key, so nothing but the key can be the reason for a
    // refusal.
    run("-S -s " + path("b.key") + " -m " + path("package") + " -x " + path("other.minisig"));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  static std::string path(const std::string& name) { return (folder_ / name).string(); }
  static void run(const std::string& args) {
    const std::string command = std::string(QV_MINISIGN) + " " + args + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static MinisignPublicKey key(const std::string& name) {
    auto parsed = parse_minisign_public_key(read_file(folder_ / (name + ".pub")));
    EXPECT_TRUE(parsed);
    // On failure an all-zero key is returned, so the test goes on with the failure recorded
    // instead of reading a missing value.
    return parsed.value_or(MinisignPublicKey{});
  }
  static base::Result<void> verify(const MinisignPublicKey& k, std::string_view message, const std::string& sig_text) {
    auto sig = parse_minisign_signature(sig_text);
    // A text that does not parse counts as a failed verification, so callers need to check only
    // one result.
    if (!sig) return std::unexpected(sig.error());
    return minisign_verify(k, bytes_of(message), *sig);
  }

  static inline std::filesystem::path folder_;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  const std::string package = read_file(folder_ / "package");
  EXPECT_TRUE(verify(key("a"), package, read_file(folder_ / "hashed.minisig")));
  EXPECT_TRUE(verify(key("a"), package, read_file(folder_ / "legacy.minisig")));
  EXPECT_EQ(parse_minisign_signature(read_file(folder_ / "hashed.minisig"))->trusted_comment, "version:1.2.3");
}

TEST_F(MinisignTest, RefusesChangedFilesKeysCommentsAndShapes) {
  const std::string package = read_file(folder_ / "package");
  const std::string hashed = read_file(folder_ / "hashed.minisig");
  std::string flipped = package;
  // Flips a single bit: the leading 't' becomes 'u'.
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  EXPECT_FALSE(verify(key("a"), flipped, hashed));
  EXPECT_FALSE(verify(key("a"), flipped, read_file(folder_ / "legacy.minisig")));
  EXPECT_EQ(verify(key("a"), package, read_file(folder_ / "other.minisig")).error().message,
            "the update is signed with another key");

  std::string comment = hashed;
  // Both texts have 13 characters, so only the comment changes. The file's own signature still
  // matches, and the error comes from the last check.
  comment.replace(comment.find("version:1.2.3"), 13, "version:9.9.9");
  EXPECT_EQ(verify(key("a"), package, comment).error().message,
            "the update signature's trusted comment does not match");

  EXPECT_FALSE(parse_minisign_signature(hashed.substr(0, hashed.find("trusted comment"))));
  // Cuts into the last line, leaving the global signature with fewer than its 64 bytes.
  EXPECT_FALSE(parse_minisign_signature(hashed.substr(0, hashed.size() - 10)));
  EXPECT_FALSE(parse_minisign_signature(""));
}

TEST_F(MinisignTest, TheSettingIsTheBase64OfTheWholeKeyFile) {
  const std::string file = read_file(folder_ / "a.pub");
  const std::string setting = base::base64_encode(file);
  // 152 base64 characters stand for 112 to 114 bytes, which is the whole key file with its comment
  // line, not just the 42 key bytes.
  EXPECT_EQ(setting.size(), 152u);
  const auto decoded = decode_minisign_public_key_setting(setting);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->key, key("a").key);
  EXPECT_FALSE(decode_minisign_public_key_setting("not base64!"));
  // The outer base64 is valid here, but AAAA decodes to 3 bytes where the key line needs 42.
  EXPECT_FALSE(decode_minisign_public_key_setting(base::base64_encode(std::string_view("untrusted comment: x\nAAAA\n"))));
}

TEST_F(MinisignTest, InstallReplacesTheTargetOnlyWithAVerifiedPackage) {
  const auto target = folder_ / "installed" / "quorvel-desktop";
  std::filesystem::create_directories(target.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(target) << "old program";
  auto updater = Updater::create(base::base64_encode(read_file(folder_ / "a.pub")), {}, target);
  ASSERT_TRUE(updater);
  const std::string package = read_file(folder_ / "package");
  const Update good{"1.2.3", "https://downloads.test/p", base::base64_encode(read_file(folder_ / "hashed.minisig"))};
  const Update foreign{"1.2.3", "https://downloads.test/p", base::base64_encode(read_file(folder_ / "other.minisig"))};

  EXPECT_FALSE(updater->install(foreign, bytes_of(package)));
  EXPECT_FALSE(updater->install(good, bytes_of(package + "x")));
  // Checked after both refusals: neither the foreign signature nor the lengthened package may have
  // touched the installed file.
  EXPECT_EQ(read_file(target), "old program");

  ASSERT_TRUE(updater->install(good, bytes_of(package)));
  EXPECT_EQ(read_file(target), package);
  // The old file was created without execute permission, so these bits come from the install.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // One entry in the folder means the install left no temporary or backup file beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
}

TEST(UpdateFeed, OffersADifferentVersionOnly) {
  const auto offered = parse_update_feed(R"({"version":"0.2.3","url":"u","signature":"s","notes":"n"})", "0.2.2");
  // Two levels: the outer result tells whether the feed could be read, the inner optional whether
  // it offers an update. An equal version is a success with nothing inside.
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.2.3");
  const auto same = parse_update_feed(R"({"version":"0.2.2","url":"u","signature":"s"})", "0.2.2");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // The version differs, but a feed without a signature is an error, not an offer.
  EXPECT_FALSE(parse_update_feed(R"({"version":"0.2.3","url":"u"})", "0.2.2"));
  EXPECT_FALSE(parse_update_feed("[]", "0.2.2"));
}

}  // namespace
}  // namespace quorvel::platform::shell
