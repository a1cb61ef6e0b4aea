// The page commands' argument types and how each is read from the page's argument object.
// A failed read gives the reason text that the shell's invalid-args rejection carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "platform/shell/shell.hpp"
#include "workspace/agent.hpp"
#include "workspace/agent/call.hpp"

namespace quorvel::app::commands {

// The rectangle the page lays out for the embedded browser: CSS pixels and the device pixel ratio.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("x", &Bounds::x), base::field("y", &Bounds::y),
                             base::field("width", &Bounds::width), base::field("height", &Bounds::height),
                             base::field("scale", &Bounds::scale));
  }
};

// What `browser_control` asks of the embedded browser.
struct BrowserControl {
  enum class Action : std::uint8_t { Navigate, Back, Forward, Reload, Bounds, Show, Hide, External, Close };
  Action action = Action::Back;
  std::string url;      // Navigate only
  Bounds bounds;        // Bounds only
  friend bool operator==(const BrowserControl&, const BrowserControl&) = default;
};

enum class LocalBrowserControl : std::uint8_t { Stop = 0, TakeOver = 1, HandBack = 2 };

// A text the body must not leave behind in memory (API keys, a proxy address with a password).
struct SecretText {
  base::SecretString value;
};
struct OptionalSecretText {
  std::optional<base::SecretString> value;
};

// Overwrites the whole buffer of `text` with zeros and empties it.
void wipe_text(std::string& text);
// The same for every text in `tree`, member names included.
void wipe_texts(base::JsonNode& tree);

// What reading an argument may need besides its value: the call, for its channels.
struct ArgContext {
  const platform::shell::InvokeRequest* request = nullptr;
};

// Reads one argument that the page sent; a failure carries its reason. Texts read into secrets
// are wiped in the tree they came from.
template <class T>
struct ArgReader;

// Arguments the page may leave out (or send as null).
template <class T>
inline constexpr bool kOptionalArg = false;

#define QV_ARG_READER(T)                                                                                  \
  template <>                                                                                             \
  struct ArgReader<T> {                                                                                   \
    static std::expected<T, std::string> read(base::JsonNode& value, const ArgContext& context); \
  }
QV_ARG_READER(std::string);
QV_ARG_READER(std::optional<std::string>);
QV_ARG_READER(bool);
QV_ARG_READER(std::uint16_t);
QV_ARG_READER(std::uint32_t);
QV_ARG_READER(SecretText);
QV_ARG_READER(OptionalSecretText);
QV_ARG_READER(workspace::SearchMode);
QV_ARG_READER(workspace::GrantMode);
QV_ARG_READER(Bounds);
QV_ARG_READER(BrowserControl);
QV_ARG_READER(LocalBrowserControl);
QV_ARG_READER(platform::shell::Channel);
#undef QV_ARG_READER
template <>
inline constexpr bool kOptionalArg<std::optional<std::string>> = true;
template <>
inline constexpr bool kOptionalArg<OptionalSecretText> = true;

}  // namespace quorvel::app::commands
