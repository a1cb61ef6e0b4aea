// Turns on the real Claude Code program (npm, pinned in tests/peers), started under the sandbox
// tool with the provider profile, against a loopback stand-in for the model service that streams
// its replies as server-sent events (tests/peers/claude/messages.mjs).
//
// The program only sees the environment the launch builds, so the service's address, a dummy
// key, no retries and no other traffic reach it through its system-wide managed settings file.
// That file goes into an overlay on /etc that only this test's private mount namespace sees,
// and the namespace's network holds nothing but loopback: scripts/with-private-network runs it.
#include "claude.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/build_settings.hpp"
#include "engine/catalogue.hpp"
#include "jsonrpc.hpp"
#include "platform/proc/child.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proc = platform::proc;
using base::ErrorKind;
using testing::ends;
using testing::eventually;
using testing::read_file;
using testing::TestFolder;

[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const fs::path kPeers = QV_PEERS_DIR;
const fs::path kClaude = kPeers / "node_modules/@anthropic-ai/claude-code/bin/claude.exe";

void bring_loopback_up() {
  const base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(socket.get(), SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(socket.get(), SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
}

// The managed settings the program reads at /etc/claude-code, in an overlay over /etc.
void mount_managed_settings(const fs::path& layer, const std::string& port) {
  fs::create_directories(layer);
  ASSERT_EQ(::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  fs::create_directories(layer / "upper/claude-code");
  fs::create_directories(layer / "work");
  std::ofstream(layer / "upper/claude-code/managed-settings.json")
      << R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:)" << port
      << R"(","ANTHROPIC_API_KEY":"sk-test-not-a-key","CLAUDE_CODE_MAX_RETRIES":"0",)"
      << R"("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1","DISABLE_AUTOUPDATER":"1"}})";
  const std::string options =
      "lowerdir=/etc,upperdir=" + (layer / "upper").string() + ",workdir=" + (layer / "work").string();
  ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
}

// Not inlined: g++ 12 then mistakes the coroutine frame's allocation for a mismatched one.
[[gnu::noinline]] asio::awaitable<std::optional<base::Result<std::string>>> turn_until(
    const ProviderHost& host, const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
    const std::optional<std::string>& model, const DeltaFn& delta, const base::async::Notify& stop) {
  auto won = co_await base::async::race(run_claude_turn(host, entry, messages, model, delta), stop.notified());
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

struct Turn {
  std::optional<base::Result<std::string>> outcome;  // none when it was cancelled
  std::vector<std::string> deltas;
};

class ClaudePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QV_PRIVATE_NETWORK") == nullptr) return;
    folder_ = new TestFolder();
    bring_loopback_up();
    log_ = folder_->path() / "requests.log";
    auto server = proc::spawn_child({
        .program = "/usr/bin/env",
        .args = {"node", (kPeers / "claude/messages.mjs").string(), log_.string()},
        .env = {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"}},
        .in = proc::Stdio::pipe(),
        .out = proc::Stdio::pipe(),
        .err = proc::Stdio::borrow(2),
    });
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = new proc::Child(std::move(*server));
    server_input_ = new base::UniqueFd(server_->take_stdin());  // its end, also when this test dies
    const base::UniqueFd out = server_->take_stdout();
    std::string port;
    for (char c = 0; ::read(out.get(), &c, 1) == 1 && c != '\n';) port += c;
    ASSERT_FALSE(port.empty()) << "the messages stand-in did not start";
    mount_managed_settings(folder_->path() / "etc-layer", port);
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    ::umount2("/etc", MNT_DETACH);
    ::umount2((folder_->path() / "etc-layer").c_str(), MNT_DETACH);
    delete server_input_;
    delete server_;  // killed on release
    delete folder_;
  }

  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "runs through scripts/with-private-network (ctest: ClaudePeer.RealProgram)";
    ASSERT_TRUE(fs::exists(kClaude)) << kClaude << " is missing: run scripts/install-deps";
    ProviderHost& host = folder_->host;
    fs::create_directories(fs::path(host.home) / ".claude");
    if (!fs::exists(fs::path(host.home) / ".claude.json")) std::ofstream(fs::path(host.home) / ".claude.json") << "{}";
    host.environment = {{"HOME", host.home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    host.launch_mode = SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    std::vector<ProviderEntry> catalogue = built_in_providers();
    for (ProviderEntry& entry : catalogue) {
      if (entry.id == "claude") {
        entry.binary = kClaude.string();
        entry_ = entry;
      }
    }
    folder_->set_catalogue(std::move(catalogue));
  }

  // One turn; with `cancel_at_request` the turn is cancelled once the service has its request.
  Turn run(const std::string& model, const std::vector<ChatMessage>& messages, bool cancel_at_request = false) {
    const std::size_t requests_before = requests().size();
    const std::optional<std::string> wanted = model;  // the run holds a reference to it
    Turn turn;
    base::async::Notify stop;
    const DeltaFn delta = [&](std::string text) { turn.deltas.push_back(std::move(text)); };
    base::async::Runtime runtime({.task_threads = 2});
    auto task = runtime.spawn(turn_until(folder_->host, entry_, messages, wanted, delta, stop));
    if (cancel_at_request) {
      EXPECT_TRUE(eventually([&] { return requests().size() > requests_before; }));
      tree_ = processes_in_scratch();
      stop.notify_one();
    }
    auto ended = task.wait();
    if (ended) turn.outcome = std::move(*ended);
    return turn;
  }
  static std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::istringstream text(read_file(log_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The processes working in a turn's scratch folder: the program and what it started.
  static std::vector<proc::ProcessEntry> processes_in_scratch() {
    std::vector<proc::ProcessEntry> found;
    const proc::ProcessTable table = proc::ProcessTable::read();
    for (const proc::ProcessEntry& entry : table.entries()) {
      std::error_code error;
      const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/cwd", error);
      if (!error && cwd.parent_path() == fs::path(folder_->host.turn_scratch_root)) found.push_back(entry);
    }
    return found;
  }
  static bool scratch_root_empty() {
    const fs::path root = folder_->host.turn_scratch_root;
    return !fs::exists(root) || fs::is_empty(root);
  }

  static inline TestFolder* folder_ = nullptr;
  static inline proc::Child* server_ = nullptr;
  static inline base::UniqueFd* server_input_ = nullptr;
  static inline fs::path log_;
  ProviderEntry entry_;
  std::vector<proc::ProcessEntry> tree_;
};

TEST_F(ClaudePeer, StreamsTheServicesAnswerInOrder) {
  const std::vector<ChatMessage> talk = {{ChatRole::System, "Answer briefly."}, {ChatRole::User, "Say hello."}};
  const Turn turn = run("test-text", talk);
  ASSERT_TRUE(turn.outcome.has_value());
  EXPECT_EQ(*turn.outcome, base::Result<std::string>("end_turn"));
  EXPECT_EQ(turn.deltas, (std::vector<std::string>{"Hel", "lo ", "there"}));
  // What reached the service: the model as given, no tools, the conversation as one prompt.
  const auto request = base::parse_json_value(requests().back());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)["model"], "test-text");
  EXPECT_EQ((*request)["tools"], base::JsonValue::array());
  const std::string prompt = base::write_json_value(base::JsonValue(transcript_prompt(talk)));
  const std::string first = base::write_json_value((*request)["messages"][0]);
  EXPECT_NE(first.find(prompt.substr(1, prompt.size() - 2)), std::string::npos) << first;
  EXPECT_TRUE(scratch_root_empty());
}

TEST_F(ClaudePeer, AToolTheServiceStartsEndsTheTurn) {
  const Turn turn = run("test-tool", {{ChatRole::User, "List my files."}});
  ASSERT_TRUE(turn.outcome.has_value());
  EXPECT_EQ(*turn.outcome, base::Result<std::string>(base::fail(ErrorKind::ToolDenied, "Claude started a tool; Chat Mode runs none")));
  EXPECT_TRUE(scratch_root_empty());
}

TEST_F(ClaudePeer, ARefusedKeyAsksForSignIn) {
  const Turn turn = run("test-unauthorized", {{ChatRole::User, "hi"}});
  ASSERT_TRUE(turn.outcome.has_value());
  ASSERT_FALSE(turn.outcome->has_value());
  EXPECT_EQ(turn.outcome->error().kind, ErrorKind::AuthRequired) << turn.outcome->error().message;
  EXPECT_TRUE(scratch_root_empty());
}

TEST_F(ClaudePeer, CancelEndsTheProgramsWholeTree) {
  const Turn turn = run("test-hang", {{ChatRole::User, "hi"}}, true);
  EXPECT_FALSE(turn.outcome.has_value());
  EXPECT_FALSE(tree_.empty());
  for (const proc::ProcessEntry& process : tree_) EXPECT_TRUE(ends(process)) << process.pid;
  EXPECT_TRUE(processes_in_scratch().empty());
  EXPECT_TRUE(scratch_root_empty());
}

}  // namespace
}  // namespace quorvel::providers
