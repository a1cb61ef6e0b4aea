/*
 * Opens a relayed request and seals its numbered answers. open_request sets up the HPKE context
 * from enc and the request id, opens ct with it, and exports from the same context the key of the
 * AnswerSealer it returns beside the plaintext. The sealer's counter goes into both nonce and
 * additional data, so an answer is bound to its place in the sequence as well as to the id.
 */
#include "relay/sealing.hpp"

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/expected.hpp"

namespace quorvel::relay {
namespace {


void put_be64(std::uint64_t value, std::span<std::uint8_t, 8> out) noexcept {
  // Lowest byte last: 0x0102 puts 02 in out[7], 01 in out[6] and zeros before them.
  for (std::size_t i = 0; i < 8; ++i) out[7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

base::EngineError unopenable() {
  return base::engine_error_new(base::ErrorKind::Protocol, "the request cannot be opened");
}

}  // namespace

std::array<std::uint8_t, 12> answer_nonce(std::uint64_t seq) noexcept {
  std::array<std::uint8_t, 12> nonce{};
  put_be64(seq, std::span(nonce).last<8>());
  return nonce;
}

std::vector<std::uint8_t> answer_aad(std::string_view id, std::uint64_t seq) {
  std::vector<std::uint8_t> aad(id.size() + 8);
  std::copy(id.begin(), id.end(), aad.begin());
  put_be64(seq, std::span(aad).last<8>());
  return aad;
}

AnswerSealer::AnswerSealer(base::crypto::ChaCha20Poly1305Key key, std::string_view id)
    : key_(std::move(key)), id_(id), aad_(answer_aad(id, 0)) {}

std::optional<AnswerSealer::Sealed> AnswerSealer::seal(std::string_view answer_json) {
  const std::uint64_t seq = next_seq_;
  // Refusing the largest value keeps seq + 1 from wrapping to 0, which would use a nonce twice
  // under one key.
  if (seq == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  // Only the last eight bytes change; the id before them was written by the constructor.
  put_be64(seq, std::span(aad_).last<8>());
  sealed_.clear();
  if (!key_.seal(answer_nonce(seq), aad_, base::crypto::bytes_of(answer_json), sealed_)) {
    return std::nullopt;
  }
  next_seq_ = seq + 1;
  return Sealed{seq, base::base64url_encode(sealed_)};
}

bool derive_answer_key(const hpke::Context& context, std::span<std::uint8_t, 32> out) {
  return context.export_secret(base::crypto::bytes_of(kAnswerExportContext), out);
}

std::optional<AnswerSealer> new_answer_sealer(std::span<const std::uint8_t, 32> key,
                                              std::string_view id) {
  auto aead = base::crypto::ChaCha20Poly1305Key::create(key);
  if (!aead) return std::nullopt;
  return AnswerSealer(std::move(*aead), id);
}

base::Result<OpenedRequest> open_request(const DeviceKeys& keys, std::string_view id,
                                         std::string_view enc, std::string_view ct) {
  QV_TRY(const auto enc_bytes, decode_frame_field(enc));
  // Must come before first<kEncSize>() below, which requires at least that many bytes.
  if (enc_bytes.size() != hpke::kEncSize) return std::unexpected(unopenable());
  // The info is built from the id as received, before anything checks the id.
  std::string info(kRequestInfoPrefix);
  info += id;
  auto context = hpke::setup_base_receiver(enc_bytes.bytes().first<hpke::kEncSize>(),
                                           keys.hpke_private_key.span(), keys.hpke_public_key,
                                           base::crypto::bytes_of(info));
  if (!context) return std::unexpected(unopenable());
  QV_TRY(const auto sealed, decode_frame_field(ct));
  // The id counts twice, in the info above and as additional data here; a mismatch in either makes
  // opening fail.
  auto plaintext = context->open(base::crypto::bytes_of(id), sealed.bytes());
  if (!plaintext) return std::unexpected(unopenable());
  base::crypto::SecretArray<32> answer_key;
  if (!derive_answer_key(*context, answer_key.span())) return std::unexpected(unopenable());
  auto sealer = new_answer_sealer(answer_key.span(), id);
  // Wiped before the sealer is tested, so the local copy goes on both outcomes.
  answer_key.wipe();
  if (!sealer) return std::unexpected(unopenable());
  return OpenedRequest{std::move(*plaintext), std::move(*sealer)};
}

}  // namespace quorvel::relay
