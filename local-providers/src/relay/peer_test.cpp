// Round trips against the Node.js peer in tests/peers/relay: an HPKE implementation and a JOSE
// library that nobody here wrote, so our sender and receiver cannot share a mistake.
#include "relay/sealing.hpp"

#include "relay/answer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "relay/crypto.hpp"

namespace quorvel::relay {
namespace {

using nlohmann::json;

// Runs the peer with one JSON request and returns its JSON reply.
json run_peer(const json& request) {
  // A writable array, because mkstemp puts the final name in place of the X characters.
  char path[] = "/tmp/quorvel-relay-peer-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("no temporary file");
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell reads it.
  std::ofstream(path) << request.dump();
  // popen with "r" gives a pipe in one direction, so the request goes in by file redirection. The
  // path is absolute and survives the cd. Error output is merged in so that a crash of the peer
  // shows up in the failure message; it would also spoil the JSON.
  const std::string command =
      std::string("cd '") + QV_PEERS_DIR + "' && node relay/peer.mjs < '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for the shell to end; a failed cd gives a nonzero status as well, because of the && in
    // the command.
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
  }
  std::remove(path);
  // With exceptions off, bad JSON gives a discarded value. If popen failed, output is still empty
  // and ends up here too.
  const auto reply = json::parse(output, nullptr, false);
  if (reply.is_discarded()) {
    ADD_FAILURE() << "the peer did not answer in JSON (run scripts/install-deps): " << output;
    // An object, not null, so that the callers' contains() and value() still work; value() throws
    // on other types.
    return json::object();
  }
  return reply;
}

DeviceKeys fresh_device() {
  auto text = new_device_key_text();
  EXPECT_TRUE(text.has_value());
  auto keys = parse_device_keys(text->text());
  EXPECT_TRUE(keys.has_value());
  // The dereferenced optional is an lvalue, so without the move the keys would be copied.
  return std::move(*keys);
}

TEST(RelayPeer, PeerSealedRequestsOpenHereAndOurAnswersOpenThere) {
  const auto keys = fresh_device();
  const std::string public_key = base::base64url_encode(keys.hpke_public_key);
  // The outer braces become a JSON array because their elements are objects, while the inner ones
  // become objects because they hold pairs that start with a string.
  const json plaintexts = {
      {{"id", "01890a5d-ac96-774b-bcce-b302099a8057"}, {"plaintext", R"({"tool":"browser_screenshot","input":{}})"}},
      {{"id", "01890a5d-ac96-7000-8000-000000000001"}, {"plaintext", "gr\u00fc\u00dfe \xf0\x9f\x98\x80"}},
  };
  const json sealed = run_peer({{"op", "seal_requests"}, {"public_key", public_key}, {"requests", plaintexts}});
  ASSERT_TRUE(sealed.contains("requests")) << sealed.dump();

  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    const auto& frame = sealed["requests"][i];
    const std::string id = frame["id"];
    auto opened = open_request(keys, id, frame["enc"].get<std::string>(), frame["ct"].get<std::string>());
    ASSERT_TRUE(opened.has_value()) << id;
    EXPECT_EQ(opened->plaintext.text(), plaintexts[i]["plaintext"].get<std::string>());

    // The whole answer path: turn events through the sink, sealed and framed in sequence.
    json answers = json::array();
    // The callback holds a reference to answers, which is declared first and so outlives this
    // local request. The sealer is moved out of opened after its plaintext has been checked.
    auto request = std::make_shared<RelayRequest>(
        id,
        [&answers](OutgoingFrame outgoing) {
          // Throws if the sink sends another kind of frame, which fails the test.
          const auto& answer = std::get<AnswerFrame>(outgoing);
          answers.push_back({{"seq", answer.seq}, {"ct", answer.ct}});
          return true;
        },
        std::make_shared<InFlightTable>(), std::move(opened->sealer));
    const RelayTurnSink sink{request, nullptr, 1000};
    std::vector<std::string> texts;
    for (int n = 0; n < 3; ++n) {
      // The quote and the non-ASCII letter make the answer's JSON escaping and UTF-8 count.
      const std::string delta = "part " + std::to_string(n) + " \u00e9\"";
      forward_turn_event(sink, providers::TurnEvent{providers::turn_event::Delta{delta}});
      texts.push_back(write_relay_answer(answer::Delta{delta}));
    }
    forward_turn_event(sink, providers::TurnEvent{providers::turn_event::Done{"end_turn"}});
    // Written out by hand, unlike the deltas, so the wire form of the final answer is pinned
    // independently of the writer.
    texts.push_back(R"({"kind":"done","stop":"end_turn"})");
    ASSERT_EQ(answers.size(), texts.size());
    // An answer presented under the wrong sequence number must not open there.
    answers.push_back({{"seq", 7}, {"ct", answers[0]["ct"]}});
    // Each run is a new process that remembers nothing, so the ikm_e that came with the sealed
    // frame is handed back.
    const json opened_there = run_peer({{"op", "open_answers"}, {"public_key", public_key}, {"id", id},
                                        {"ikm_e", frame["ikm_e"]}, {"answers", answers}});
    ASSERT_TRUE(opened_there.contains("texts")) << opened_there.dump();
    for (std::size_t n = 0; n < texts.size(); ++n) EXPECT_EQ(opened_there["texts"][n], texts[n]);
    // Index 4 is the misnumbered copy, after three deltas and the done answer.
    EXPECT_TRUE(opened_there["texts"][4].is_null());
  }
}

TEST(RelayPeer, DpopProofVerifiesWithJose) {
  const auto keys = fresh_device();
  const std::string x = base::base64url_encode(keys.signing_public_key);
  const std::string htu = "https://chat.quorvel.example/desktop/relay";
  const auto now = static_cast<std::int64_t>(unix_seconds_or_zero(std::chrono::system_clock::now()));
  const auto proof = build_dpop_proof(keys, "GET", htu);
  ASSERT_TRUE(proof.has_value());

  const json verified =
      run_peer({{"op", "verify_dpop"}, {"proof", *proof}, {"htm", "GET"}, {"htu", htu}, {"x", x}, {"now", now}});
  ASSERT_EQ(verified.value("ok", false), true) << verified.dump();
  EXPECT_EQ(verified["payload"]["htm"], "GET");
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(verified["payload"]["jti"].get<std::string>().size(), 43u);
  EXPECT_EQ(verified["header"]["jwk"]["x"], x);

  // The peer really checks: the same proof for another method, or tampered claims, is refused.
  const json wrong_method =
      run_peer({{"op", "verify_dpop"}, {"proof", *proof}, {"htm", "POST"}, {"htu", htu}, {"x", x}, {"now", now}});
  // The default is true here, so a reply without "ok", such as the empty object after a crash, is
  // not mistaken for a refusal.
  EXPECT_EQ(wrong_method.value("ok", true), false);
  const auto first = proof->find('.');
  const auto second = proof->find('.', first + 1);
  // The claims stay plausible, with the same method and address and a jti of the right length, so
  // that the signature is what gives them away.
  const std::string forged_claims = base::base64url_encode(
      json({{"htm", "GET"}, {"htu", htu}, {"iat", now}, {"jti", std::string(43, 'B')}}).dump());
  // Keeps the first dot with the header and the second with the signature: "h.c.s" becomes "h." +
  // forged claims + ".s".
  const std::string forged = proof->substr(0, first + 1) + forged_claims + proof->substr(second);
  const json tampered =
      run_peer({{"op", "verify_dpop"}, {"proof", forged}, {"htm", "GET"}, {"htu", htu}, {"x", x}, {"now", now}});
  EXPECT_EQ(tampered.value("ok", true), false);
}

}  // namespace
}  // namespace quorvel::relay
