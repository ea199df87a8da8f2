// Against the independent Node peer (@hpke/*, jose).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/crypto/hpke.hpp"
#include "tests/relay/test_support.hpp"

namespace orv::relay {
namespace {

using testing::hex;
using testing::unhex;

// Runs the Node script once and parses the first line it prints as a JSON object. An empty object
// means no peer or no output, so callers assert that the report is not empty before they read
// fields with at(), which throws on a missing key. A nonzero exit is recorded as a failure even
// when a line came.
boost::json::object run_peer(const std::vector<std::string>& args) {
  std::string why;
  auto peer = testing::find_peer(why);
  if (!peer) return {};
  std::vector<std::string> argv{"peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Child child(peer->node, argv, peer->dir);
  EXPECT_TRUE(child.started());
  child.close_stdin();
  auto line = child.read_line();
  EXPECT_EQ(child.wait(), 0);
  if (!line) return {};
  return boost::json::parse(*line).as_object();
}

// GTEST_SKIP returns from the enclosing function, so this has to be expanded in the test body
// itself, not in a helper. The braces keep why out of the test's scope.
#define ORV_NEED_PEER()                                   \
  do {                                                    \
    std::string why;                                      \
    if (!testing::find_peer(why)) GTEST_SKIP() << why;    \
  } while (0)

TEST(HpkePeer, TheWholeVectorRunAgreesSequenceFourIncluded) {
  ORV_NEED_PEER();
  const std::string ikm_r = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
  const std::string ikm_e = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
  const std::string info = "4f6465206f6e2061204772656369616e2055726e";
  const std::string pt = "4265617574792069732074727574682c20747275746820626561757479";
  auto report = run_peer({"rfc", ikm_r, ikm_e, info, pt});
  ASSERT_FALSE(report.empty());

  auto recipient = hpke::derive_key_pair(unhex(ikm_r));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(report.at("pkR").as_string(), hex(recipient->public_key));
  const auto ikm = unhex(ikm_e);
  // Passing ikm makes the ephemeral key repeatable; without it enc and the ciphertexts would not
  // match the peer's. The span only refers to the bytes, so ikm must outlive the call.
  auto sender = hpke::setup_base_sender(recipient->public_key, unhex(info), std::span<const std::uint8_t>(ikm));
  ASSERT_TRUE(sender);
  EXPECT_EQ(report.at("enc").as_string(), hex(sender->enc));
  const auto& cts = report.at("cts").as_object();
  // Guards the loop below, which would pass without checking anything on an empty object.
  EXPECT_EQ(cts.size(), 6u);
  for (const auto& [seq_text, ct] : cts) {
    // The object's keys are sequence numbers as text and also form the associated data: "4" is
    // sealed as sequence 4 with "Count-4".
    const std::uint64_t seq = std::stoull(std::string(seq_text));
    const std::string aad = "Count-" + std::to_string(seq);
    auto sealed = sender->context.seal(seq, hpke::as_bytes(aad), unhex(pt));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), ct.as_string()) << "seq " << seq;
  }
  for (const auto& item : report.at("exports").as_array()) {
    const auto& pair = item.as_array();
    auto exported = sender->context.export_secret(unhex(pair[0].as_string()), 32);
    ASSERT_TRUE(exported);
    EXPECT_EQ(hex(exported->span()), pair[1].as_string());
  }
}

TEST(DpopPeer, JoseVerifiesTheProofWithItsEmbeddedKey) {
  ORV_NEED_PEER();
  auto made = make_device_keys();
  ASSERT_TRUE(made);
  struct Case {
    const char* method;
    const char* url;
  } cases[] = {
      {"POST", "https://chat.example/desktop/pairings"},
      {"GET", "wss://chat.example/desktop/relay?device_id=0195f0a2-7c1e"},
  };
  for (const auto& c : cases) {
    auto token = make_dpop_proof(made->keys, c.method, c.url);
    ASSERT_TRUE(token);
    auto report = run_peer({"dpop", *token, c.method, c.url});
    ASSERT_FALSE(report.empty());
    EXPECT_TRUE(report.at("ok").as_bool()) << boost::json::serialize(report);
    EXPECT_EQ(report.at("alg").as_string(), "EdDSA");
    EXPECT_EQ(report.at("typ").as_string(), "dpop+jwt");
    EXPECT_TRUE(report.at("htm_matches").as_bool());
    EXPECT_TRUE(report.at("htu_matches").as_bool());
    EXPECT_TRUE(report.at("iat_is_now").as_bool());
    // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
    // character, rounded up.
    EXPECT_EQ(report.at("jti_length").as_int64(), 43);
  }
  // A token whose claims were changed after signing is refused.
  auto token = make_dpop_proof(made->keys, "GET", "wss://a");
  ASSERT_TRUE(token);
  const auto first = token->find('.');
  const auto second = token->find('.', first + 1);
  std::string forged = *token;
  // Changes the last character but one of the claims, the part between the two dots; the choice of
  // A or B makes sure that it differs. The signature covers the encoded text, so one changed
  // character must break it.
  forged[second - 2] = forged[second - 2] == 'A' ? 'B' : 'A';
  // The peer reports a refusal as JSON with ok false and still exits with 0, which run_peer
  // expects.
  auto report = run_peer({"dpop", forged, "GET", "wss://a"});
  ASSERT_FALSE(report.empty());
  EXPECT_FALSE(report.at("ok").as_bool());
}

}  // namespace
}  // namespace orv::relay
