#include "engine/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/http/test_server.hpp"
#include "engine/catalogue.hpp"
#include "platform/proc/proc.hpp"
#include "test_support.hpp"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::ErrorKind;
using base::JsonValue;
using base::http::testing::TestServer;
using testing::TestFolder;

// For literals that must parse: value() is taken unchecked, so a typo in a case cannot pass for a
// null document.
JsonValue json(std::string_view text) { return base::parse_json_value(text).value(); }

// Leaves the balance at its default, because the Claude and Codex readings never set one.
ProviderAccount account(std::optional<std::string> email, std::optional<std::string> organization,
                        std::optional<std::string> plan, std::vector<ProviderLimit> limits = {}) {
  ProviderAccount made;
  made.email = std::move(email);
  made.organization = std::move(organization);
  made.plan = std::move(plan);
  made.limits = std::move(limits);
  return made;
}

TEST(ProbeReading, AccountTexts) {
  const std::string long_mail = std::string(118, 'a') + "\xC3\xA9" + "xyz";  // "é" across byte 120
  // The literals are split because b, c and d are hex digits and would otherwise be read as part
  // of the escape before them. C2 85 is the two-byte form of U+0085, which goes as one control
  // character. Texts of nothing but controls or blanks give no value at all.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  ann@example.test \n", "ann@example.test"},
      {"a\x01"
       "b\x7F"
       "c\xC2\x85"
       "d",
       "abcd"},
      {"\x02\x03", std::nullopt},
      {" \t ", std::nullopt},
      // Trimmed before the controls go, so a blank behind a control stays.
      {"\x01 Pro", " Pro"},
      {long_mail, std::string(118, 'a') + "\xC3\xA9"},
      {std::string(200, 'b'), std::string(120, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_account_text(c.in), c.out) << c.in;
}

TEST(ProbeReading, UsageWindows) {
  // The expected values are percent, window minutes and reset time. 150 and -3 clamp to 100 and 0.
  // The two long rows sit on either side of the limits: 4294967296 and 9223372036854775808 are one
  // too large and leave their fields empty, while one less of each is kept.
  const struct {
    std::string_view in;
    std::optional<ProviderLimit> out;
  } cases[] = {
      {R"({"usedPercent":42,"windowDurationMins":300,"resetsAt":1767225600})",
       ProviderLimit{42, 300, 1767225600}},
      {R"({"usedPercent":150})", ProviderLimit{100, std::nullopt, std::nullopt}},
      {R"({"usedPercent":-3,"resetsAt":-5})", ProviderLimit{0, std::nullopt, -5}},
      {R"({"usedPercent":12.5})", std::nullopt},
      {R"({"usedPercent":"12"})", std::nullopt},
      {R"({"windowDurationMins":5})", std::nullopt},
      {R"({"usedPercent":1,"windowDurationMins":4294967296,"resetsAt":9223372036854775808})",
       ProviderLimit{1, std::nullopt, std::nullopt}},
      {R"({"usedPercent":1,"windowDurationMins":4294967295,"resetsAt":9223372036854775807})",
       ProviderLimit{1, 4294967295U, 9223372036854775807}},
      {R"({"usedPercent":1,"windowDurationMins":-1,"resetsAt":1.5})",
       ProviderLimit{1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_codex_rate_window(json(c.in)), c.out) << c.in;
}

TEST(ProbeReading, ClaudeStatus) {
  const ProviderAccount mail = account("ann@example.test", {}, {});
  // In the first rows success contradicts the JSON, which proves that the JSON decides. The two
  // plain-text rows have nothing but success to go by. A planTier of blanks around a control
  // character cleans to nothing, so the plan falls back to "max"; a usable "pro" is not replaced.
  const struct {
    std::string_view output;
    bool success;
    SignInState state;
  } cases[] = {
      {R"({"loggedIn":true})", false, {true, std::nullopt}},
      {R"({"loggedIn":false,"email":"ann@example.test"})", true, {false, std::nullopt}},
      {R"({"loggedIn":"true","email":"ann@example.test"})", true, {false, std::nullopt}},
      {" \n{\"loggedIn\":true,\"email\":\" ann@example.test\"}\n", false, {true, mail}},
      {"Logged in as ann", true, {true, std::nullopt}},
      {"Not logged in", false, {false, std::nullopt}},
      {R"({"loggedIn":true,"orgName":"Acme","planTier":" \u0001 ","subscriptionType":"max"})",
       true,
       {true, account({}, "Acme", "max")}},
      {R"({"loggedIn":true,"planTier":"pro","subscriptionType":"max","email":5})",
       true,
       {true, account({}, {}, "pro")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_claude_sign_in({.success = c.success, .output = std::string(c.output)}), c.state)
        << c.output;
  }
}

TEST(ProbeReading, CodexAccount) {
  // Feeds three rules at once: 150 is clamped to 100, the secondary window is dropped for its
  // 12.5, and "team" becomes the plan when the account names none.
  const auto limits = json(
      R"({"rateLimits":{"planType":"team","primary":{"usedPercent":150,"windowDurationMins":300},
          "secondary":{"usedPercent":12.5}}})");
  EXPECT_EQ(
      read_codex_account(json(R"({"account":{"email":"a@b.test","workspaceName":"Acme","type":"chatgpt"}})"),
                         limits),
      (SignInState{true, account("a@b.test", "Acme", "team", {ProviderLimit{100, 300, std::nullopt}})}));
  // An account object is a signed-in person even with nothing in it; no limits without an answer.
  EXPECT_EQ(read_codex_account(json(R"({"account":{"planType":"plus"}})"), std::nullopt),
            (SignInState{true, account({}, {}, "plus")}));
  // A JSON null as the limits is an answer with nothing in it, unlike nullopt, and must not add a
  // plan or a window.
  EXPECT_EQ(read_codex_account(json(R"({"account":{}})"), json("null")),
            (SignInState{true, ProviderAccount{}}));
  // The limits passed here do hold a plan and a window, yet neither may appear: without an account
  // object there is no account to attach them to.
  EXPECT_EQ(read_codex_account(json(R"({"account":null,"requiresOpenaiAuth":false})"), limits),
            (SignInState{true, std::nullopt}));
  EXPECT_EQ(read_codex_account(json(R"({"account":null,"requiresOpenaiAuth":true})"), limits), SignInState{});
  EXPECT_EQ(read_codex_account(json(R"({"account":null})"), limits), SignInState{});
  // A document that is not an object is read as signed out, not as an error.
  EXPECT_EQ(read_codex_account(json("null"), std::nullopt), SignInState{});
}

// Probes of agent programs played by the fake agent, which records every run.
class ProbePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's bin folder comes first, so a fake is found before an installed program of the
    // same name. The system folders follow it.
    folder_.host.search_path = (folder_.path() / "bin").string() + ":/usr/bin:/bin";
    folder_.host.environment = {{"LANG", "C.UTF-8"}, {"HOME", folder_.host.home}};
    ProviderEntry codex = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {".codex"});
    codex.home_variable = "CODEX_HOME";
    codex.models = {"gpt-5"};
    ProviderEntry claude = new_cli_entry("claude", "Claude Code", driver::Claude{}, "claude", {".claude"});
    ProviderEntry agy = new_cli_entry("agy", "Antigravity", driver::Antigravity{}, "agy", {});
    // The one entry given a minimum here, for the outdated case.
    agy.minimum_version = kAntigravityMinimumVersion;
    ProviderEntry acp = new_cli_entry("acp:mine", "Mine", driver::Acp{{"--acp"}}, "mine", {});
    // Replaces the catalogue with these four entries, so ids outside them are unknown to the
    // probe.
    folder_.set_catalogue({codex, claude, agy, acp});
  }

  // The probe's view as JSON, or its error; `script` plays every program the probe starts.
  std::string probe(const std::string& id, const std::string& program, const std::string& script) {
    // Each probe starts with no record, so runs() and expect_nothing_left() speak of the latest
    // probe alone.
    fs::remove(record_);
    // The fake is kept while the program name stays the same and just gets a new script; another
    // name needs a new one.
    if (!fake_ || fake_->program() != (folder_.path() / "bin" / program).string()) {
      fake_.emplace(folder_.path() / "bin", program, QV_FAKE_AGENT_PATH);
    }
    fake_->script("record " + record_.string() + "\n" + script);
    // The result has two layers: the outer one says whether the coroutine ran to its end, the
    // inner one is the probe's own result. The first check below looks at the outer layer alone,
    // so that a probe error can be returned as text and compared.
    auto view = runtime_.block_on(probe_provider_future(folder_.engine, id));
    EXPECT_TRUE(view.has_value());
    // Holds for failing probes as well: no run's scratch folder may remain once the probe has
    // returned.
    EXPECT_TRUE(folder_.scratch_root_empty());
    std::string out;
    if (*view) {
      write_provider_view_json(**view, out);
    } else {
      out = std::string(base::error_kind_name((*view).error().kind)) + ": " + (*view).error().message;
    }
    return out;
  }
  // Each run's arguments, joined by blanks.
  [[nodiscard]] std::vector<std::string> runs() const {
    std::vector<std::string> found;
    std::istringstream lines(testing::read_file(record_));
    for (std::string line; std::getline(lines, line);) {
      // A "pid" line opens a run and the "arg" lines after it belong to that run. The args auth,
      // status and --json after one pid become the single string "auth status --json". An arg
      // before the first pid is ignored, since there is no run to add it to.
      if (line.starts_with("pid ")) found.emplace_back();
      if (line.starts_with("arg ") && !found.empty()) {
        if (!found.back().empty()) found.back() += ' ';
        found.back() += line.substr(4);
      }
    }
    return found;
  }
  // Every process the runs noted has ended.
  void expect_nothing_left() const {
    for (const char* key : {"pid", "orphan"}) {
      for (const std::string& pid : testing::record_values(testing::read_file(record_), key)) {
        // A pid that can no longer be read is gone, which is what the test wants. One still listed
        // has to be in an ended state.
        if (auto seen = platform::proc::read_process(std::stoi(pid))) {
          EXPECT_TRUE(testing::ends(*seen)) << pid;
        }
      }
    }
  }

  // Order matters: record_ is built from folder_, so folder_ must come first. Members are
  // destroyed in reverse, so the runtime stops before the folder goes.
  TestFolder folder_;
  std::optional<testing::FakeAgent> fake_;
  fs::path record_ = folder_.path() / "record";
  base::async::Runtime runtime_{{.task_threads = 2}};
};

using Runs = std::vector<std::string>;

// Completes one of the heads below, which are JSON objects left open after "kind". The default
// model and the origin are the same for the programs in this fixture, so they are fixed here. The
// field order must match what write_provider_view_json writes.
std::string view(std::string_view head, std::string_view health, std::string_view models, bool profiles,
                 std::string_view account) {
  return std::string(head) + R"(,"health":)" + std::string(health) + R"(,"models":)" + std::string(models) +
         R"(,"default_model":null,"origin":"built_in","profiles":)" + (profiles ? "true" : "false") +
         R"(,"account":)" + std::string(account) + "}";
}
constexpr std::string_view kAgy = R"({"id":"agy","title":"Antigravity","kind":"subscription")";
constexpr std::string_view kMine = R"({"id":"acp:mine","title":"Mine","kind":"acp")";
constexpr std::string_view kClaude = R"({"id":"claude","title":"Claude Code","kind":"subscription")";
constexpr std::string_view kCodex = R"({"id":"codex","title":"Codex","kind":"subscription")";

TEST_F(ProbePrograms, AgentsAreJudgedByTheirVersionAlone) {
  EXPECT_EQ(probe("acp:mine", "mine", "out mine 2.3.4 (build 7)\n"),
            view(kMine, R"({"state":"ready","version":"2.3.4"})", "[]", false, "null"));
  // One run and no more: this driver has no sign-in question, so the version settles the health.
  EXPECT_EQ(runs(), Runs{"--version"});
  // 1.5.0 is below the minimum of 1.5.1, and the view carries both so the person can see what is
  // needed.
  EXPECT_EQ(probe("agy", "agy", "out agy 1.5.0\n"),
            view(kAgy, R"({"state":"outdated","version":"1.5.0","minimum":"1.5.1"})", "[]", false, "null"));
  EXPECT_EQ(runs(), Runs{"--version"});
  // The exit status of the version run does not count; a missing version tests no minimum.
  EXPECT_EQ(probe("agy", "agy", "out agy 2025 1.5.1\nexit 1\n"),
            view(kAgy, R"({"state":"ready","version":"1.5.1"})", "[]", false, "null"));
  // The two-part 2.10 is not taken for a version. With nothing to compare, the minimum is not
  // applied and the view is ready with a null version.
  EXPECT_EQ(probe("agy", "agy", "out agy nightly 2.10\n"),
            view(kAgy, R"({"state":"ready","version":null})", "[]", false, "null"));
}

TEST_F(ProbePrograms, AMissingProgramStartsNothing) {
  // value() takes off the runtime's layer; the error underneath is the probe's. An unknown id is
  // an error, whereas the known but missing program below gives a view.
  EXPECT_EQ(runtime_.block_on(probe_provider_future(folder_.engine, "nobody")).value().error(),
            base::engine_error_new(ErrorKind::InvalidRequest, "unknown provider"));
  auto probed = runtime_.block_on(probe_provider_future(folder_.engine, "codex")).value();
  ASSERT_TRUE(probed.has_value());
  std::string out;
  write_provider_view_json(*probed, out);
  // The models come from the catalogue entry, so they are listed even though nothing was run.
  EXPECT_EQ(out, view(kCodex, R"({"state":"not_installed"})", R"(["gpt-5"])", true, "null"));
  EXPECT_TRUE(folder_.scratch_root_empty());
}

TEST_F(ProbePrograms, ClaudeAsksItsStatus) {
  // A "when" line limits what follows it to runs with that argument, so one script can play both
  // the version run and the status run.
  const std::string version = "when --version\nout 2.1.3 (Claude Code)\n";
  // The status run exits with 1 but its JSON says signed in, and the view must follow the JSON.
  EXPECT_EQ(
      probe("claude", "claude",
            version + "when status\nout {\"loggedIn\":true,\"email\":\"ann@example.test\","
                      "\"orgName\":\"Acme\",\"subscriptionType\":\"max\"}\nexit 1\n"),
      view(kClaude, R"({"state":"ready","version":"2.1.3"})", "[]", false,
           R"({"email":"ann@example.test","organization":"Acme","plan":"max","limits":[],"balance":null})"));
  EXPECT_EQ(runs(), (Runs{"--version", "auth status --json"}));
  // A needs_sign_in health has no version field, although the version run found one.
  EXPECT_EQ(probe("claude", "claude", version + "when status\nout {\"loggedIn\":false}\n"),
            view(kClaude, R"({"state":"needs_sign_in"})", "[]", false, "null"));
  // Text that is not JSON leaves the decision to the exit status, here a failing one.
  EXPECT_EQ(probe("claude", "claude", version + "when status\nout Not logged in\nexit 1\n"),
            view(kClaude, R"({"state":"needs_sign_in"})", "[]", false, "null"));
}

// The app server's answers up to the rate limits, which `limits` answers.
std::string app_server(std::string_view account, std::string_view limits) {
  // The recv and reply steps follow the order of codex_account_exchange, so a change to that order
  // needs the same change here. The closing orphan and hang keep the fake and a further process
  // alive after the last answer, which leaves it to the probe to end them.
  return "when app-server\nrecv initialize\nreply {\"userAgent\":\"fake\"}\nrecv initialized\nrecv "
         "account/read\n"
         "reply " +
         std::string(account) + "\nrecv account/rateLimits/read\n" + std::string(limits) + "\norphan\nhang\n";
}

TEST_F(ProbePrograms, CodexReportsItsAccount) {
  const std::string head =
      "when --version\nout codex-cli 0.46.0\nwhen mcp\nout [{\"name\":\"docs\",\"enabled\":true}]\n";
  // The used percent of -3 arrives in the view as 0. Each window lacks one optional field, which
  // must come out as null while the window stays.
  EXPECT_EQ(probe("codex", "codex",
                  head + app_server(R"({"account":{"type":"chatgpt","email":"a@b.test","planType":"pro"}})",
                                    R"(reply {"rateLimits":{"primary":{"usedPercent":-3,"resetsAt":17},)"
                                    R"("secondary":{"usedPercent":30,"windowDurationMins":10080}}})")),
            view(kCodex, R"({"state":"ready","version":"0.46.0"})", R"(["gpt-5"])", true,
                 R"({"email":"a@b.test","organization":null,"plan":"pro","limits":[)"
                 R"({"used_percent":0,"window_minutes":null,"resets_at":17},)"
                 R"({"used_percent":30,"window_minutes":10080,"resets_at":null}],"balance":null})"));
  const Runs expected_runs = {
      "--config features.connectors=false --config features.plugins=false --config "
      "features.apps=false --config features.hooks=false --config features.codex_hooks=false "
      "mcp list --json"};
  Runs seen = runs();
  // Version, listing and app server. There is no fourth "login status" run, because the app server
  // gave an answer.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0], "--version");
  EXPECT_EQ(seen[1], expected_runs[0]);
  // The server named docs in the listing is switched off for this run. A prefix is compared, as
  // further arguments follow.
  EXPECT_TRUE(seen[2].starts_with("app-server --config mcp_servers={\"docs\"={enabled=false}}")) << seen[2];
  expect_nothing_left();

  // An error answer to the limits is dropped; an account without its object asks requiresOpenaiAuth.
  EXPECT_EQ(
      probe("codex", "codex",
            head + app_server(R"({"account":null,"requiresOpenaiAuth":false})",
                              R"(out {"id":{id},"jsonrpc":"2.0","error":{"code":-32601,"message":"no"}})")),
      view(kCodex, R"({"state":"ready","version":"0.46.0"})", R"(["gpt-5"])", true, "null"));
  // Still three runs: an error answer to the limits alone must not send the probe to the login
  // status.
  EXPECT_EQ(runs().size(), 3U);
  // Being signed out is an answer too, so it is reported without the fallback. The empty limits
  // object adds nothing.
  EXPECT_EQ(
      probe("codex", "codex", head + app_server(R"({"account":null,"requiresOpenaiAuth":true})", "reply {}")),
      view(kCodex, R"({"state":"needs_sign_in"})", R"(["gpt-5"])", true, "null"));
  expect_nothing_left();
}

TEST_F(ProbePrograms, CodexFallsBackToItsLoginStatus) {
  const std::string version = "when --version\nout codex-cli 0.46.0\n";
  // A failing listing: the app server never starts, the status run decides.
  EXPECT_EQ(probe("codex", "codex", version + "when mcp\nexit 1\nwhen login\nexit 0\n"),
            view(kCodex, R"({"state":"ready","version":"0.46.0"})", R"(["gpt-5"])", true, "null"));
  Runs seen = runs();
  // Version, listing, login status: the failed listing keeps the app server from starting.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[2], "login status");
  // An app server that ends without answering, and an error answer to account/read.
  EXPECT_EQ(
      probe("codex", "codex", version + "when mcp\nout []\nwhen app-server\nexit 0\nwhen login\nexit 1\n"),
      view(kCodex, R"({"state":"needs_sign_in"})", R"(["gpt-5"])", true, "null"));
  seen = runs();
  ASSERT_EQ(seen.size(), 4U);
  // With an empty listing there is no server to switch off, so the feature settings come directly
  // after the command.
  EXPECT_TRUE(seen[2].starts_with("app-server --config features.")) << seen[2];
  EXPECT_EQ(seen[3], "login status");
  // The fake hangs after refusing account/read, so the probe has to act on the error answer and
  // end the process itself before it asks for the login status, whose exit 0 then makes the
  // provider ready.
  EXPECT_EQ(
      probe("codex", "codex",
            version + "when mcp\nout []\nwhen app-server\nrecv initialize\nreply {}\nrecv initialized\n"
                      "recv account/read\nout {\"id\":{id},\"error\":{\"code\":-32000,\"message\":\"no\"}}\n"
                      "hang\nwhen login\nexit 0\n"),
      view(kCodex, R"({"state":"ready","version":"0.46.0"})", R"(["gpt-5"])", true, "null"));
  expect_nothing_left();
}

TEST_F(ProbePrograms, AHangingVersionRunEndsAtItsLimit) {
  // The steady clock is not moved by changes to the system time. This test takes at least the full
  // ten seconds of kVersionRunLimit.
  const auto started = std::chrono::steady_clock::now();
  // The output written before the hang does not count as a version answer: the run has to end, and
  // passing the limit fails the whole probe.
  EXPECT_EQ(probe("acp:mine", "mine", "orphan session\nout mine\nhang\n"),
            "Unavailable: the provider did not answer in time");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kVersionRunLimit);
  // Leaves five seconds for ending the processes and cleaning up on a slow machine.
  EXPECT_LT(took, kVersionRunLimit + 5s);
  EXPECT_EQ(runs(), Runs{"--version"});
  expect_nothing_left();
}

// Endpoints: no program, the models and then the balance.
class ProbeEndpoints : public ::testing::Test {
 protected:
  // For endpoint troubles that appear as a health inside the view: a probe that returns an error
  // fails the check and yields an empty string.
  std::string probe(const std::string& id) {
    auto view = runtime_.block_on(probe_provider_future(folder_.engine, id)).value();
    EXPECT_TRUE(view.has_value());
    std::string out;
    if (view) write_provider_view_json(*view, out);
    return out;
  }
  TestFolder folder_;
  base::async::Runtime runtime_{{.task_threads = 2}};
};

TEST_F(ProbeEndpoints, ModelsThenBalance) {
  // Collects the request targets in order. Declared before the server because its handler writes
  // here by reference, so the list has to outlive it.
  std::vector<std::string> answers;
  TestServer::Options options;
  options.names = {"api.moonshot.ai"};
  TestServer server(
      [&](const TestServer::Request& request) {
        answers.push_back(request.target);
        if (request.target == "/v1/models")
          return TestServer::reply(200, R"({"data":[{"id":"kimi-k2"},{"id":"k1"}]})");
        return TestServer::reply(200, R"({"data":{"available_balance":12.5}})");
      },
      options);
  build_provider_catalogue(folder_.host, {});
  // Sends the provider's own host name to the test server, so the built-in entry is used with its
  // address unchanged.
  folder_.host.network =
      std::make_shared<base::http::NetworkOverrides>(server.overrides_for("api.moonshot.ai"));
  const std::string head = R"({"id":"byok:moonshot","title":"Moonshot","kind":"api_key","health":)";
  EXPECT_EQ(probe("byok:moonshot"), head + R"({"state":"needs_key"},"models":[],"default_model":null,)"
                                           R"("origin":"built_in","profiles":true,"account":null})");
  // Without a saved key the probe answers needs_key and must not send a request at all.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(folder_.engine.keys->save("byok:moonshot", base::SecretString("sk-moon")));
  // The balance of 12.5 is reported as 1250 cents. The account has no person in it, so the other
  // fields stay null or empty.
  EXPECT_EQ(
      probe("byok:moonshot"),
      head + R"({"state":"ready","version":null},"models":["kimi-k2","k1"],"default_model":null,)"
             R"("origin":"built_in","profiles":true,"account":{"email":null,"organization":null,"plan":null,)"
             R"("limits":[],"balance":{"cents":1250,"currency":"USD"}}})");
  // Exactly two requests, the models before the balance.
  EXPECT_EQ(answers, (std::vector<std::string>{"/v1/models", "/v1/users/me/balance"}));
}

TEST_F(ProbeEndpoints, AFailingModelListAsksNoBalance) {
  std::vector<std::string> answers;
  TestServer::Options options;
  options.names = {"api.moonshot.ai"};
  TestServer server(
      [&](const TestServer::Request& request) {
        answers.push_back(request.target);
        // Answers 500 to whatever is asked, so a wrongly sent balance request would still be
        // recorded and break the last check on answers.
        return TestServer::reply(500, "down");
      },
      options);
  build_provider_catalogue(folder_.host, {});
  folder_.host.network =
      std::make_shared<base::http::NetworkOverrides>(server.overrides_for("api.moonshot.ai"));
  ASSERT_TRUE(folder_.engine.keys->save("byok:moonshot", base::SecretString("sk-moon")));
  // Compares just the health and the models. The server's 500 becomes a health of the view, not an
  // error of the probe.
  EXPECT_NE(probe("byok:moonshot").find(R"("health":{"state":"unreachable"},"models":[],)"),
            std::string::npos);
  EXPECT_EQ(answers, std::vector<std::string>{"/v1/models"});

  // An added server nobody listens at.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1";
  Preferences preferences;
  preferences.servers = {Server{"custom:1", "Mine", base}};
  // Builds the catalogue again, now with the added server in it.
  build_provider_catalogue(folder_.host, preferences);
  // A refused connection gives the same unreachable health as the 500 above, and it does so
  // without a key having been saved for this server.
  EXPECT_EQ(probe("custom:1"),
            R"({"id":"custom:1","title":"Mine","kind":"local_model","health":)"
            R"({"state":"unreachable"},"models":[],"default_model":null,"origin":"server",)"
            R"("profiles":false,"account":null})");
}

}  // namespace
}  // namespace quorvel::providers
