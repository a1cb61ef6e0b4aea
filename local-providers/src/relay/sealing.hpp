// End-to-end sealing of one relayed request: opening the request the chat server's sender sealed
// to this device, and sealing the numbered answers under the key exported from that context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "relay/crypto.hpp"
#include "relay/hpke.hpp"

namespace quorvel::relay {

// "quorvel-desktop-relay/v1 request " + id is the HPKE info of a request.
inline constexpr std::string_view kRequestInfoPrefix = "quorvel-desktop-relay/v1 request ";
// The exporter context of the answer key.
inline constexpr std::string_view kAnswerExportContext = "quorvel-desktop-relay/v1 answer";

// The answer key of one request with the request id (the additional data is built from it) and
// the next sequence number.
class AnswerSealer {
 public:
  struct Sealed {
    std::uint64_t seq;
    std::string ct;  // base64url of ciphertext and tag
  };

  // Seals one answer text as the next in sequence. Nothing when sealing fails or the sequence
  // is exhausted (2^64 - 1 is never used); the sequence number still advances on success only.
  [[nodiscard]] std::optional<Sealed> seal(std::string_view answer_json);

  [[nodiscard]] std::uint64_t next_seq() const noexcept { return next_seq_; }
  [[nodiscard]] const std::string& id() const noexcept { return id_; }

  // Lets tests reach the end of the sequence without 2^64 seals.
  void set_next_seq_for_test(std::uint64_t seq) noexcept { next_seq_ = seq; }

 private:
  friend std::optional<AnswerSealer> new_answer_sealer(std::span<const std::uint8_t, 32> key,
                                                       std::string_view id);
  AnswerSealer(base::crypto::ChaCha20Poly1305Key key, std::string_view id);

  base::crypto::ChaCha20Poly1305Key key_;
  std::string id_;
  std::uint64_t next_seq_ = 0;
  // Reused from answer to answer: the additional data (id, then the sequence number) and the
  // sealed bytes before their base64url form.
  std::vector<std::uint8_t> aad_;
  std::vector<std::uint8_t> sealed_;
};

// The answer key: the context's secret export with the answer context, 32 bytes.
[[nodiscard]] bool derive_answer_key(const hpke::Context& context, std::span<std::uint8_t, 32> out);

// A sealer over an exported key; the caller wipes its copy of the key afterwards.
[[nodiscard]] std::optional<AnswerSealer> new_answer_sealer(std::span<const std::uint8_t, 32> key,
                                                            std::string_view id);

// The nonce and additional data of answer `seq`: 4 zero bytes + be64(seq), and id + be64(seq).
[[nodiscard]] std::array<std::uint8_t, 12> answer_nonce(std::uint64_t seq) noexcept;
[[nodiscard]] std::vector<std::uint8_t> answer_aad(std::string_view id, std::uint64_t seq);

struct OpenedRequest {
  base::SecretBytes plaintext;
  AnswerSealer sealer;
};

// Opens a request frame's enc and ct with the device's X25519 key. Every failure is one error
// (protocol); the caller drops the request without telling anyone why.
[[nodiscard]] base::Result<OpenedRequest> open_request(const DeviceKeys& keys, std::string_view id,
                                                       std::string_view enc, std::string_view ct);

}  // namespace quorvel::relay
