/*
 * Turns the JSON values of a page command's arguments into typed values, one ArgReader
 * specialization per type. Plain types and Bounds go through the JSON kit's codecs, enumerations
 * through a shared name lookup, and secrets are moved out of the tree and wiped where they stood.
 * BrowserControl is read by hand because the fields it allows depend on its action. A failure
 * returns a reason text and no value. wipe_texts clears whatever is still in the tree once the
 * arguments are no longer needed.
 */
#include "app/commands/args.hpp"

#include <array>
#include <utility>

#include "base/crypto.hpp"

namespace quorvel::app::commands {
namespace {

using base::JsonNode;
using Failure = std::unexpected<std::string>;

// The place is added only when it says something: an empty one or the root "$" would just point at
// the argument itself.
std::string reason_of(const base::JsonError& error) {
  if (error.where.empty() || error.where == "$") return error.message;
  return error.message + " at " + error.where;
}

// A value read with the JSON kit's own codec; its error text is the reason.
template <class T>
std::expected<T, std::string> read_with_codec(JsonNode& node) {
  T out{};
  if (auto status = base::JsonCodec<T>::read(node, out); !status) return Failure(reason_of(status.error()));
  return out;
}

// For "files" and "text" this gives: expected one of "files", "text".
std::string expected_one_of(std::span<const std::string_view> names) {
  std::string text = "expected one of";
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? " \"" : ", \"";
    text += names[i];
    text += '"';
  }
  return text;
}

// A unit enumeration: its text, or the single-key object form {"text": null}. `object_form`
// false accepts the text only.
std::expected<std::size_t, std::string> read_unit_variant(const JsonNode& node, std::span<const std::string_view> names,
                                                          bool object_form) {
  // Points into the node, at either the text itself or the key of the object form, so both forms
  // share the lookup below. It stays null for anything else.
  const std::string* text = node.get<std::string>();
  if (const auto* members = node.get<JsonNode::Object>(); object_form && members != nullptr) {
    // An object with two members, or whose value is not null, leaves `text` null and ends in the
    // "found" failure at the bottom, not as an unknown variant.
    if (members->size() == 1 && members->front().value.is_null()) text = &members->front().key;
  }
  if (text != nullptr) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The match is exact, case included. The result is the position in `names`, which callers
      // turn into an enumerator, so the order of their lists matters.
      if (names[i] == *text) return i;
    }
    return Failure("unknown variant \"" + *text + "\", " + expected_one_of(names));
  }
  return Failure(expected_one_of(names) + ", found " + std::string(base::json_kind_name(node)));
}

base::SecretString take_secret(std::string& text) {
  // The secret has to be built before the wipe, since the view it reads from points into the same
  // buffer.
  base::SecretString secret(std::string_view{text});
  wipe_text(text);
  return secret;
}

}  // namespace

void wipe_text(std::string& text) {
  // The whole buffer, spare capacity included: the text may have been longer before.
  if (text.capacity() > 0) base::crypto::secure_zero(text.data(), text.capacity());
  // Clearing comes last and only resets the length; on its own it would leave the old characters
  // in the buffer.
  text.clear();
}

// Goes down through arrays and objects as deep as the tree is nested; numbers, flags and nulls
// stay as they are. Member names end up empty, so nothing can be found by name afterwards: call
// this only when the arguments have been read.
void wipe_texts(JsonNode& tree) {
  if (auto* text = tree.get<std::string>()) {
    wipe_text(*text);
  } else if (auto* items = tree.get<JsonNode::Array>()) {
    for (auto& item : *items) wipe_texts(item);
  } else if (auto* members = tree.get<JsonNode::Object>()) {
    for (auto& member : *members) {
      wipe_text(member.key);
      wipe_texts(member.value);
    }
  }
}

std::expected<std::string, std::string> ArgReader<std::string>::read(JsonNode& value, const ArgContext&) {
  return read_with_codec<std::string>(value);
}

std::expected<std::optional<std::string>, std::string> ArgReader<std::optional<std::string>>::read(
    JsonNode& value, const ArgContext&) {
  // Null is tested first because the text codec refuses it. An empty text is not the same as null:
  // it gives a present, empty value.
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_with_codec<std::string>(value);
  if (!text) return Failure(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<bool, std::string> ArgReader<bool>::read(JsonNode& value, const ArgContext&) {
  return read_with_codec<bool>(value);
}

std::expected<std::uint16_t, std::string> ArgReader<std::uint16_t>::read(JsonNode& value,
                                                                        const ArgContext&) {
  return read_with_codec<std::uint16_t>(value);
}

std::expected<std::uint32_t, std::string> ArgReader<std::uint32_t>::read(JsonNode& value,
                                                                        const ArgContext&) {
  return read_with_codec<std::uint32_t>(value);
}

std::expected<SecretText, std::string> ArgReader<SecretText>::read(JsonNode& value, const ArgContext&) {
  // A pointer to the node's own string, so that take_secret wipes the text where it lies. Reading
  // through read_with_codec would leave that text in the tree.
  auto* text = value.get<std::string>();
  if (text == nullptr) return Failure("expected a text, found " + std::string(base::json_kind_name(value)));
  return SecretText{take_secret(*text)};
}

std::expected<OptionalSecretText, std::string> ArgReader<OptionalSecretText>::read(JsonNode& value,
                                                                                  const ArgContext& context) {
  // Null has to be caught here, since the SecretText reader treats it as a failure.
  if (value.is_null()) return OptionalSecretText{};
  auto secret = ArgReader<SecretText>::read(value, context);
  if (!secret) return Failure(std::move(secret).error());
  return OptionalSecretText{std::move(secret->value)};
}

std::expected<workspace::SearchMode, std::string> ArgReader<workspace::SearchMode>::read(JsonNode& value,
                                                                                      const ArgContext&) {
  static constexpr std::array<std::string_view, 2> kNames = {"files", "text"};
  auto index = read_unit_variant(value, kNames, true);
  if (!index) return Failure(std::move(index).error());
  // The lookup returns 0 or 1 here, so whatever is not the first name is the second.
  return *index == 0 ? workspace::SearchMode::Files : workspace::SearchMode::Text;
}

std::expected<workspace::GrantMode, std::string> ArgReader<workspace::GrantMode>::read(JsonNode& value,
                                                                                    const ArgContext&) {
  static constexpr std::array<std::string_view, 2> kNames = {"read_only", "ask"};
  auto index = read_unit_variant(value, kNames, true);
  if (!index) return Failure(std::move(index).error());
  return *index == 0 ? workspace::GrantMode::ReadOnly : workspace::GrantMode::Ask;
}

std::expected<Bounds, std::string> ArgReader<Bounds>::read(JsonNode& value, const ArgContext&) {
  return read_with_codec<Bounds>(value);
}

// Works in two passes over the members, because the action decides which other field is allowed
// and may come after it in the object. The first pass finds the action, the second reads its field
// and refuses the rest.
std::expected<BrowserControl, std::string> ArgReader<BrowserControl>::read(JsonNode& value,
                                                                          const ArgContext&) {
  using Action = BrowserControl::Action;
  auto* members = value.get<JsonNode::Object>();
  if (members == nullptr) return Failure("expected an object, found " + std::string(base::json_kind_name(value)));
  // In the order of the Action enumerators, as the position found is cast straight to Action:
  // "bounds" is at 4, and so is Action::Bounds. A new action must go in the same place in both.
  static constexpr std::array<std::string_view, 9> kActions = {"navigate", "back", "forward", "reload", "bounds",
                                                               "show",     "hide", "external", "close"};
  JsonNode* action_node = nullptr;
  for (auto& member : *members) {
    if (member.key != "action") continue;
    // The loop runs on after the first match so that a second `action` is refused instead of one
    // silently winning.
    if (action_node != nullptr) return Failure("duplicate field `action`");
    action_node = &member.value;
  }
  if (action_node == nullptr) return Failure("missing field `action`");
  if (action_node->get<std::string>() == nullptr) {
    return Failure(expected_one_of(kActions) + ", found " + std::string(base::json_kind_name(*action_node)));
  }
  auto index = read_unit_variant(*action_node, kActions, false);
  if (!index) return Failure(std::move(index).error());
  BrowserControl control;
  control.action = static_cast<Action>(*index);
  // The action's own field, if it has one; any other key is refused.
  const std::string_view field = control.action == Action::Navigate ? "url"
                                 : control.action == Action::Bounds ? "bounds"
                                                                    : "";
  bool seen = false;
  for (auto& member : *members) {
    if (member.key == "action") continue;
    // The test for an empty `field` is needed on its own: a member named "" would otherwise equal
    // it and be read as bounds for an action that takes no field.
    if (field.empty() || member.key != field) return Failure("unknown field `" + member.key + "`");
    if (seen) return Failure("duplicate field `" + member.key + "`");
    seen = true;
    if (control.action == Action::Navigate) {
      auto url = read_with_codec<std::string>(member.value);
      // The codec sees only the member's value and cannot know its name, so the place is added
      // here.
      if (!url) return Failure(std::move(url).error() + " at .url");
      control.url = std::move(*url);
    } else {
      auto bounds = read_with_codec<Bounds>(member.value);
      if (!bounds) return Failure(std::move(bounds).error() + " at .bounds");
      control.bounds = *bounds;
    }
  }
  // Only Navigate and Bounds have a field, and for them it is required; the other actions are
  // complete without one.
  if (!field.empty() && !seen) return Failure("missing field `" + std::string(field) + "`");
  return control;
}

std::expected<LocalBrowserControl, std::string> ArgReader<LocalBrowserControl>::read(JsonNode& value,
                                                                                    const ArgContext&) {
  // Listed in the order of the enumerator values 0, 1 and 2, which the cast below relies on:
  // "hand_back" is at 2, the value of HandBack.
  static constexpr std::array<std::string_view, 3> kNames = {"stop", "take_over", "hand_back"};
  auto index = read_unit_variant(value, kNames, false);
  if (!index) return Failure(std::move(index).error());
  return static_cast<LocalBrowserControl>(*index);
}

std::expected<platform::shell::Channel, std::string> ArgReader<platform::shell::Channel>::read(
    JsonNode& value, const ArgContext& context) {
  const auto* text = value.get<std::string>();
  // A value that is not a text and a text of the wrong form both end up without an id and get the
  // same reason.
  const auto id = text != nullptr ? platform::shell::parse_channel_arg(*text) : std::nullopt;
  if (!id) return Failure(std::string(platform::shell::kChannelFormReason));
  // The one reader here that uses the context: `context.request` must be set, since it is
  // dereferenced without a test.
  return context.request->channel(*id);
}

}  // namespace quorvel::app::commands
