// Test support: requests sealed to a device by our own sender, a request whose answer key is
// known, and a recording outgoing queue whose frames can be opened again.
#pragma once

#include <array>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/test_bytes.hpp"
#include "relay/answer.hpp"
#include "relay/hpke.hpp"

namespace quorvel::relay::test {

// The golden request of the sealing tests: its answer key is known.
inline constexpr std::string_view kKeyText =
    "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A.gFeZHu-PHxrxj0qUkdFqHOMz9pXU24442nWXXER44Hs";
inline constexpr std::string_view kId = "01890a5d-ac96-774b-bcce-b302099a8057";
inline constexpr std::string_view kEnc = "GvoI097AR6ZDiFFj8RgEdvp921TGqAKeoz-VeWvyrEo";
inline constexpr std::string_view kCt =
    "OEwTY1y_kVomtY2eN5BPmiicLPBnA8pHEU3sK3yc4FOTYzymmCFGyKnaVoUjRed4Tn6CBbT6pfhnvGgTzlC9bwk9gs9Bl7ZF"
    "d6xKS4Db7MLf422nd5eG36-D9NU9DXOi7XylB6too9tMSBrsqKRsBURkUBhb";
inline constexpr std::string_view kAnswerKeyHex = "03efbb04f0874db7372c57f256778454b853da09688d643f9ca59f53aae19c70";

// A request sealed to `keys` as the chat server's sender seals it, with the answer key it can
// derive. `aad_id` differs from `id` only to show a damaged request.
struct SealedRequest {
  std::string enc;
  std::string ct;
  std::array<std::uint8_t, 32> answer_key{};
};
inline SealedRequest seal_request(const DeviceKeys& keys, std::string_view id, std::string_view plaintext,
                                  std::string_view aad_id) {
  std::string info(kRequestInfoPrefix);
  info += id;
  std::array<std::uint8_t, 32> ikm{};
  if (!base::crypto::random_bytes(ikm)) throw std::runtime_error("no random bytes");
  auto sender = hpke::setup_base_sender(keys.hpke_public_key, base::test::bytes_of(info), ikm);
  if (!sender) throw std::runtime_error("the sender cannot be set up");
  const auto ct = sender->context.seal(base::test::bytes_of(aad_id), base::test::bytes_of(plaintext));
  SealedRequest out{base::base64url_encode(sender->enc), base::base64url_encode(*ct), {}};
  if (!sender->context.export_secret(base::test::bytes_of(kAnswerExportContext), out.answer_key)) {
    throw std::runtime_error("no answer key");
  }
  return out;
}
inline SealedRequest seal_request(const DeviceKeys& keys, std::string_view id, std::string_view plaintext) {
  return seal_request(keys, id, plaintext, id);
}

// An answer frame's plaintext, or "!" when it does not open under `key` for `id`.
inline std::string open_answer(std::span<const std::uint8_t, 32> key, std::string_view id, const AnswerFrame& frame) {
  const auto sealed = base::base64url_decode(frame.ct);
  std::vector<std::uint8_t> plain(sealed && sealed->size() >= 16 ? sealed->size() - 16 : 0);
  const bool ok = sealed && frame.id == id &&
                  base::crypto::chacha20_poly1305_open(key, answer_nonce(frame.seq), answer_aad(id, frame.seq),
                                                       *sealed, plain);
  return ok ? std::string(plain.begin(), plain.end()) : "!";
}

inline AnswerSealer golden_sealer() {
  auto keys = parse_device_keys(kKeyText);
  auto opened = open_request(*keys, kId, kEnc, kCt);
  return std::move(opened->sealer);
}

// Records every frame; `open` says whether the queue still accepts them.
struct RecordingQueue {
  std::mutex mutex;
  std::vector<AnswerFrame> frames;
  bool open = true;

  FrameSender sender() {
    return [this](OutgoingFrame frame) {
      std::lock_guard lock(mutex);
      if (!open) return false;
      frames.push_back(std::get<AnswerFrame>(std::move(frame)));
      return true;
    };
  }

  // The frames' plaintexts, opened with the golden answer key; "!" for one that does not open.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    const auto key = base::test::unhex_array<32>(kAnswerKeyHex);
    std::vector<std::string> out;
    for (const auto& frame : frames) out.push_back(open_answer(key, kId, frame));
    return out;
  }
};

}  // namespace quorvel::relay::test
