/*
 * Reads minisign key and signature texts and checks a message against them. The parsers split the
 * text into lines, decode the base64 ones and check their length and algorithm bytes before
 * cutting them into fixed arrays. `minisign_verify` takes the parsed values, compares the key ids
 * and then checks two Ed25519 signatures. Each failure comes back as an `Unavailable` error with
 * its own text for the caller.
 */
#include "platform/shell/minisign.hpp"

#include <algorithm>
#include <vector>

#include "base/base64.hpp"

namespace quorvel::platform::shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing space belongs to the prefix, so the comment cut out after it is exactly the text
// that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<base::EngineError> fail(std::string_view message) {
  return base::fail(base::ErrorKind::Unavailable, message);
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, `end + 1` would wrap to 0 for the last line, nothing would be removed and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Needs at least `from + N` bytes and does not check; callers test the size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const base::Bytes& bytes, std::size_t from) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

}  // namespace

base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail("the update public key is malformed");
  const auto bytes = base::base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("the update public key is malformed");
  }
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

// Base64 is undone twice: here for the whole file, then in the parser for its key line.
base::Result<MinisignPublicKey> decode_minisign_public_key_setting(std::string_view base64_text) {
  const auto file = base::base64_decode(base64_text);
  if (!file) return fail("the update public key is malformed");
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

base::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the update signature is malformed");
  }
  const auto signature = base::base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!signature || signature->size() != 74 || (*signature)[0] != 'E') return fail("the update signature is malformed");
  const std::uint8_t algorithm = (*signature)[1];
  if (algorithm != 'd' && algorithm != 'D') return fail("the update signature uses an unknown algorithm");
  const auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the update signature is malformed");
  MinisignSignature out;
  out.prehashed = algorithm == 'D';
  copy_into(out.key_id, *signature, 2);
  copy_into(out.signature, *signature, 10);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

base::Result<void> minisign_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> message,
                                   const MinisignSignature& signature) {
  // The id proves nothing by itself; it gives a clearer message than a failed signature check
  // would.
  if (signature.key_id != key.key_id) return fail("the update is signed with another key");
  bool valid = false;
  if (signature.prehashed) {
    const auto digest = base::crypto::blake2b512(message);
    valid = base::crypto::ed25519_verify(key.key, digest, signature.signature);
  } else {
    valid = base::crypto::ed25519_verify(key.key, message, signature.signature);
  }
  if (!valid) return fail("the update signature does not match the file");
  // The trusted comment is signed together with the file's signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The order is fixed by the format: 64 signature bytes, then the comment without its prefix. An
  // edited comment passes the first check and fails this one.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!base::crypto::ed25519_verify(key.key, global_message, signature.global_signature)) {
    return fail("the update signature's trusted comment does not match");
  }
  return {};
}

}  // namespace quorvel::platform::shell
