/*
 * Checks the navigation rules at two levels: tables of URLs run straight through the decision
 * functions, and a fixture sends URLs through the handlers of a headless window. Host names come
 * from the build settings, so the URLs carry marks that expand() fills in before use. The
 * fixture's handlers read the same flag that the test flips, which lets one window pass from
 * normal operation to update-required mode.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "app/test_support.hpp"
#include "platform/shell/headless.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;
using Kind = NavigationDecision::Kind;

// "{chat}", "{id}" and "{dl}" stand for the build's chat, identity and downloads hosts, "{CHAT}"
// for the chat host in capitals.
std::string expand(std::string text) {
  // The pairs in the loop hold views, so the capitals need a named string that outlives the loop.
  const std::string upper = base::to_upper_ascii(base::build::kChatHost);
  for (const auto& [mark, host] : {std::pair<std::string_view, std::string_view>{"{chat}", base::build::kChatHost},
                                   {"{CHAT}", upper},
                                   {"{id}", base::build::kIdentityHost},
                                   {"{dl}", base::build::kDownloadsHost}}) {
    // Each search starts again at the front, so the loop ends only if a host does not contain its
    // own mark.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), host);
  }
  return text;
}

struct NavigationCase {
  const char* url;
  bool required;
  Kind kind;
  // Left empty for Allow and Deny rows, where it is not compared.
  const char* outside = "";  // the URL handed to the system browser
};

// The expected outside URLs are in the parser's normalised form: "/a/../b" becomes "/b" and the
// host is lower-cased, while "%7e" stays escaped.
TEST(Navigation, DecisionTable) {
  const NavigationCase cases[] = {
      // Normal operation.
      {"https://{chat}/c/1?x=2#f", false, Kind::Allow},
      {"https://{CHAT}/", false, Kind::Allow},  // the parser lower-cases the host
      {"https://{id}/signin", false, Kind::Allow},
      {"quorvel-offline://localhost/retry/settings", false, Kind::Allow},
      {"quorvel-offline://localhost:99/retry", false, Kind::Allow},
      {"http://quorvel-offline.localhost/retry", false, Kind::Allow},
      {"http://quorvel-offline.localhost:80/retry", false, Kind::Allow},  // the default port is no port
      {"http://quorvel-offline.localhost:8080/retry", false, Kind::Deny},
      {"quorvel-offline://user@localhost/retry", false, Kind::Deny},
      {"quorvel-offline://LOCALHOST/retry", false, Kind::Deny},
      {"about:blank", false, Kind::Allow},
      {"about:srcdoc", false, Kind::Allow},
      {"about:config", false, Kind::Deny},
      {"about:blank/x", false, Kind::Deny},
      {"https://{chat}:8443/c/1", false, Kind::OpenOutside, "https://{chat}:8443/c/1"},
      {"https://{chat}:443/c/1", false, Kind::Allow},
      {"https://example.org/a/../b?q#f", false, Kind::OpenOutside, "https://example.org/b?q#f"},
      {"https://EXAMPLE.org/%7e", false, Kind::OpenOutside, "https://example.org/%7e"},
      {"https://user@{chat}/", false, Kind::Deny},
      {"https://user:pw@example.org/", false, Kind::Deny},
      {"https://:pw@example.org/", false, Kind::Deny},
      {"http://example.org/", false, Kind::Deny},
      {"https://127.0.0.1/", false, Kind::Deny},
      {"https://0x7f.1/", false, Kind::Deny},  // an IPv4 address in another form
      {"https://[::1]/", false, Kind::Deny},
      {"https://printer.local/", false, Kind::Deny},
      {"https://app.localhost/", false, Kind::Deny},
      {"https://localhost/", false, Kind::Deny},
      {"https://intranet/", false, Kind::Deny},
      {"ftp://example.org/", false, Kind::Deny},
      {"javascript:alert(1)", false, Kind::Deny},
      {"file:///etc/passwd", false, Kind::Deny},
      {"data:text/html,hi", false, Kind::Deny},
      // Update-required mode.
      {"quorvel-offline://localhost/update-required?s=4", true, Kind::Allow},
      {"quorvel-offline://localhost/update-required/retry", true, Kind::Allow},
      {"http://quorvel-offline.localhost/update-required#x", true, Kind::Allow},
      {"quorvel-offline://localhost/update-required/", true, Kind::Deny},
      {"quorvel-offline://localhost/retry", true, Kind::Deny},
      {"https://{chat}/", true, Kind::Deny},
      {"about:blank", true, Kind::Deny},
      {"https://{dl}/desktop/linux", true, Kind::OpenOutside, "https://{dl}/desktop/linux"},
      {"https://{dl}/other", true, Kind::Deny},
      {"https://example.org/", true, Kind::Deny},
  };
  for (const auto& c : cases) {
    const std::string text = expand(c.url);
    const auto url = base::Url::parse(text);
    // A row that does not parse stops the test, because the next step dereferences the result. A
    // wrong kind is only an EXPECT failure, so the remaining rows still run.
    ASSERT_TRUE(url) << text;
    const NavigationDecision decision = decide_navigation(*url, c.required);
    EXPECT_EQ(decision.kind, c.kind) << text << " required=" << c.required;
    if (c.kind == Kind::OpenOutside && decision.url) {
      EXPECT_EQ(decision.url->href(), expand(c.outside)) << text;
    }
  }
}

// The prefix is 20 bytes long, so 2028 letters reach exactly 2048 bytes and are accepted, and one
// more letter is refused.
TEST(Navigation, ExternalLinksAreLimitedInLength) {
  const std::string base = "https://example.org/";
  EXPECT_TRUE(external_link_target(base + std::string(2048 - base.size(), 'a')));
  EXPECT_FALSE(external_link_target(base + std::string(2049 - base.size(), 'a')));
  EXPECT_FALSE(external_link_target("https://example.org/\xff"));  // not UTF-8
  EXPECT_FALSE(external_link_target("/relative/link"));
  EXPECT_FALSE(external_link_target("https://foo.123/"));  // ends in a number but is no address
}

// Unlike decide_navigation, new_window_target has no special case for the chat host: a chat URL
// counts as any other public https link. The last row shows that credentials rule a link out even
// on the download site, since external_link_target runs first.
TEST(Navigation, NewWindowTargets) {
  struct Case {
    const char* url;
    bool required;
    const char* target;  // empty: none
  } const cases[] = {
      {"https://{chat}/c/1", false, "https://{chat}/c/1"},
      {"https://example.org/x", false, "https://example.org/x"},
      {"http://example.org/x", false, ""},
      {"https://example.org/x", true, ""},
      {"https://{dl}/desktop/mac", true, "https://{dl}/desktop/mac"},
      {"https://{dl}/desktop/mac", false, "https://{dl}/desktop/mac"},
      {"https://u@{dl}/desktop/mac", true, ""},
  };
  for (const auto& c : cases) {
    const auto target = new_window_target(expand(c.url), c.required);
    // A missing target compares as the empty string, which is how the table writes a refusal.
    EXPECT_EQ(target ? target->href() : "", expand(c.target)) << c.url << " " << c.required;
  }
}

// The handlers on a window of the headless shell: what loads, what the system browser gets.
class NavigationHandlers : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may assume a started
  // window.
  void SetUp() override { ASSERT_TRUE(window_.started()); }

  // Must stay declared before window_, whose handlers refer to it: members are destroyed in
  // reverse order, so the flag outlives the window.
  std::atomic<bool> required_ = false;
  testing::HeadlessWindow window_{{}, [this](shell::Shell& app) {
                                    shell::WebViewHandlers handlers;
                                    handlers.navigation = [this, &app](const std::string& url) {
                                      return guard_navigation(app, required_, url);
                                    };
                                    handlers.new_window = [this, &app](const std::string& url) {
                                      handle_new_window(app, required_, url);
                                    };
                                    return handlers;
                                  }};
  // Must stay declared after window_, because its initialiser calls into that member.
  shell::HeadlessShell* headless_ = &window_.shell();
};

// Seven of the eight requests here are refused a place in the window or ask for a new one; only
// three URLs may reach the system browser.
TEST_F(NavigationHandlers, LinksLoadLeaveOrStop) {
  EXPECT_TRUE(headless_->inject_navigation("main", expand("https://{chat}/c/1")));
  EXPECT_FALSE(headless_->inject_navigation("main", "https://example.org/page"));
  EXPECT_FALSE(headless_->inject_navigation("main", "http://example.org/page"));
  EXPECT_FALSE(headless_->inject_navigation("main", "not a url"));
  // A chat link that would load in the window goes to the browser when it asks for a new window.
  // The loopback address below is dropped altogether.
  headless_->inject_new_window("main", expand("https://{chat}/c/2"));
  headless_->inject_new_window("main", "https://127.0.0.1/");
  // The handlers load the flag at each call, so the running window follows the new rules at once
  // without being rebuilt.
  required_ = true;
  EXPECT_FALSE(headless_->inject_navigation("main", expand("https://{chat}/c/1")));
  headless_->inject_new_window("main", "https://example.org/in-update-mode");
  EXPECT_FALSE(headless_->inject_navigation("main", expand("https://{dl}/desktop/x")));
  // The whole list is compared in order, which also proves that the http link, the loopback
  // address and the example.org link in update mode sent nothing to the browser.
  EXPECT_EQ(headless_->opened_urls(), (std::vector<std::string>{"https://example.org/page", expand("https://{chat}/c/2"),
                                                                expand("https://{dl}/desktop/x")}));
  // One window only: a new-window request never makes one.
  EXPECT_EQ(headless_->webviews().size(), 1u);
  // The first request was the only navigation allowed, so the refusals after it must have left the
  // window's address alone.
  EXPECT_EQ(headless_->webview("main")->url, expand("https://{chat}/c/1"));
}

}  // namespace
}  // namespace quorvel::app
