/*
 * Tests the embedded browser at two levels: the scaling function directly, and the two page
 * commands as JSON sent through the harness's shell. The fixture's helpers build the argument
 * text, invoke the command from "main" and return the page's answer, while `view` reads back the
 * record of the web view. The first fixture test walks one view through its life from open to
 * close, so each step relies on the state left by the one before. The second covers refused input
 * and then injects events to run the view's handlers.
 */
#include "app/browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/local_browser_testing.hpp"

namespace quorvel::app {
namespace {

namespace shell = platform::shell;
using ::testing::ElementsAre;
using testing::Kind;

TEST(EmbeddedBrowserBounds, ScaledToPhysicalPixels) {
  // At scale 2 the width 300.4 becomes 600.8 and rounds to 601, and the height 200.5 becomes
  // exactly 401.
  EXPECT_EQ(scale_browser_bounds({10, 20, 300.4, 200.5, 2}), (PhysicalBounds{{20, 40}, {601, 401}}));
  // The upper edge is included: 2048 times 8 is 16384. Negative zero comes out as 0, a zero width
  // is accepted, and 0.2 times 8 is 1.6, which rounds to 2.
  EXPECT_EQ(scale_browser_bounds({2048, -0.0, 0, 0.2, 8}), (PhysicalBounds{{16'384, 0}, {0, 2}}));
  // Each row breaks one rule. The first four have a bad scale; then 2048.1 times 8 rounds to
  // 16385, a negative x, an infinite width, and 16384.5, which rounds away from zero to 16385.
  const commands::Bounds refused[] = {
      {0, 0, 1, 1, 0},       {0, 0, 1, 1, -1},        {0, 0, 1, 1, 8.5},     {0, 0, 1, 1, NAN},
      {2048.1, 0, 1, 1, 8},  {-1, 0, 1, 1, 1},        {0, 0, INFINITY, 1, 1}, {0, 0, 1, 16'384.5, 1},
  };
  for (const commands::Bounds& bounds : refused) {
    EXPECT_EQ(scale_browser_bounds(bounds),
              std::unexpected(base::engine_error_new(base::ErrorKind::InvalidRequest,
                                                     "the browser's rectangle is out of range")))
        << bounds.x << " " << bounds.width << " " << bounds.height << " " << bounds.scale;
  }
}

class EmbeddedBrowserTest : public testing::LocalBrowserHarness {
 protected:
  // Two channel ids, so that events of a replaced view can be told from those of its successor.
  static constexpr std::uint32_t kFirstEvents = 21;
  static constexpr std::uint32_t kSecondEvents = 22;

  cdp::ChromeLaunchSettings launch_settings(const std::filesystem::path&) override { return {}; }

  // `url` is pasted into the JSON unescaped, so it must not need escaping. `bounds` is raw JSON,
  // which lets a test send the wrong shape. The default rectangle at scale 2 gives position 20, 40
  // and size 600 by 400.
  shell::PageCallOutcome open(const std::string& url, std::uint32_t channel = kFirstEvents,
                              const std::string& bounds = "[10,20,300,200,2]") {
    return answer(shell_->invoke("main", "browser_open",
                                  R"({"url":")" + url + R"(","bounds":)" + bounds + R"(,"events":"__CHANNEL__:)" +
                                      std::to_string(channel) + "\"}"));
  }
  shell::PageCallOutcome control(const std::string& control_json) {
    return answer(shell_->invoke("main", "browser_control", R"({"control":)" + control_json + "}"));
  }
  // Syncs the shell before reading, so callers need no sync of their own. Empty when no view has
  // the label.
  std::optional<shell::WebViewRecord> view() {
    shell_->sync();
    return shell_->webview("browser");
  }
  // The exact text of a JSON rejection, with `kind` before `message`; the comparisons are on whole
  // strings, so the order counts.
  static std::string rejected(std::string_view kind, std::string_view message) {
    return R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + "\"}";
  }
};

TEST_F(EmbeddedBrowserTest, OpenedMovedNavigatedAndClosed) {
  // Any http or https page opens here, a private one too.
  EXPECT_EQ(open("http://192.168.1.1:8080/admin").payload, "null");
  auto shown = view();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->is_child);
  EXPECT_EQ(shown->window_label, "main");
  EXPECT_EQ(shown->url, "http://192.168.1.1:8080/admin");
  EXPECT_EQ(shown->position, (shell::Position{20, 40}));
  EXPECT_EQ(shown->size, (shell::Size{600, 400}));
  EXPECT_THAT(shell_->channel_messages("main", kFirstEvents),
              ElementsAre(R"({"kind":"loading","url":"http://192.168.1.1:8080/admin"})",
                          R"({"kind":"loaded","url":"http://192.168.1.1:8080/admin"})"));

  // At scale 1.5 the x of 1 becomes 1.5 and rounds to 2, y becomes 3, the width 4.5 rounds to 5
  // and the height becomes 6. The object form of the bounds is used here, the array form in
  // `open`.
  EXPECT_EQ(control(R"({"action":"bounds","bounds":{"x":1,"y":2,"width":3,"height":4,"scale":1.5}})").payload, "null");
  EXPECT_EQ(view()->position, (shell::Position{2, 3}));
  EXPECT_EQ(view()->size, (shell::Size{5, 6}));
  // The view gets the parsed URL, not the text sent: the outer spaces are gone and scheme and host
  // are in lower case.
  EXPECT_EQ(control(R"({"action":"navigate","url":" HTTPS://Example.com/b "})").payload, "null");
  EXPECT_EQ(view()->url, "https://example.com/b");
  const auto file = control(R"({"action":"navigate","url":"file:///etc/passwd"})");
  EXPECT_EQ(file.kind, Kind::RejectJson);
  EXPECT_EQ(file.payload, rejected("invalid_request", "only http and https pages open"));
  // The refused navigation left the page where it was.
  EXPECT_EQ(view()->url, "https://example.com/b");
  EXPECT_EQ(control(R"({"action":"back"})").payload, "null");
  EXPECT_EQ(control(R"({"action":"forward"})").payload, "null");
  // Back and forward reach the view as scripts, in the order they were asked for.
  EXPECT_THAT(view()->scripts, ElementsAre("history.back()", "history.forward()"));
  EXPECT_EQ(control(R"({"action":"reload"})").payload, "null");
  EXPECT_EQ(control(R"({"action":"hide"})").payload, "null");
  EXPECT_FALSE(view()->visible);
  EXPECT_EQ(control(R"({"action":"show"})").payload, "null");
  EXPECT_TRUE(view()->visible);
  EXPECT_EQ(control(R"({"action":"external"})").payload, "null");
  // The address handed to the system is that of the page navigated to, not the one first opened.
  EXPECT_THAT(shell_->opened_urls(), ElementsAre("https://example.com/b"));
  EXPECT_EQ(control(R"({"action":"close"})").payload, "null");
  EXPECT_FALSE(view());

  // Without a browser only hide and close pass.
  EXPECT_EQ(control(R"({"action":"hide"})").payload, "null");
  EXPECT_EQ(control(R"({"action":"close"})").payload, "null");
  EXPECT_EQ(control(R"({"action":"reload"})").payload, rejected("invalid_request", "the browser is not open"));
  // The missing view is reported before the URL is judged.
  EXPECT_EQ(control(R"({"action":"navigate","url":"file:///x"})").payload,
            rejected("invalid_request", "the browser is not open"));
}

TEST_F(EmbeddedBrowserTest, RefusedInputAndTheViewsOwnRules) {
  // These two arguments are well formed, so they reach the command's body, which refuses them with
  // a JSON rejection.
  EXPECT_EQ(open("file:///etc/passwd").payload, rejected("invalid_request", "only http and https pages open"));
  EXPECT_EQ(open("https://example.com/", kFirstEvents, "[0,0,1,1,9]").payload,
            rejected("invalid_request", "the browser's rectangle is out of range"));
  // From here the arguments themselves cannot be read: four numbers instead of five, an extra key,
  // and a `url` on an action that takes none. Such calls end in a text rejection before a body
  // runs.
  EXPECT_EQ(open("https://example.com/", kFirstEvents, "[0,0,1,1]").kind, Kind::RejectText);
  EXPECT_EQ(open("https://example.com/", kFirstEvents, R"({"x":0,"y":0,"width":1,"height":1,"scale":1,"z":1})").kind,
            Kind::RejectText);
  EXPECT_EQ(control(R"({"action":"close","url":"https://example.com/"})").kind, Kind::RejectText);
  EXPECT_FALSE(view());

  ASSERT_EQ(open("https://example.com/").payload, "null");
  // The answer comes from the view's navigation handler. It judges the scheme alone, so a loopback
  // address is let through.
  EXPECT_FALSE(shell_->inject_navigation("browser", "file:///etc/passwd"));
  EXPECT_TRUE(shell_->inject_navigation("browser", "http://127.0.0.1/"));
  // A new window loads in the view itself, a non-http one nowhere.
  shell_->inject_new_window("browser", "https://example.com/popup");
  EXPECT_EQ(view()->url, "https://example.com/popup");
  shell_->inject_new_window("browser", "javascript:alert(1)");
  EXPECT_EQ(view()->url, "https://example.com/popup");
  EXPECT_FALSE(shell_->inject_download("browser", "https://example.com/f.zip", "f.zip"));
  EXPECT_EQ(shell_->inject_media_request("browser", shell::MediaKind::Video), false);
  EXPECT_EQ(shell_->inject_media_request("browser", shell::MediaKind::AudioVideo), false);

  // A second open replaces the first; its channel hears no more.
  ASSERT_EQ(open("https://example.com/second", kSecondEvents).payload, "null");
  // Counted after the second open, so whatever the first view sent up to its closing is already
  // included and only later messages would change the number.
  const auto first_events = shell_->channel_messages("main", kFirstEvents).size();
  ASSERT_TRUE(shell_->inject_navigation("browser", "https://example.com/third"));
  shell_->sync();
  EXPECT_EQ(shell_->channel_messages("main", kFirstEvents).size(), first_events);
  // Only the URL is matched, so the last message may be of either kind.
  EXPECT_THAT(shell_->channel_messages("main", kSecondEvents).back(),
              ::testing::HasSubstr(R"("url":"https://example.com/third")"));
}

}  // namespace
}  // namespace quorvel::app
