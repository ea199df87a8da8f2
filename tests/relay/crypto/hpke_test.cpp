/*
 * Checks the relay's HPKE code against itself, with no outside vectors. The exchange helper pairs
 * a sender context with the receiver context built from its encapsulated key, and the round-trip
 * tests seal on one side and open on the other under an explicit sequence number. The remaining
 * tests aim at the edges: differing info, low order points, an encapsulated key of the wrong size,
 * in-place sealing and the length limits of the key expansion.
 */
#include <gtest/gtest.h>

#include "local-providers/relay/crypto/hpke.hpp"
#include "tests/relay/test_support.hpp"

namespace orv::hpke {
namespace {

using orv::relay::testing::hex;
using orv::relay::testing::unhex;

struct Exchange {
  KeyPair recipient;
  SenderSetup sender;
  Context receiver;
};

// The recipient key is derived from fixed input and is the same in each call, while the sender
// gets no keying material and so makes a fresh ephemeral key. The moves come last because the
// receiver setup still reads the recipient and the sender's enc.
Exchange exchange(std::string_view info) {
  auto recipient = derive_key_pair(as_bytes("recipient ikm for the round trips"));
  auto sender = setup_base_sender(recipient->public_key, as_bytes(info));
  auto receiver = setup_base_receiver(sender->enc, recipient->secret.span(), recipient->public_key, as_bytes(info));
  return Exchange{std::move(*recipient), std::move(*sender), std::move(*receiver)};
}

TEST(Hpke, FreshEphemeralKeysRoundTripAndDiffer) {
  auto a = exchange("info");
  auto b = exchange("info");
  EXPECT_NE(hex(a.sender.enc), hex(b.sender.enc));
  auto sealed = a.sender.context.seal(0, as_bytes("aad"), as_bytes("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5 + kTagSize);
  auto opened = a.receiver.open(0, as_bytes("aad"), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "hello");
  auto exported_a = a.sender.context.export_secret(as_bytes("ctx"), 32);
  auto exported_r = a.receiver.export_secret(as_bytes("ctx"), 32);
  ASSERT_TRUE(exported_a && exported_r);
  EXPECT_TRUE(exported_a->equals(exported_r->span()));
}

TEST(Hpke, AnyChangeToTheSealedMessageFailsToOpen) {
  auto x = exchange("info");
  auto sealed = x.sender.context.seal(3, as_bytes("aad"), as_bytes("a message of some length"));
  ASSERT_TRUE(sealed);
  std::vector<std::uint8_t> flipped = *sealed;
  // Byte 4 lies in the 24 bytes of ciphertext ahead of the tag; the last byte, changed below,
  // belongs to the tag. The 15-byte prefix is one byte shorter than a tag, so it has no room for
  // even an empty message.
  flipped[4] ^= 1;
  std::vector<std::uint8_t> bad_tag = *sealed;
  bad_tag.back() ^= 0x80;
  const std::vector<std::uint8_t> short_ct(sealed->begin(), sealed->begin() + 15);
  struct Case {
    const char* what;
    std::uint64_t seq;
    std::string_view aad;
    const std::vector<std::uint8_t>* ct;
  } cases[] = {
      {"other seq", 4, "aad", &*sealed},   {"other aad", 3, "aaD", &*sealed}, {"flipped bit", 3, "aad", &flipped},
      {"flipped tag", 3, "aad", &bad_tag}, {"shorter than a tag", 3, "aad", &short_ct},
  };
  for (const auto& c : cases) {
    auto opened = x.receiver.open(c.seq, as_bytes(c.aad), *c.ct);
    EXPECT_FALSE(opened) << c.what;
  }
  // The untouched message still opens after the five failures, so a failed open leaves the
  // receiver context usable.
  EXPECT_TRUE(x.receiver.open(3, as_bytes("aad"), *sealed));
}

TEST(Hpke, OtherInfoGivesAnotherContext) {
  auto recipient = derive_key_pair(as_bytes("ikm"));
  auto sender = setup_base_sender(recipient->public_key, as_bytes("request A"));
  auto receiver = setup_base_receiver(sender->enc, recipient->secret.span(), recipient->public_key,
                                      as_bytes("request B"));
  // Setup cannot notice the differing info: both sides finish, but with different keys, and only
  // the open fails.
  ASSERT_TRUE(receiver);
  auto sealed = sender->context.seal(0, {}, as_bytes("body"));
  EXPECT_FALSE(receiver->open(0, {}, *sealed));
}

TEST(Hpke, LowOrderPeerKeysAreRefused) {
  auto recipient = derive_key_pair(as_bytes("ikm"));
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const char* point : points) {
    // A low order point gives an all-zero X25519 result whatever the secret is, so the shared
    // secret would not depend on the recipient's key. The call must return an error instead of
    // that result.
    auto dh = x25519(recipient->secret.span(), unhex(point));
    ASSERT_FALSE(dh) << point;
    EXPECT_EQ(dh.error().message, "the request could not be opened");
    EXPECT_EQ(dh.error().kind, EngineErrorKind::Protocol);
  }
}

TEST(Hpke, EncOfTheWrongSizeIsMalformed) {
  auto recipient = derive_key_pair(as_bytes("ikm"));
  for (std::size_t size : {31u, 33u}) {
    const std::vector<std::uint8_t> enc(size, 9);
    auto context = setup_base_receiver(enc, recipient->secret.span(), recipient->public_key, {});
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message, "the request key is malformed");
  }
}

TEST(Hpke, SealInPlaceMatchesSeal) {
  const std::vector<std::uint8_t> key(32, 1);
  const std::vector<std::uint8_t> nonce(12, 2);
  std::string buffer = "{\"delta\":{\"text\":\"abc\"}}";
  // The copy is sealed first because the in-place call overwrites the buffer with ciphertext and
  // tag.
  auto copy = aead_seal(key, nonce, as_bytes("id"), as_bytes(buffer));
  ASSERT_TRUE(aead_seal_in_place(key, nonce, as_bytes("id"), buffer));
  ASSERT_TRUE(copy);
  EXPECT_EQ(hex(as_bytes(buffer)), hex(*copy));
  // Empty plaintexts seal to the tag alone.
  std::string empty;
  ASSERT_TRUE(aead_seal_in_place(key, nonce, {}, empty));
  EXPECT_EQ(empty.size(), kTagSize);
  auto opened = aead_open(key, nonce, {}, as_bytes(empty));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Hpke, ExpandLengthBounds) {
  const std::vector<std::uint8_t> prk(32, 5);
  const auto suite = hpke_suite_id();
  EXPECT_FALSE(labeled_expand(suite, prk, "sec", {}, 0));
  // HKDF-Expand counts its blocks in one byte, so SHA-256 gives at most 255 * 32 = 8160 bytes;
  // 8161 is refused, and so is a length of zero.
  EXPECT_FALSE(labeled_expand(suite, prk, "sec", {}, 255 * 32 + 1));
  auto longest = labeled_expand(suite, prk, "sec", {}, 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u * 32u);
}

}  // namespace
}  // namespace orv::hpke
