/*
 * Turns one text message into a request or a cancel, and turns outgoing frames into JSON text.
 * Reading goes from the parsed tree to the type, which is taken out, and the remaining members
 * then go to the record reader of the frame that the type names. Objects and arrays share that
 * last step; they differ only in how the type is found. A failure at any step ends the reading and
 * is returned as an error.
 */
#include "relay/frames.hpp"

namespace quorvel::relay {
namespace {

// Errors raised here carry the path "$"; those of the parser and the record reader are passed on
// unchanged.
base::JsonError frame_error(std::string message) { return base::JsonError{std::move(message), "$"}; }

enum class FrameType : std::uint8_t { Request, Cancel };

// A type that is not a string gives a null pointer and the same error as an unknown word. Case
// matters: "Request" is refused.
std::expected<FrameType, base::JsonError> read_type(const base::JsonNode& node) {
  const auto* text = node.get<std::string>();
  if (text != nullptr && *text == "request") return FrameType::Request;
  if (text != nullptr && *text == "cancel") return FrameType::Cancel;
  return std::unexpected(frame_error("\"type\" is not \"request\" or \"cancel\""));
}

// Reads the members other than "type" as the variant `type` names.
std::expected<ServerFrame, base::JsonError> read_variant(FrameType type, base::JsonNode rest) {
  if (type == FrameType::Request) {
    auto request = base::read_json_node<RequestFrame>(std::move(rest));
    if (!request) return std::unexpected(std::move(request).error());
    return ServerFrame(std::move(*request));
  }
  auto cancel = base::read_json_node<CancelFrame>(std::move(rest));
  if (!cancel) return std::unexpected(std::move(cancel).error());
  return ServerFrame(std::move(*cancel));
}

}  // namespace

std::expected<ServerFrame, base::JsonError> read_server_frame(std::string_view text) {
  auto tree = base::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree).error());

  if (auto* members = tree->get<base::JsonNode::Object>()) {
    std::optional<FrameType> type;
    base::JsonNode::Object rest;
    for (auto& member : *members) {
      // `key` and `value` refer into `member`, so the key has to be compared before the member is
      // moved.
      auto& [key, value] = member;
      if (key != "type") {
        rest.push_back(std::move(member));
        continue;
      }
      // A repeated type is refused even when both values agree. Other repeated members stay in
      // `rest` for the record reader to judge.
      if (type) return std::unexpected(frame_error("\"type\" is given twice"));
      auto read = read_type(value);
      if (!read) return std::unexpected(std::move(read).error());
      type = *read;
    }
    if (!type) return std::unexpected(frame_error("\"type\" is missing"));
    return read_variant(*type, base::JsonNode{std::move(rest)});
  }

  if (auto* elements = tree->get<base::JsonNode::Array>()) {
    if (elements->empty()) return std::unexpected(frame_error("the array is empty"));
    auto type = read_type(elements->front());
    if (!type) return std::unexpected(std::move(type).error());
    // Skipping the first element is valid because the empty array has already been refused.
    base::JsonNode::Array rest(std::make_move_iterator(elements->begin() + 1), std::make_move_iterator(elements->end()));
    // Every member is required, so the array must hold all of them.
    const std::size_t wanted = *type == FrameType::Request ? 3 : 1;
    if (rest.size() != wanted) return std::unexpected(frame_error("the array has the wrong length"));
    return read_variant(*type, base::JsonNode{std::move(rest)});
  }

  return std::unexpected(frame_error("a frame is an object or an array"));
}

std::string write_outgoing_frame(const OutgoingFrame& frame) {
  std::string out;
  if (const auto* answer = std::get_if<AnswerFrame>(&frame)) {
    // The fixed text and quotes take 40 characters, so 48 leaves room for a sequence number of 8
    // digits before the string has to grow, provided the id needs no escaping.
    out.reserve(answer->ct.size() + answer->id.size() + 48);
    out += R"({"type":"answer","id":)";
    base::append_json_string(out, answer->id);
    out += R"(,"seq":)";
    out += std::to_string(answer->seq);
    // Base64url needs no escaping; skipping the string writer keeps large answers cheap.
    out += R"(,"ct":")";
    out += answer->ct;
    out += "\"}";
    return out;
  }
  out += R"({"type":"suppliers","providers":)";
  out += base::write_json(std::get<SuppliersFrame>(frame).providers);
  out += '}';
  return out;
}

}  // namespace quorvel::relay
