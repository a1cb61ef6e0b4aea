/*
 * Checks sign-ins in two layers: the text readers get tables of literal input, and whole sign-ins
 * run against a fake program whose script each test writes. The fake sits in a bin folder at the
 * front of the host's search path and leaves a record file with process ids, arguments and
 * received messages, which the assertions read back. A browser sign-in answers while its
 * background task is still at work, so the tests poll for the opened page and then for the end of
 * the processes and scratch folders.
 */
#include "engine/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/catalogue.hpp"
#include "platform/proc/proc.hpp"
#include "relay/manual_clock.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::ErrorKind;
using testing::eventually;
using testing::TestFolder;

using Started = base::Result<std::optional<std::string>>;
Started terminal(std::string command) { return Started(std::in_place, std::move(command)); }
// A success that holds an empty optional, not an error: the sign-in goes on in the browser and
// there is no command to show.
const Started kBrowser(std::in_place, std::nullopt);

TEST(SignInReading, Commands) {
  ProviderEntry claude = new_cli_entry("claude", "Claude Code", driver::Claude{}, "claude", {".claude"});
  claude.home_variable = "CLAUDE_CONFIG_DIR";
  claude.login_command = "claude auth login";
  // The variable alone changes nothing: without a home override the login command comes back bare.
  EXPECT_EQ(sign_in_command(claude), "claude auth login");
  claude.home_override = "/home/ann/.local/share/q-profiles/claude-1";
  EXPECT_EQ(sign_in_command(claude),
            "CLAUDE_CONFIG_DIR='/home/ann/.local/share/q-profiles/claude-1' claude auth login");
  // A single quote cannot be escaped inside single quotes, so it is written as close, escaped
  // quote, reopen. The byte FF is not valid UTF-8 and comes out as EF BF BD, the replacement
  // character.
  claude.home_override = "/home/o'neil/p\xFF";
  EXPECT_EQ(sign_in_command(claude), "CLAUDE_CONFIG_DIR='/home/o'\\''neil/p\xEF\xBF\xBD' claude auth login");
  // A home without its variable is no profile of a program that keeps its sign-in there.
  claude.home_variable.reset();
  EXPECT_EQ(sign_in_command(claude), "claude auth login");
}

// The preferred id wins even from third place, behind another id that holds "oauth"; without it
// the list order decides, so "cloud-oauth-shell" beats "oauth2". Entries that are not objects, ids
// that are not strings and a matching "name" are passed over, the match is case-sensitive, and an
// "authMethods" that is no array offers nothing.
TEST(SignInReading, AuthMethods) {
  const struct {
    std::string_view result;
    std::optional<std::string> method;
  } cases[] = {
      {R"({"authMethods":[{"id":"gemini-api-key"},{"id":"oauth-work"},{"id":"oauth-personal"}]})",
       "oauth-personal"},
      {R"({"authMethods":[{"id":"api"},{"id":"cloud-oauth-shell"},{"id":"oauth2"}]})", "cloud-oauth-shell"},
      {R"({"authMethods":["oauth-personal",{"id":5},{"name":"oauth"},{"id":"OAuth"}]})", std::nullopt},
      {R"({"authMethods":{"id":"oauth-personal"}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_acp_auth_method(base::parse_json_value(c.result).value()), c.method) << c.result;
  }
}

// A space, an escape character and ">" each end an address. One that runs up to the end of the
// text is held back, because output comes in pieces: "/oau" may still grow into "/oauth". Plain
// http addresses are skipped, so a local server's line does not hide the https one after it.
TEST(SignInReading, Addresses) {
  const struct {
    std::string_view text;
    std::optional<std::string> address;
  } cases[] = {
      {"Open https://auth.example.test/oauth?a=1&b=%20 to go on\n",
       "https://auth.example.test/oauth?a=1&b=%20"},
      {"\x1b[94mhttps://a.example.test/x\x1b[0m", "https://a.example.test/x"},
      {"<https://a.example.test/x>", "https://a.example.test/x"},
      {"local server on http://localhost:1455\nthen https://b.example.test/y\n", "https://b.example.test/y"},
      // Still being written, no host, none at all.
      {"go to https://a.example.test/oau", std::nullopt},
      {"https:// nothing", std::nullopt},
      {"http://a.example.test/x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sign_in_address(c.text), c.address) << c.text;
}

// Sign-ins of programs played by the fake agent; the opened pages are collected.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's bin folder comes first, so a fake placed there is found before an installed
    // program of the same name.
    folder_.host.search_path = (folder_.path() / "bin").string() + ":/usr/bin:/bin";
    folder_.host.environment = {{"LANG", "C.UTF-8"}, {"HOME", folder_.host.home}};
    ProviderEntry codex = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {".codex"});
    codex.home_variable = "CODEX_HOME";
    // Copied from codex before its own fields are set, so it shares the program and the home
    // variable and differs in id, origin and home folder.
    ProviderEntry profile = codex;
    profile.id = "codex@1";
    profile.origin = ProviderOrigin::Profile;
    profile.home_override = (folder_.path() / "profiles" / "codex-1").string();
    ProviderEntry agy = new_cli_entry("agy", "Antigravity", driver::Antigravity{}, "agy", {});
    // The version the agent reports is held against this: 1.5.1 passes and 1.5.0 is refused in the
    // tests below.
    agy.minimum_version = kAntigravityMinimumVersion;
    ProviderEntry kimi = new_cli_entry("kimi", "Kimi Code", driver::Acp{{"acp"}}, "kimi", {});
    kimi.login_command = "kimi login";
    folder_.set_catalogue({codex, profile, agy, kimi,
                           new_cli_entry("claude", "Claude Code", driver::Claude{}, "claude", {}),
                           new_cli_entry("acp:mine", "Mine", driver::Acp{}, "mine", {}),
                           new_endpoint_entry("local:ollama", "Ollama", "http://127.0.0.1:11434/v1",
                                              ProviderKind::LocalModel)});
  }
  // Installs the fake under `name`, or only swaps its script when that name is already in place.
  // The record line is put before every script, as the checks on processes and messages depend on
  // it.
  void program(const std::string& name, const std::string& script) {
    if (!fake_ || fake_->program() != (folder_.path() / "bin" / name).string()) {
      fake_.emplace(folder_.path() / "bin", name, QV_FAKE_AGENT_PATH);
    }
    fake_->script("record " + record_.string() + "\n" + script);
  }
  // Waits for the answer to the start only, not for the sign-in. The outer value() unwraps the run
  // time's own result; what is returned is the sign-in's, which may be an error.
  base::Result<std::optional<std::string>> start(const std::string& id) {
    SignInContext context{
        .open_page =
            [this](std::string url) {
              // The opener can be called from a background task while the test reads the list, so
              // both sides take the lock.
              const std::lock_guard lock(mutex_);
              opened_.push_back(std::move(url));
            },
        .clock = clock_,
    };
    return runtime_.block_on(start_provider_sign_in(folder_.engine, id, std::move(context))).value();
  }
  [[nodiscard]] std::vector<std::string> opened() {
    const std::lock_guard lock(mutex_);
    return opened_;
  }
  [[nodiscard]] std::string record() const { return testing::read_file(record_); }
  // Every process of the record has ended and the scratch folders are gone.
  void expect_nothing_left() const {
    for (const char* key : {"pid", "orphan"}) {
      for (const std::string& pid : testing::record_values(record(), key)) {
        // A process that can no longer be read has already ended and passes; one still there must
        // be seen to end.
        if (auto seen = platform::proc::read_process(std::stoi(pid))) {
          EXPECT_TRUE(testing::ends(*seen)) << pid;
        }
      }
    }
    // Polled, because the folder is removed by the background task and not by the call that
    // started it.
    EXPECT_TRUE(eventually([&] { return folder_.scratch_root_empty(); }));
  }

  TestFolder folder_;
  std::optional<testing::FakeAgent> fake_;
  // Built from folder_, so it has to stay declared after it.
  fs::path record_ = folder_.path() / "record";
  // Copied into the context at each start, so a test that wants another clock must set it before
  // calling start().
  std::shared_ptr<relay::RelayClock> clock_ = relay::system_relay_clock();
  std::mutex mutex_;
  std::vector<std::string> opened_;
  // Declared last and so destroyed first, while the list and lock that the page opener uses still
  // exist.
  base::async::Runtime runtime_{{.task_threads = 2}};
};

TEST_F(SignIn, CommandsAndRefusals) {
  // This test puts no program in bin, so the command is returned without the program having to be
  // found.
  EXPECT_EQ(start("kimi"), terminal("kimi login"));
  EXPECT_EQ(start("nobody"), base::fail(ErrorKind::InvalidRequest, "unknown provider"));
  for (const char* id : {"claude", "acp:mine", "local:ollama"}) {
    EXPECT_EQ(start(id),
              base::fail(ErrorKind::InvalidRequest, "this provider signs in with its own app or an API key"))
        << id;
  }
  EXPECT_EQ(start("codex"), base::fail(ErrorKind::Unavailable, "Codex is not installed"));
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_F(SignIn, CodexOpensTheAddressItPrintsAndEndsWithIt) {
  // The http address comes first and must be passed over. The program exits by itself but leaves a
  // process behind, which has to be ended too.
  program("codex",
          "when login\nerr Starting local login server on http://localhost:1455.\n"
          "err If your browser did not open, go to:\\n\\nhttps://auth.example.test/oauth/authorize?a=1&b=2\n"
          "orphan\nsleep 300\nexit 0\n");
  EXPECT_EQ(start("codex@1"), kBrowser);
  EXPECT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://auth.example.test/oauth/authorize?a=1&b=2"});
  expect_nothing_left();
  // The profile's own home, as its turns get it.
  EXPECT_NE(record().find("\narg login\n"), std::string::npos);
  EXPECT_NE(record().find("\nenv CODEX_HOME=" + (folder_.path() / "profiles" / "codex-1").string() + "\n"),
            std::string::npos);

  // An address on standard output counts the same; it is opened once.
  fs::remove(record_);
  {
    const std::lock_guard lock(mutex_);
    // Emptied so that the last comparison sees the second sign-in's pages only.
    opened_.clear();
  }
  program("codex",
          "when login\nout Visit https://auth.example.test/s?x=1 then\nout https://other.example.test/\n"
          "sleep 200\n");
  EXPECT_EQ(start("codex"), kBrowser);
  expect_nothing_left();
  // Compared after the program and its scratch folder are gone, so that an opening for the second
  // address would already be in the list.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://auth.example.test/s?x=1"});
}

TEST_F(SignIn, ALoginThatNeverEndsIsKilledAtTheLimit) {
  // Kept under its own type as well, since clock_ holds only the base and the test has to move the
  // time.
  auto clock = std::make_shared<relay::test::ManualClock>();
  clock_ = clock;
  program("codex", "when login\norphan session\nhang\n");
  EXPECT_EQ(start("codex"), kBrowser);
  ASSERT_TRUE(eventually([&] { return testing::record_values(record(), "orphan").size() == 1; }));
  // Read while the processes still run; after the kill there would be nothing left to read and the
  // check below would prove nothing.
  std::vector<platform::proc::ProcessEntry> tree;
  for (const char* key : {"pid", "orphan"}) {
    for (const std::string& pid : testing::record_values(record(), key)) {
      if (auto seen = platform::proc::read_process(std::stoi(pid))) tree.push_back(*seen);
    }
  }
  ASSERT_EQ(tree.size(), 2U);
  // Real time passes while the manual clock stands still, so the sign-in must still be waiting and
  // its scratch folder in place.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(folder_.scratch_root_empty());
  // Moves the clock by the whole 600 seconds, which is what ends the program and the process it
  // started.
  ASSERT_TRUE(clock->advance_when_pending(kSignInLimit).has_value());
  for (const auto& seen : tree) EXPECT_TRUE(testing::ends(seen)) << seen.pid;
  EXPECT_TRUE(eventually([&] { return folder_.scratch_root_empty(); }));
}

// Antigravity's opening: its answer to initialize names its version and sign-in methods.
std::string agy_opening(std::string_view version, std::string_view methods) {
  // `methods` goes in as raw JSON, so callers pass the finished array text.
  return "recv initialize\nreply {\"agentInfo\":{\"version\":\"" + std::string(version) +
         "\"},\"authMethods\":" + std::string(methods) + "}\n";
}

TEST_F(SignIn, AntigravityAuthenticatesInTheBackground) {
  // The agent answers "authenticate" and then hangs, so the sign-in must end it after the answer
  // and not wait for it to exit.
  program("agy",
          agy_opening("1.6.0", R"([{"id":"api-key"},{"id":"oauth-personal"}])") +
              "recv authenticate\nerr Sign in at https://accounts.example.test/o?c=1\norphan\nsleep 300\n"
              "reply {}\nhang\n");
  EXPECT_EQ(start("agy"), kBrowser);
  EXPECT_TRUE(eventually([&] { return !opened().empty(); }));
  expect_nothing_left();
  EXPECT_EQ(opened(), std::vector<std::string>{"https://accounts.example.test/o?c=1"});
  const auto received = testing::record_values(record(), "recv");
  // Exactly two messages, initialize and then authenticate, which makes index 1 the one to
  // inspect.
  ASSERT_EQ(received.size(), 2U);
  EXPECT_NE(received[1].find(R"("method":"authenticate","params":{"methodId":"oauth-personal"})"),
            std::string::npos)
      << received[1];
}

TEST_F(SignIn, APermissionRequestEndsTheAuthenticationAtOnce) {
  // Version 1.5.1 is exactly the minimum and is accepted. In place of an answer to authenticate
  // the agent sends a request of its own, id 77, and then hangs.
  program(
      "agy",
      agy_opening("1.5.1", R"([{"id":"oauth-personal"}])") +
          "recv authenticate\nout {\"id\":77,\"jsonrpc\":\"2.0\",\"method\":\"session/request_permission\","
          "\"params\":{}}\nrecv\nhang\n");
  EXPECT_EQ(start("agy"), kBrowser);
  // Well before the limit: the request ends the wait once it is answered.
  expect_nothing_left();
  // Initialize and authenticate make up the two; a record of the reply to request 77 is allowed
  // but not required.
  EXPECT_GE(testing::record_values(record(), "recv").size(), 2U);
}

// Three ways to fail before the browser part begins: no usable method ("OAUTH" does not match in
// upper case), a version below the minimum, and a program that exits without answering. Each must
// clean up before the next script is installed.
TEST_F(SignIn, AFailedAntigravityStartLeavesNothing) {
  program("agy", agy_opening("1.6.0", R"([{"id":"api-key"},{"id":"OAUTH"}])") + "orphan\nhang\n");
  EXPECT_EQ(start("agy"), base::fail(ErrorKind::Unavailable, "Antigravity offers no browser sign-in"));
  expect_nothing_left();
  program("agy", agy_opening("1.5.0", R"([{"id":"oauth-personal"}])") + "hang\n");
  EXPECT_EQ(start("agy"), base::fail(ErrorKind::Unavailable, "Antigravity 1.5.0 is older than 1.5.1"));
  expect_nothing_left();
  program("agy", "exit 0\n");
  EXPECT_FALSE(start("agy").has_value());
  expect_nothing_left();
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace quorvel::providers
