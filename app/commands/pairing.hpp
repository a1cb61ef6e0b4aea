// The device pairing and device status commands: a new device identity registered with the chat
// server and kept in the keychain, and the relay's current status.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "relay/client.hpp"

namespace quorvel::app::commands {

// The chat server's answer to a pairing, handed to the page as it came.
struct PairingCode {
  std::string device_id;
  std::string code;
  std::string expires_at;
  static constexpr auto json_record() {
    return base::json_record(base::field("device_id", &PairingCode::device_id),
                             base::field("code", &PairingCode::code),
                             base::field("expires_at", &PairingCode::expires_at));
  }
};

inline constexpr std::string_view kDeviceName = "Компьютер с macOS";

// Pairs this computer anew: the PairingCode as JSON, or the error the page is told. The new
// device replaces any device stored before; the relay is woken to connect as it.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> start_device_pairing(const relay::RelayContext& relay);

// {"state": "unpaired" | "pending" | "connected" | "offline", "device_id": text or null}.
[[nodiscard]] std::string device_status_json(const relay::RelayContext& relay);

}  // namespace quorvel::app::commands
