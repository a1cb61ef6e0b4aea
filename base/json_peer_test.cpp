// Our JSON writer and reader and our base64 encoders against Node's, which nobody here wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"

namespace quorvel::base {
namespace {

// Turns raw bytes into hex digits so that they can travel inside a JSON request: nlohmann's
// `dump()` throws on strings that are not valid UTF-8, and the blobs below hold such bytes.
std::string hex(std::string_view text) {
  return crypto::to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Runs the Node script once, with the request as its standard input, and parses what it prints. A
// failed `mkstemp` gives a null value and unreadable output a discarded one; neither is an object,
// so the caller's `is_object()` check stops the test in both cases.
nlohmann::json run_peer(const nlohmann::json& request) {
  char path[] = "/tmp/quorvel-json-peer-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(path) << request.dump();
  // Standard error is merged into the output, so Node's own error text shows up in the failure
  // messages below.
  const std::string command = std::string("node '") + QV_PEERS_DIR + "/json/peer.mjs' < '" + path + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  std::remove(path);
  auto reply = nlohmann::json::parse(output, nullptr, false);
  if (reply.is_discarded()) ADD_FAILURE() << "the peer did not answer in JSON: " << output;
  return reply;
}

TEST(JsonPeer, TextsAndBase64MatchNode) {
  std::vector<std::string> strings = {
      "",
      "plain",
      "q\"b\\s/",
      "\b\f\n\r\t\x0B",
      std::string("\x00\x1f\x7f", 3),
      "\xC2\x80\xC2\x9F",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
      "</script>",
  };
  std::vector<std::string> blobs;
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Each blob ends at byte 0xF8: n = 3 starts at 246 and gives F6 F7 F8, n = 0 is empty. Lengths 0
  // to 40 cover each remainder modulo 3, hence each base64 padding case.
  for (std::size_t n = 0; n <= 40; ++n) blobs.push_back(all.substr(256 - n - 7, n));
  blobs.push_back(all);

  nlohmann::json request = {{"strings", nlohmann::json::array()},
                            {"blobs", nlohmann::json::array()},
                            {"ours", write_json(strings)}};
  for (const auto& s : strings) request["strings"].push_back(hex(s));
  for (const auto& b : blobs) request["blobs"].push_back(hex(b));
  const auto reply = run_peer(request);
  ASSERT_TRUE(reply.is_object());

  // Byte for byte the same text as JSON.stringify, and each side reads the other's.
  EXPECT_EQ(write_json(strings), reply["stringified"].get<std::string>());
  // Compares an expected with a plain value: a read error counts as unequal and fails the check
  // without throwing.
  EXPECT_EQ(read_json<std::vector<std::string>>(reply["stringified"].get<std::string>()), strings);
  for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(reply["parsed_ours"][i], hex(strings[i])) << i;

  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(base64_encode(blobs[i]), reply["base64"][i].get<std::string>()) << i;
    EXPECT_EQ(base64url_encode(blobs[i]), reply["base64url"][i].get<std::string>()) << i;
  }
}

}  // namespace
}  // namespace quorvel::base
