/*
 * Plays the sending side of the request channel with the HPKE primitives and checks how the device
 * side opens the result. A helper seals a body and keeps the key the sender would use for answers,
 * so the tests can check both directions of one exchange. Altered copies of a good frame then have
 * to fail with an exact message, and a shared key set is used from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "local-providers/core/base64.hpp"
#include "local-providers/relay/client/request_opening.hpp"
#include "local-providers/relay/crypto/hpke.hpp"

namespace orv::relay {
namespace {

constexpr std::string_view kId = "0195f0a2-7c1e-7abc-8def-0123456789ab";
constexpr std::string_view kBody = R"({"provider":"codex","model":"m","messages":[],"max_output_bytes":1})";

// One sender's view of a request: the frame goes to the device, while answer_key stays behind to
// open what the device seals in return.
struct Sealed {
  ServerFrame::Request frame;
  SecretBytes answer_key;
};

// The id enters twice, in the info string that sets up the context and as the associated data of
// the ciphertext, so a frame carried under another id cannot open. The body is sealed as message
// 0, the only one in this context.
Sealed seal_request(const DeviceKeys& keys, std::string_view id, std::string_view body) {
  const std::string info = std::string(kRequestInfoPrefix) + std::string(id);
  auto sender = hpke::setup_base_sender(keys.encryption_public_key(), hpke::as_bytes(info));
  auto ct = sender->context.seal(0, hpke::as_bytes(id), hpke::as_bytes(body));
  // Exported from the same context, so the device can derive these 32 bytes itself and the answer
  // key never travels in the frame.
  auto key = sender->context.export_secret(hpke::as_bytes(kAnswerExporterContext), 32);
  return Sealed{{std::string(id), base64url_encode(sender->enc), base64url_encode(*ct)}, std::move(*key)};
}

TEST(RequestOpening, OpensAndExportsTheAnswerKey) {
  auto keys = make_device_keys();
  ASSERT_TRUE(keys);
  auto sealed = seal_request(keys->keys, kId, kBody);
  auto opened = open_request(keys->keys, sealed.frame);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->body.data()), opened->body.size()), kBody);
  EXPECT_EQ(opened->sealer.id(), kId);
  // A fresh sealer starts at 0, which is why the nonce and associated data below are built for
  // number 0.
  EXPECT_EQ(opened->sealer.seq(), 0u);

  // The sealer's key is the sender's export: what it seals, the sender opens.
  std::string answer = R"({"done":{"stop":"s"}})";
  // Replaces the text with its ciphertext, so from here on answer is the input for aead_open and
  // the expected text has to be written out again.
  auto seq = opened->sealer.seal_in_place(answer);
  ASSERT_TRUE(seq);
  auto back = hpke::aead_open(sealed.answer_key.span(), AnswerSealer::nonce_for(0), AnswerSealer::aad_for(kId, 0),
                              hpke::as_bytes(answer));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->span().begin(), back->span().end()), R"({"done":{"stop":"s"}})");
}

// Each row changes one field of a good frame and leaves the others intact, so the message shows
// which check refused it.
TEST(RequestOpening, Refusals) {
  auto keys = make_device_keys();
  ASSERT_TRUE(keys);
  const auto good = seal_request(keys->keys, kId, kBody).frame;
  const auto enc_bytes = base64url_decode(good.enc).value();
  const auto ct_bytes = base64url_decode(good.ct).value();
  // One byte more than the real key, with the real bytes in front, so only the length is wrong.
  std::vector<std::uint8_t> longer(enc_bytes.size() + 1, 0);
  std::copy(enc_bytes.begin(), enc_bytes.end(), longer.begin());
  std::vector<std::uint8_t> flipped(ct_bytes.size());
  // Copies the ciphertext and inverts the lowest bit of the byte at index 3; the length stays the
  // same, so the authentication tag has to catch it.
  std::transform(ct_bytes.begin(), ct_bytes.end(), flipped.begin(), [i = 0](std::uint8_t b) mutable {
    return static_cast<std::uint8_t>(i++ == 3 ? b ^ 1 : b);
  });

  struct Case {
    const char* what;
    ServerFrame::Request frame;
    const char* message;
  } cases[] = {
      {"enc of 31 bytes", {good.id, base64url_encode(std::span(enc_bytes).first(31)), good.ct},
       "the request key is malformed"},
      {"enc of 33 bytes", {good.id, base64url_encode(longer), good.ct}, "the request key is malformed"},
      {"enc padded", {good.id, good.enc + "=", good.ct}, "a frame field is not base64url"},
      {"enc all zero", {good.id, base64url_encode(std::vector<std::uint8_t>(32, 0)), good.ct},
       "the request could not be opened"},
      {"ct not base64url", {good.id, good.enc, good.ct + "!"}, "a frame field is not base64url"},
      {"ct flipped", {good.id, good.enc, base64url_encode(flipped)}, "the request failed its integrity check"},
      {"ct short", {good.id, good.enc, base64url_encode(std::span(ct_bytes).first(15))},
       "the request failed its integrity check"},
      {"id changed", {"0195f0a2-7c1e-7abc-8def-0123456789ac", good.enc, good.ct},
       "the request failed its integrity check"},
  };
  for (const auto& c : cases) {
    auto opened = open_request(keys->keys, c.frame);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind, EngineErrorKind::Protocol) << c.what;
    EXPECT_EQ(opened.error().message, c.message) << c.what;
  }
  // Another device's key cannot open it either.
  auto other = make_device_keys();
  ASSERT_TRUE(other);
  EXPECT_FALSE(open_request(other->keys, good));
}

// Eight threads run ten rounds of one opening and one proof, 160 operations on a single key set,
// and none may fail.
TEST(RequestOpening, OneSharedKeySetOpensAndSignsFromManyThreads) {
  auto keys = make_device_keys();
  ASSERT_TRUE(keys);
  const DeviceKeys& shared = keys->keys;
  std::vector<Sealed> requests;
  // All requests are sealed before the first thread starts, so the vector is only read while they
  // run.
  for (int i = 0; i < 8; ++i) requests.push_back(seal_request(shared, kId, kBody));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes t while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (!open_request(shared, requests[static_cast<std::size_t>(t)].frame)) ++failures;
        if (!make_dpop_proof(shared, "GET", "wss://chat.example/desktop/relay")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orv::relay
