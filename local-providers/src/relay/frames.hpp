// The relay's frames: what the chat server sends (a sealed request or its cancellation) and
// what the device sends back (sealed answers and its list of suppliers).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace quorvel::relay {

struct RequestFrame {
  std::string id;
  std::string enc;  // base64url of the 32-byte encapsulated key
  std::string ct;   // base64url of the sealed request
  static constexpr auto json_record() {
    return base::json_record(base::field("id", &RequestFrame::id), base::field("enc", &RequestFrame::enc),
                             base::field("ct", &RequestFrame::ct));
  }
  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};

struct CancelFrame {
  std::string id;
  static constexpr auto json_record() { return base::json_record(base::field("id", &CancelFrame::id)); }
  friend bool operator==(const CancelFrame&, const CancelFrame&) = default;
};

using ServerFrame = std::variant<RequestFrame, CancelFrame>;

// One text message, whole: an object tagged by "type" (members in any order) or an array
// [type, id, enc, ct] / [type, id]. Nothing else reads.
[[nodiscard]] std::expected<ServerFrame, base::JsonError> read_server_frame(std::string_view text);

// One local model supplier as the chat server sees it.
struct SupplierEntry {
  std::string id;
  std::string title;
  std::string kind;   // "subscription", "acp", "api_key" or "local_model"
  std::string state;  // the provider's health word
  static constexpr auto json_record() {
    return base::json_record(base::field("id", &SupplierEntry::id), base::field("title", &SupplierEntry::title),
                             base::field("kind", &SupplierEntry::kind), base::field("state", &SupplierEntry::state));
  }
  friend bool operator==(const SupplierEntry&, const SupplierEntry&) = default;
};

// The connection loop sends at most this many suppliers.
inline constexpr std::size_t kMaxSuppliers = 64;

struct AnswerFrame {
  std::string id;
  std::uint64_t seq = 0;
  std::string ct;  // base64url of the sealed answer
};

struct SuppliersFrame {
  std::vector<SupplierEntry> providers;
};

using OutgoingFrame = std::variant<AnswerFrame, SuppliersFrame>;

// Compact JSON, members in the order type, id, seq, ct / type, providers.
[[nodiscard]] std::string write_outgoing_frame(const OutgoingFrame& frame);

}  // namespace quorvel::relay
