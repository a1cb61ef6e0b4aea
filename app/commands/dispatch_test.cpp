/*
 * Tests the dispatcher from the page's side, through a headless shell with one window and one
 * child web view. The fixture's start() must run before the first call(); it wires the given
 * bodies into a dispatcher, and TearDown stops the loop thread and the run time again. With an
 * empty body table, a call that passes decoding and the guard ends in the not-in-this-build error,
 * so that reply marks how far a call came and other replies show which step stopped it. Further
 * tests plug in small bodies that echo what they received.
 */
#include "app/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/config.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json_value.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app::commands {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;
using Kind = shell::PageMessage::Kind;

// Its host is the one start() hands to PageCommands as the chat host, so the two have to change
// together.
constexpr std::string_view kChat = "https://chat.test";

TEST(Dispatch, MatchesTheCommandNamesByteForByte) {
  // This also shows that each listed name passes the length check in front of the search.
  for (std::size_t i = 0; i < kPageCommands.size(); ++i) EXPECT_EQ(match_page_command(kPageCommands[i]), i);
  using std::string_view_literals::operator""sv;
  // Each name misses in its own way. workspace_searc has 15 bytes, so the comparison refuses it
  // and not the length check; terminal_open_workspaces has 24, one over the bound. The last one
  // needs the sv suffix: its length then includes the zero byte, while a plain C string would end
  // there and match.
  for (std::string_view name : {"workspace_searc"sv, "Workspace_search"sv, "workspace_search "sv, ""sv, "x"sv,
                                "terminal_open_workspaces"sv, "workspace_search\0"sv}) {
    EXPECT_FALSE(match_page_command(name)) << name;
  }
}

// The dispatcher behind a headless shell whose loop runs on its own thread. The permission table
// lets every page command through from window "main" on a few origins, so the guard is what decides.
class PageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of tests that run side by side apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("qv-commands-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // The loop thread exists only if start() got that far. It must be told to exit before the
    // join, which would wait forever otherwise, and it must be joined, since destroying a joinable
    // std::thread ends the process.
    if (loop_.joinable()) {
      shell_->exit(0);
      loop_.join();
    }
    runtime_->shutdown();
    std::filesystem::remove_all(folder_);
  }

  // Builds everything in the order a call needs it: managed state, dispatcher, shell, running
  // loop, window, child view. A failed ASSERT in here leaves only this function, and the test body
  // that called it goes on.
  void start(CommandBodies bodies) {
    auto managed = std::make_shared<ManagedShellState>();
    auto state = std::make_shared<ShellState>();
    // The state shares the fixture's flag, so a test can switch update mode on and off between
    // calls without a restart.
    state->update_required = update_required_;
    managed->set(state);
    commands_ = std::make_shared<PageCommands>(std::move(bodies), std::vector<std::string>{"chat.test"}, runtime_,
                                               managed);

    shell::HeadlessShell::Options options;
    options.paths = shell::AppPaths{folder_, folder_, folder_ / "Downloads"};
    shell_ = std::make_unique<shell::HeadlessShell>(options);
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    // The handler holds its own reference to the dispatcher, as the builder is moved into the
    // shell.
    builder->invoke_handler([commands = commands_](shell::InvokeRequest request) {
      return dispatch_page_command(*commands, std::move(request));
    });
    shell::AppContext context;
    context.package.identifier = "test.quorvel";
    std::vector<std::string> all(kPageCommands.begin(), kPageCommands.end());
    all.insert(all.end(), {"workspace_searc", "Workspace_search"});  // names the dispatcher must not know
    for (const char* origin : {"https://chat.test", "http://chat.test", "https://chat.test:8443", "https://127.0.0.1",
                               "https://CHAT.TEST"}) {
      context.acl.capabilities.push_back(shell::Capability{origin, {"main"}, origin, all});
    }
    ASSERT_TRUE(shell_->build(std::move(*builder).take(), std::move(context)));
    // run() occupies its thread until exit() is called, so it gets one of its own. The window is
    // created only after the loop is known to be running.
    loop_ = std::thread([this] { (void)shell_->run([](shell::RunEvent) {}); });
    ASSERT_TRUE(shell_->wait_until_running());
    shell::WindowOptions window;
    window.label = "main";
    window.url = std::string(kChat) + "/c/1";
    ASSERT_TRUE(shell_->create_window(window));
    shell::ChildWebViewOptions child;
    child.label = "browser";
    // The child view shows the same host as main, so when its calls are refused as foreign, the
    // address cannot be the reason.
    child.url = std::string(kChat) + "/";
    child.size = {100, 100};
    ASSERT_TRUE(shell_->add_child_webview("main", child));
    shell_->sync();
  }

  // Loads another address in the web view, which changes the page URL that its next calls carry to
  // the guard.
  void show(const std::string& label, const std::string& url) {
    ASSERT_TRUE(shell_->navigate(label, url));
    shell_->sync();
  }

  shell::PageCallOutcome call(const std::string& label, const std::string& command, const std::string& args) {
    auto future = shell_->invoke(label, command, args);
    // The limit turns a call that is never answered into a failed comparison and not a hanging
    // test; no test expects the text "no answer".
    if (future.wait_for(20s) != std::future_status::ready) return {Kind::RejectText, "no answer"};
    return future.get();
  }

  std::filesystem::path folder_;
  std::shared_ptr<std::atomic<bool>> update_required_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::async::Runtime> runtime_ = std::make_shared<base::async::Runtime>();
  std::shared_ptr<PageCommands> commands_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
};

// Every command with arguments that decode, and its required keys in decoding order.
struct CommandCase {
  const char* name;
  const char* args;
  // Holds only the keys whose absence is an error. For add_custom_server that is title and
  // baseUrl: its key argument may be missing, so the loops over required keys pass it by.
  std::vector<std::string> required;
};
// Some values sit at the edge of their type: 4294967295 is the largest 32-bit id and 65535 the
// largest 16-bit column count. Optional arguments appear as null, with a value, or left out, as
// model is for save_default_model. The order of the cases does not matter, but their number must
// equal that of kPageCommands.
const std::vector<CommandCase> kCases = {
    {"start_dragging", R"({"zoom":true})", {"zoom"}},
    {"window_frame", "{}", {}},
    {"list_local_providers", "{}", {}},
    {"probe_provider", R"({"providerId":"codex"})", {"providerId"}},
    {"start_provider_login", R"({"providerId":"codex"})", {"providerId"}},
    {"save_byok_key", R"({"providerId":"openai","key":"sk-12345678"})", {"providerId", "key"}},
    {"delete_byok_key", R"({"providerId":"openai"})", {"providerId"}},
    {"save_default_model", R"({"providerId":"openai"})", {"providerId"}},
    {"add_custom_server", R"({"title":"Mine","baseUrl":"https://llm.test/v1","key":null})", {"title", "baseUrl"}},
    {"add_account_profile", R"({"providerId":"claude","name":"Work"})", {"providerId", "name"}},
    {"remove_added_provider", R"({"providerId":"custom:1"})", {"providerId"}},
    {"proxy_setting", "{}", {}},
    {"save_proxy_setting", R"({"url":"http://proxy.test:3128"})", {}},
    {"show_notification", R"({"title":"T","body":""})", {"title", "body"}},
    {"start_device_pairing", "{}", {}},
    {"device_status", "{}", {}},
    {"workspace_open", "{}", {}},
    {"workspace_close", R"({"id":0})", {"id"}},
    {"workspace_list", R"({"id":1,"path":""})", {"id", "path"}},
    {"workspace_read", R"({"id":1,"path":"a.txt"})", {"id", "path"}},
    {"workspace_search", R"({"id":1,"query":"q","mode":{"files":null}})", {"id", "query", "mode"}},
    {"workspace_diff", R"({"id":1,"path":null})", {"id"}},
    {"workspace_reveal", R"({"id":1,"path":"a"})", {"id", "path"}},
    {"workspace_agent_grant", R"({"id":1,"mode":"ask","events":"__CHANNEL__:4"})", {"id", "mode", "events"}},
    {"workspace_agent_revoke", R"({"id":4294967295})", {"id"}},
    {"terminal_open", R"({"rows":24,"cols":80,"output":"__CHANNEL__:1"})", {"rows", "cols", "output"}},
    {"terminal_open_workspace", R"({"workspace":1,"rows":24,"cols":80,"output":"__CHANNEL__:1"})",
     {"workspace", "rows", "cols", "output"}},
    {"terminal_run", R"({"of":1,"command":"ls","rows":24,"cols":65535,"output":"__CHANNEL__:1"})",
     {"of", "command", "rows", "cols", "output"}},
    {"terminal_write", R"({"id":1,"data":"ls\r"})", {"id", "data"}},
    {"terminal_resize", R"({"id":1,"rows":1,"cols":1})", {"id", "rows", "cols"}},
    {"terminal_close", R"({"id":1})", {"id"}},
    {"browser_open", R"({"url":"https://a.test/","bounds":[0,0,10,10,2],"events":"__CHANNEL__:2"})",
     {"url", "bounds", "events"}},
    {"browser_control", R"({"control":{"action":"reload"}})", {"control"}},
    {"local_browser_start", R"({"events":"__CHANNEL__:3"})", {"events"}},
    {"local_browser_control", R"({"control":"stop"})", {"control"}},
};

// The exact reply for a missing key. It holds the command twice and the key twice, because the
// shell's prefix and the reason after the colon each name both.
std::string missing_text(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " +
         key;
}

// Parses the arguments, drops one key and writes them back. args must be valid JSON, as the parse
// result is used unchecked.
std::string without(const char* args, const std::string& key) {
  auto value = base::parse_json_value(args);
  value->erase(key);
  return base::write_json_value(*value);
}

// Sets key to the replacement whether or not it was there before; args must be valid JSON here
// too.
std::string with(const char* args, const std::string& key, const base::JsonValue& replacement) {
  auto value = base::parse_json_value(args);
  (*value)[key] = replacement;
  return base::write_json_value(*value);
}

// Replies are compared as whole texts, so the order of the members and the absence of spaces count
// as well.
constexpr const char* kNotInBuild = R"({"kind":"unavailable","message":"this feature is not available in this build"})";
constexpr const char* kUpdate = R"({"kind":"unavailable","message":"app update required"})";
constexpr const char* kForeign = R"({"kind":"invalid_request","message":"this page may not use the desktop app"})";

TEST_F(PageCommandsTest, EveryCommandDecodesInOrderThenGuardsThenRuns) {
  // All bodies are empty, so no command does any work and kNotInBuild means that decoding and the
  // guard were both passed.
  start({});
  ASSERT_EQ(kCases.size(), kPageCommands.size());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(match_page_command(c.name));
    const auto answered = call("main", c.name, c.args);
    EXPECT_EQ(answered.kind, Kind::RejectJson);
    EXPECT_EQ(answered.payload, kNotInBuild);
    // Each required key, left out while the others are there, is the one named; and with only
    // the first k present, key k + 1 is: the keys are read in this order and the first failure
    // ends the call.
    for (std::size_t k = 0; k < c.required.size(); ++k) {
      const std::string& key = c.required[k];
      EXPECT_EQ(call("main", c.name, without(c.args, key)).payload, missing_text(key, c.name));
      // Removes key k and every required key after it. For terminal_resize with k = 1, the line
      // above sends id and cols, and this one sends id alone; both must name rows. Optional keys
      // stay in, which shows that they do not disturb the order.
      std::string first_k = c.args;
      for (std::size_t later = k; later < c.required.size(); ++later) first_k = without(first_k.c_str(), c.required[later]);
      EXPECT_EQ(call("main", c.name, first_k).payload, missing_text(key, c.name)) << first_k;
    }
    if (!c.required.empty()) {
      const std::string& first = c.required.front();
      EXPECT_EQ(call("main", c.name, "{}").payload, missing_text(first, c.name));
      // None of the first arguments accepts a bare object. The reason differs from type to type,
      // so only the prefix that names key and command is compared.
      const auto wrong = call("main", c.name, with(c.args, first, base::JsonValue::object()));
      EXPECT_EQ(wrong.kind, Kind::RejectText);
      EXPECT_TRUE(wrong.payload.starts_with("invalid args `" + first + "` for command `" + std::string(c.name) + "`: "))
          << wrong.payload;
      // Decoding comes before the guard: the foreign page and update mode still get the text.
      update_required_->store(true);
      EXPECT_EQ(call("main", c.name, "{}").payload, missing_text(first, c.name));
      update_required_->store(false);
      EXPECT_EQ(call("browser", c.name, "{}").payload, missing_text(first, c.name));
    }
    // From here the arguments decode, so the guard decides. The child view is refused as foreign,
    // but in update mode it gets the update text like main does: that check comes first.
    EXPECT_EQ(call("browser", c.name, c.args).payload, kForeign);
    update_required_->store(true);
    EXPECT_EQ(call("main", c.name, c.args).payload, kUpdate);
    EXPECT_EQ(call("browser", c.name, c.args).payload, kUpdate);
    // The flag is shared by the whole loop and has to be off again before the next case expects
    // kNotInBuild.
    update_required_->store(false);
  }
  // The permission table lets both names through, so this text comes from the shell after the
  // dispatcher returned false.
  EXPECT_EQ(call("main", "workspace_searc", "{}").payload, "Command workspace_searc not found");
  EXPECT_EQ(call("main", "Workspace_search", "{}").payload, "Command Workspace_search not found");
}

TEST_F(PageCommandsTest, TheGuardRefusesPagesOffTheChatHost) {
  start({});
  // Each page differs from the chat address in one part: the scheme, the port, the host.
  for (const char* page : {"http://chat.test/", "https://chat.test:8443/", "https://127.0.0.1/"}) {
    show("main", page);
    for (const char* command : {"window_frame", "device_status", "terminal_close"}) {
      // One argument text serves all three commands: terminal_close reads id, and the other two
      // have no parameters and ignore it.
      EXPECT_EQ(call("main", command, R"({"id":1})").payload, kForeign) << page << " " << command;
    }
  }
  // Host names are compared without regard to case, so this page is admitted and the call gets as
  // far as the empty body.
  show("main", "https://CHAT.TEST/c/2");
  EXPECT_EQ(call("main", "window_frame", "{}").payload, kNotInBuild);
}

TEST_F(PageCommandsTest, ChannelsAndMalformedChannelValues) {
  CommandBodies bodies;
  // Sends two messages before it answers, so the test can check both the messages and the reply of
  // one call.
  bodies.local_browser_start = [](CommandCall&, shell::Channel& events) -> boost::asio::awaitable<base::Result<std::string>> {
    events.send(R"({"state":"off"})");
    events.send(R"({"state":"starting"})");
    co_return std::string(R"({"state":"starting","acting":null,"log":[]})");
  };
  start(std::move(bodies));
  const auto started = call("main", "local_browser_start", R"({"events":"__CHANNEL__:9"})");
  EXPECT_EQ(started.kind, Kind::Resolve);
  EXPECT_EQ(started.payload, R"({"state":"starting","acting":null,"log":[]})");
  // The number after the prefix in the argument is the channel's id: the messages arrive under 9,
  // in the order they were sent.
  EXPECT_EQ(shell_->channel_messages("main", 9), (std::vector<std::string>{R"({"state":"off"})", R"({"state":"starting"})"}));
  const std::string reason = R"(expected a string of the form "__CHANNEL__:<id>")";
  // In turn: no digits, something other than digits, the prefix in the wrong case, 2^32 as the
  // first id past 32 bits, and a number in place of a string. All of them get the same reason.
  for (const char* bad : {R"("__CHANNEL__:")", R"("__CHANNEL__:x")", R"("__channel__:1")", R"("__CHANNEL__:4294967296")", "7"}) {
    EXPECT_EQ(call("main", "local_browser_start", std::string(R"({"events":)") + bad + "}").payload,
              "invalid args `events` for command `local_browser_start`: " + reason)
        << bad;
  }
}

TEST_F(PageCommandsTest, BodiesAnswerWithTheirValueOrErrorReply) {
  CommandBodies bodies;
  bodies.terminal_close = [](CommandCall&, std::uint32_t& id) -> boost::asio::awaitable<base::Result<std::string>> {
    // An id below 10 is cast to an error kind, so the test can choose the error through the
    // argument.
    if (id < 10) co_return std::unexpected(base::EngineError{static_cast<base::ErrorKind>(id), "failed " + std::to_string(id)});
    co_return std::string("null");
  };
  bodies.start_dragging = [](CommandCall& call, bool& zoom) -> boost::asio::awaitable<base::Result<std::string>> {
    // The body sees the caller and the decoded value.
    co_return std::string(zoom ? "true" : "false") + "," + call.caller.webview_label + "," + call.window_label;
  };
  start(std::move(bodies));
  // Ids 3 and 9 stand for tool_denied and invalid_request, so these lines depend on the numeric
  // order of ErrorKind. Id 10 is the first that resolves.
  EXPECT_EQ(call("main", "terminal_close", R"({"id":3})").payload, R"({"kind":"tool_denied","message":"failed 3"})");
  EXPECT_EQ(call("main", "terminal_close", R"({"id":9})").payload, R"({"kind":"invalid_request","message":"failed 9"})");
  const auto ok = call("main", "terminal_close", R"({"id":10})");
  EXPECT_EQ(ok.kind, Kind::Resolve);
  EXPECT_EQ(ok.payload, "null");
  // This answer is not valid JSON, which shows that a body's text reaches the page unchanged.
  EXPECT_EQ(call("main", "start_dragging", R"({"zoom":false})").payload, "false,main,main");
}

// The values a body saw, as the JSON text it answers with.
std::string seen(std::initializer_list<std::string> values) {
  std::string out;
  // A comma is added only once out holds text, so the first value in each case below is not empty.
  // The result is written as a JSON string: T and B come out as "T,B" with the quotes.
  for (const auto& value : values) out += (out.empty() ? "" : ",") + value;
  return base::write_json_value(base::JsonValue(out));
}

// Neighbours of the same type (rows and cols, title and body, ...) each reach their own parameter.
TEST_F(PageCommandsTest, EachKeyReachesItsOwnParameter) {
  using Answer = boost::asio::awaitable<base::Result<std::string>>;
  using std::to_string;
  CommandBodies bodies;
  bodies.show_notification = [](CommandCall&, std::string& title, std::string& body) -> Answer {
    co_return seen({title, body});
  };
  bodies.add_custom_server = [](CommandCall&, std::string& title, std::string& url, OptionalSecretText& key) -> Answer {
    // The cases below send a key, so "none" in the answer would mean that it was lost on the way.
    co_return seen({title, url, key.value ? std::string(key.value->text()) : "none"});
  };
  bodies.add_account_profile = [](CommandCall&, std::string& provider, std::string& name) -> Answer {
    co_return seen({provider, name});
  };
  bodies.save_default_model = [](CommandCall&, std::string& provider, std::optional<std::string>& model) -> Answer {
    co_return seen({provider, model.value_or("none")});
  };
  bodies.terminal_open = [](CommandCall&, std::uint16_t& rows, std::uint16_t& cols, shell::Channel&) -> Answer {
    co_return seen({to_string(rows), to_string(cols)});
  };
  bodies.terminal_open_workspace = [](CommandCall&, std::uint32_t& workspace, std::uint16_t& rows,
                                      std::uint16_t& cols, shell::Channel&) -> Answer {
    co_return seen({to_string(workspace), to_string(rows), to_string(cols)});
  };
  bodies.terminal_run = [](CommandCall&, std::uint32_t& of, std::string& command, std::uint16_t& rows,
                           std::uint16_t& cols, shell::Channel&) -> Answer {
    co_return seen({to_string(of), command, to_string(rows), to_string(cols)});
  };
  bodies.terminal_resize = [](CommandCall&, std::uint32_t& id, std::uint16_t& rows, std::uint16_t& cols) -> Answer {
    co_return seen({to_string(id), to_string(rows), to_string(cols)});
  };
  bodies.workspace_list = [](CommandCall&, std::uint32_t& id, std::string& path) -> Answer {
    co_return seen({to_string(id), path});
  };
  start(std::move(bodies));
  struct Case {
    const char* command;
    const char* args;  // keys in another order than the parameters'
    const char* answer;
  };
  // For terminal_run the page sends cols 80 before rows 24, and the answer must still be
  // 7,ls,24,80. If two keys of the same type were swapped in the dispatcher's table, both would
  // still decode; only the values give it away.
  const Case cases[] = {
      {"show_notification", R"({"body":"B","title":"T"})", R"("T,B")"},
      {"add_custom_server", R"({"key":"sk-12345678","baseUrl":"https://u.test","title":"T"})",
       R"("T,https://u.test,sk-12345678")"},
      {"add_account_profile", R"({"name":"Work","providerId":"claude"})", R"("claude,Work")"},
      {"save_default_model", R"({"model":"m","providerId":"openai"})", R"("openai,m")"},
      {"terminal_open", R"({"cols":80,"rows":24,"output":"__CHANNEL__:1"})", R"("24,80")"},
      {"terminal_open_workspace", R"({"cols":80,"rows":24,"workspace":3,"output":"__CHANNEL__:1"})", R"("3,24,80")"},
      {"terminal_run", R"({"cols":80,"rows":24,"command":"ls","of":7,"output":"__CHANNEL__:1"})", R"("7,ls,24,80")"},
      {"terminal_resize", R"({"cols":3,"rows":2,"id":1})", R"("1,2,3")"},
      {"workspace_list", R"({"path":"a/b","id":5})", R"("5,a/b")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("main", c.command, c.args).payload, c.answer) << c.command;
  }
}

TEST_F(PageCommandsTest, ASlowCallDoesNotHoldUpAFastOne) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  CommandBodies bodies;
  // The coroutine reads release through the lambda's capture. That works across suspensions
  // because the lambda lives in the dispatcher's bodies, which the running task holds. The sleep
  // gives the thread back between two looks at the flag.
  bodies.terminal_write = [release](CommandCall&, std::uint32_t&, std::string&)
      -> boost::asio::awaitable<base::Result<std::string>> {
    while (!release->load()) co_await base::async::sleep_for(1ms);
    co_return std::string("\"slow\"");
  };
  bodies.window_frame = [](CommandCall&) -> boost::asio::awaitable<base::Result<std::string>> {
    co_return std::string("\"overlay\"");
  };
  start(std::move(bodies));
  // Started with invoke and not with call(), which would wait for an answer that cannot come
  // before the release.
  auto slow = shell_->invoke("main", "terminal_write", R"({"id":1,"data":"x"})");
  auto slow_too = shell_->invoke("main", "terminal_write", R"({"id":2,"data":"y"})");
  // Both slow calls are still waiting while the fast one is answered.
  EXPECT_EQ(call("main", "window_frame", "{}").payload, "\"overlay\"");
  // A wait of zero only asks for the status, so this line does not delay the test.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  // The checks above are EXPECTs, so this line is reached even if one fails, and the slow bodies
  // do not keep looping into TearDown.
  release->store(true);
  ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(slow_too.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(slow.get().payload, "\"slow\"");
  EXPECT_EQ(slow_too.get().payload, "\"slow\"");
}

}  // namespace
}  // namespace quorvel::app::commands
