// Published test vectors: RFC 9180 A.2.1 for the relay's HPKE suite and
// RFC 8032 7.1 test 1 for Ed25519.
#include <gtest/gtest.h>

#include <sstream>

#include "local-providers/core/base64.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/crypto/hpke.hpp"
#include "tests/relay/test_support.hpp"

namespace orv::relay {
namespace {

using testing::hex;
using testing::unhex;

// The build supplies the directory as a macro; both vector files are looked up in it.
const std::filesystem::path kData = ORV_RELAY_TEST_DATA;

// Loads the RFC 9180 file afresh for each test. The map is a multimap because some names, such as
// "encryption" and "export", occur several times; those are read with equal_range, and one()
// serves the names that occur once.
class Rfc9180 : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = testing::read_vector_file(kData / "rfc9180-a2-1-x25519-sha256-chacha20poly1305-base.txt");
    // A fatal failure in SetUp keeps the test body from running, so a missing or empty file is
    // reported here once and not as a row of mismatches.
    ASSERT_FALSE(v_.empty());
  }
  // An absent name gives an empty string, which then fails the comparison with a computed value
  // instead of dereferencing the end iterator.
  std::string one(const std::string& name) const {
    auto it = v_.find(name);
    return it == v_.end() ? std::string() : it->second;
  }
  std::vector<std::uint8_t> bytes(const std::string& name) const { return unhex(one(name)); }
  std::multimap<std::string, std::string> v_;
};

// The ids name base mode, X25519 with HKDF-SHA256, HKDF-SHA256 and ChaCha20-Poly1305. A file for
// another suite fails here with a clear cause, while the tests below would only show differing
// bytes.
TEST_F(Rfc9180, SuiteIsTheRelaysOne) {
  EXPECT_EQ(one("mode"), "00");
  EXPECT_EQ(one("kem_id"), "0020");
  EXPECT_EQ(one("kdf_id"), "0001");
  EXPECT_EQ(one("aead_id"), "0003");
}

// Follows the key schedule in its own order, from key pairs through the shared secret to the
// context, so the first mismatch points at the step that went wrong.
TEST_F(Rfc9180, DerivedKeyPairsEncapsulationAndKeySchedule) {
  auto recipient = hpke::derive_key_pair(bytes("ikmR"));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(hex(recipient->secret.span()), one("skRm"));
  EXPECT_EQ(hex(recipient->public_key), one("pkRm"));
  auto ephemeral = hpke::derive_key_pair(bytes("ikmE"));
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(hex(ephemeral->secret.span()), one("skEm"));
  EXPECT_EQ(hex(ephemeral->public_key), one("pkEm"));

  const auto ikm_e = bytes("ikmE");
  auto sent = hpke::encap(recipient->public_key, std::span<const std::uint8_t>(ikm_e));
  ASSERT_TRUE(sent);
  EXPECT_EQ(hex(sent->enc), one("enc"));
  EXPECT_EQ(hex(sent->shared_secret.span()), one("shared_secret"));
  // Decapsulation takes the recipient's public key as well as its secret because the shared secret
  // is bound to both enc and that public key.
  auto received = hpke::decap(sent->enc, recipient->secret.span(), recipient->public_key);
  ASSERT_TRUE(received);
  EXPECT_EQ(hex(received->span()), one("shared_secret"));

  // The schedule's inputs, from the labelled extracts.
  const auto suite = hpke::hpke_suite_id();
  // Base mode has no pre-shared key, yet the hash of the empty id still goes into the context.
  auto psk_id_hash = hpke::labeled_extract(suite, {}, "psk_id_hash", {});
  auto info_hash = hpke::labeled_extract(suite, {}, "info_hash", bytes("info"));
  ASSERT_TRUE(psk_id_hash && info_hash);
  // The context is the mode byte 00 followed by the two 32-byte hashes: 65 bytes, or 130 hex
  // digits.
  EXPECT_EQ("00" + hex(psk_id_hash->span()) + hex(info_hash->span()), one("key_schedule_context"));
  // The shared secret is the salt here and the empty pre-shared key is the input; swapping them
  // would give another secret.
  auto secret = hpke::labeled_extract(suite, received->span(), "secret", {});
  ASSERT_TRUE(secret);
  EXPECT_EQ(hex(secret->span()), one("secret"));

  auto context = hpke::setup_base_receiver(bytes("enc"), recipient->secret.span(), recipient->public_key,
                                           bytes("info"));
  ASSERT_TRUE(context);
  EXPECT_EQ(hex(context->key().span()), one("key"));
  EXPECT_EQ(hex(context->base_nonce().span()), one("base_nonce"));
  EXPECT_EQ(hex(context->exporter_secret().span()), one("exporter_secret"));
}

TEST_F(Rfc9180, EncryptionsAtTheListedSequenceNumbers) {
  const auto ikm_e = bytes("ikmE");
  auto recipient = hpke::derive_key_pair(bytes("ikmR"));
  ASSERT_TRUE(recipient);
  auto sender = hpke::setup_base_sender(recipient->public_key, bytes("info"), std::span<const std::uint8_t>(ikm_e));
  auto receiver = hpke::setup_base_receiver(bytes("enc"), recipient->secret.span(), recipient->public_key,
                                            bytes("info"));
  ASSERT_TRUE(sender && receiver);
  const auto pt = bytes("pt");
  int checked = 0;
  // Each entry is one line of fields split at white space: sequence number, associated data, nonce
  // and ciphertext. The contexts take the number as an argument, so the listed numbers need not
  // follow one another.
  for (auto [it, end] = v_.equal_range("encryption"); it != end; ++it) {
    std::istringstream fields(it->second);
    std::uint64_t seq = 0;
    std::string aad, nonce, ct;
    fields >> seq >> aad >> nonce >> ct;
    SCOPED_TRACE("seq " + std::to_string(seq));
    // The nonce is the base nonce XORed with the sequence number, right aligned: sequence 0 gives
    // the base nonce itself and sequence 1 flips its lowest bit.
    EXPECT_EQ(hex(sender->context.nonce(seq)), nonce);
    auto sealed = sender->context.seal(seq, unhex(aad), pt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), ct);
    // Opens the ciphertext from the file, not the one just sealed, so the receiver is checked on
    // its own.
    auto opened = receiver->open(seq, unhex(aad), unhex(ct));
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(opened->span()), one("pt"));
    ++checked;
  }
  // An empty range would skip the loop and pass, so the number of entries is checked too.
  EXPECT_EQ(checked, 5);
}

TEST_F(Rfc9180, Exports) {
  auto recipient = hpke::derive_key_pair(bytes("ikmR"));
  ASSERT_TRUE(recipient);
  auto context = hpke::setup_base_receiver(bytes("enc"), recipient->secret.span(), recipient->public_key,
                                           bytes("info"));
  ASSERT_TRUE(context);
  int checked = 0;
  for (auto [it, end] = v_.equal_range("export"); it != end; ++it) {
    std::istringstream fields(it->second);
    std::string exporter_context, value;
    std::size_t length = 0;
    fields >> exporter_context >> length >> value;
    // A lone dash stands for the empty exporter context, since extraction from a stream skips
    // white space and could not yield an empty field.
    if (exporter_context == "-") exporter_context.clear();
    auto exported = context->export_secret(unhex(exporter_context), length);
    ASSERT_TRUE(exported);
    EXPECT_EQ(hex(exported->span()), value) << "context " << exporter_context;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

TEST(Rfc8032, Test1SignsTheEmptyMessage) {
  auto v = testing::read_vector_file(kData / "rfc8032-7-1-test-1.txt");
  // Makes sure that the find below does not return the end iterator, and that the key is not
  // listed twice.
  ASSERT_EQ(v.count("secret_key"), 1u);
  // Ed25519 keys are stored as their seed; the encryption half is any valid secret.
  const auto seed = unhex(v.find("secret_key")->second);
  const std::vector<std::uint8_t> any_secret(32, 7);
  // The stored form is two base64url parts joined by a dot, the signing seed first and the
  // encryption secret second.
  const std::string keys_text = base64url_encode(seed) + "." + base64url_encode(any_secret);
  auto keys = parse_device_keys(keys_text);
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(hex(keys->signing_public_key()), v.find("public_key")->second);
  // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
  // published one.
  auto signature = keys->sign(unhex(v.find("message")->second));
  ASSERT_TRUE(signature);
  EXPECT_EQ(hex(*signature), v.find("signature")->second);
}

}  // namespace
}  // namespace orv::relay
