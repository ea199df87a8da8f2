/*
 * Checks the device's key text, the stored device record and the signed proofs made from those
 * keys, from the smallest format rule up to a finished token. Fixed seeds and secrets give exact
 * expected strings, while freshly made keys are tested by reading them back and by their bit
 * patterns. The record tests go through an in-memory key store that can be told to fail.
 * Signatures are verified with OpenSSL directly, so the check does not lean on the code that
 * signed.
 */
#include <gtest/gtest.h>


#include <boost/json.hpp>
#include <openssl/evp.h>

#include "local-providers/core/base64.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/crypto/hpke.hpp"
#include "tests/relay/test_support.hpp"

namespace orv::relay {
namespace {

using testing::hex;

std::string b64(std::size_t size, std::uint8_t fill) { return base64url_encode(std::vector<std::uint8_t>(size, fill)); }

const std::string kSeed = b64(32, 0x11);
const std::string kSecret = b64(32, 0x22);
// The key text is the signing seed, a dot and the encryption secret. Each half is 32 bytes, which
// is 43 characters of unpadded base64url.
const std::string kKeys = kSeed + "." + kSecret;

// The message shows the order of the checks: first the dot, then the decoding of both halves, then
// the length of the seed and last that of the secret. A second dot is not taken as a separator; it
// stays in the secret's text and fails to decode there.
TEST(DeviceKeys, ParseRefusals) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {kSeed + kSecret, "the stored device key is malformed"},
      {"", "the stored device key is malformed"},
      {kSeed + "." + kSecret.substr(0, 20) + "." + kSecret.substr(20), "a frame field is not base64url"},
      {kSeed + "=." + kSecret, "a frame field is not base64url"},
      {kSeed + "." + kSecret + "=", "a frame field is not base64url"},
      {kSeed.substr(0, 42) + "B." + kSecret, "a frame field is not base64url"},
      {kSeed + "." + kSecret.substr(0, 42) + "+", "a frame field is not base64url"},
      {b64(31, 1) + "." + kSecret, "the stored signing key is malformed"},
      {b64(33, 1) + "." + kSecret, "the stored signing key is malformed"},
      {"." + kSecret, "the stored signing key is malformed"},
      {kSeed + "." + b64(31, 1), "the stored encryption key is malformed"},
      {kSeed + "." + b64(33, 1), "the stored encryption key is malformed"},
      // The seed is judged before the secret, but both are decoded first.
      {b64(31, 1) + "." + b64(33, 1), "the stored signing key is malformed"},
      {b64(31, 1) + ".!", "a frame field is not base64url"},
  };
  for (const auto& c : cases) {
    auto keys = parse_device_keys(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().kind, EngineErrorKind::Protocol);
    EXPECT_EQ(keys.error().message, c.message) << c.text;
  }
  EXPECT_TRUE(parse_device_keys(kKeys));
}

// 32 bytes are 256 bits, and 42 characters carry 252 of them, so the last character holds 4 bits
// of data and 2 bits that must be zero. Only characters whose value is a multiple of 4 qualify: A
// is 0, E is 4, and so on up to 8, which is 60. That leaves 16 of the 64.
TEST(DeviceKeys, OnlyCanonicalFinalCharactersOf32ByteKeysAreAccepted) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string canonical = "AEIMQUYcgkosw048";
  for (char last : alphabet) {
    const std::string secret = kSecret.substr(0, 42) + last;
    const bool accepted = parse_device_keys(kSeed + "." + secret).has_value();
    EXPECT_EQ(accepted, canonical.find(last) != std::string::npos) << last;
  }
}

// Clamping clears the low three bits of the first byte, clears the top bit of the last byte and
// sets the bit below it. From all ones, ff becomes f8 at the front and 7f at the end. The public
// key must belong to the clamped bytes.
TEST(DeviceKeys, AnUnclampedSecretIsClampedOnReading) {
  auto keys = parse_device_keys(kSeed + "." + b64(32, 0xff));
  ASSERT_TRUE(keys);
  std::vector<std::uint8_t> clamped(32, 0xff);
  clamped[0] = 0xf8;
  clamped[31] = 0x7f;
  EXPECT_EQ(hex(keys->encryption_secret().span()), hex(clamped));
  auto expected_public = hpke::x25519_public_key(clamped);
  ASSERT_TRUE(expected_public);
  EXPECT_EQ(hex(keys->encryption_public_key()), hex(*expected_public));
}

TEST(DeviceKeys, MadeKeysAreReadBackFromTheirText) {
  auto made = make_device_keys();
  ASSERT_TRUE(made);
  // 43 characters, the dot and 43 more.
  EXPECT_EQ(made->keys_text.size(), 87u);
  auto again = parse_device_keys(made->keys_text.view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signing_public_key(), made->keys.signing_public_key());
  EXPECT_EQ(again->encryption_public_key(), made->keys.encryption_public_key());
  const auto& secret = made->keys.encryption_secret();
  // The low three bits of the first byte must be clear and the top two bits of the last must be
  // 01, the same clamping seen on a random key.
  EXPECT_EQ(secret[0] & 7, 0);
  EXPECT_EQ(secret[31] & 0xc0, 0x40);
  auto other = make_device_keys();
  ASSERT_TRUE(other);
  EXPECT_NE(other->keys_text.view(), made->keys_text.view());
}

TEST(DeviceKeys, TheEncryptionKeyIsDerivedFromIkmAndClamped) {
  const std::vector<std::uint8_t> seed(32, 3);
  const std::vector<std::uint8_t> ikm(32, 4);
  auto made = device_keys_from(seed, ikm);
  ASSERT_TRUE(made);
  auto derived = hpke::derive_key_pair(ikm);
  ASSERT_TRUE(derived);
  // Clamps the derived secret in place, so both comparisons below use the clamped bytes; the key
  // text has to store those and not the raw derivation.
  clamp_x25519(std::span<std::uint8_t, 32>(derived->secret.data(), 32));
  EXPECT_EQ(hex(made->keys.encryption_secret().span()), hex(derived->secret.span()));
  EXPECT_EQ(made->keys_text.view(), base64url_encode(seed) + "." + base64url_encode(derived->secret.span()));
}

// A record is the device id, the pairing time and the two key halves, joined by dots. The id may
// be empty. The time takes one leading plus but no minus, space or second sign, and must fit 64
// bits, so 18446744073709551616 is one too many.
TEST(DeviceRecord, ReadingTheStoredText) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint64_t>> expected;
  } cases[] = {
      {"dev-1.12." + kKeys, std::pair<std::string, std::uint64_t>{"dev-1", 12}},
      {".12." + kKeys, std::pair<std::string, std::uint64_t>{"", 12}},
      {"d.+12." + kKeys, std::pair<std::string, std::uint64_t>{"d", 12}},
      {"d.18446744073709551615." + kKeys, std::pair<std::string, std::uint64_t>{"d", 18446744073709551615ull}},
      {"d.18446744073709551616." + kKeys, std::nullopt},
      {"d.." + kKeys, std::nullopt},
      {"d.-1." + kKeys, std::nullopt},
      {"d.+." + kKeys, std::nullopt},
      {"d.++1." + kKeys, std::nullopt},
      {"d.1a." + kKeys, std::nullopt},
      {"d. 1." + kKeys, std::nullopt},
      {"d.12", std::nullopt},
      {"d", std::nullopt},
      {"d.12." + kSeed, std::nullopt},
      {"d.12." + kKeys + ".x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = read_device_record(c.text);
    ASSERT_EQ(record.has_value(), c.expected.has_value()) << c.text;
    if (!record) continue;
    EXPECT_EQ(record->device_id, c.expected->first);
    EXPECT_EQ(record->paired_at, c.expected->second);
  }
}

TEST(DeviceRecord, LoadSaveAndDeleteThroughTheKeyStore) {
  MemoryKeyStore store;
  EXPECT_FALSE(load_device_record(store));

  auto made = make_device_keys();
  ASSERT_TRUE(made);
  ASSERT_TRUE(save_device_record(store, "device-7", 1700000000, made->keys_text.view()));
  auto stored = store.key_store_read("relay:device");
  // Two levels to check: the outer one says the read worked, the inner one that an entry was
  // there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), "device-7.1700000000." + std::string(made->keys_text.view()));
  auto record = load_device_record(store);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->device_id, "device-7");
  EXPECT_EQ(record->paired_at, 1700000000u);
  EXPECT_EQ(record->keys.encryption_public_key(), made->keys.encryption_public_key());

  // A store that cannot be read reads as no record.
  store.fail(MemoryKeyStore::Operation::Read, new_engine_error(EngineErrorKind::Unavailable, "the key could not be read"));
  EXPECT_FALSE(load_device_record(store));
  // Clears the injected error, so that the next refusal can only come from the malformed text.
  store.heal();

  // A malformed entry reads as absent and stays where it is.
  ASSERT_TRUE(store.key_store_save("relay:device", SecretString("device-7.x." + std::string(made->keys_text.view()))));
  EXPECT_FALSE(load_device_record(store));
  EXPECT_TRUE(store.contains("relay:device"));

  ASSERT_TRUE(delete_device_record(store));
  EXPECT_FALSE(store.contains("relay:device"));
  // Deleting a record that is already gone still counts as success.
  EXPECT_TRUE(delete_device_record(store));
}

// A FILETIME counts steps of 100 ns, so 10000000 make a second and the remainder is dropped:
// 19999999 steps past the epoch are still second 1. Times before 1970 give 0 instead of wrapping
// round to a huge unsigned number.
TEST(Clock, FiletimeToUnixSeconds) {
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {kUnixEpochFiletime, 0},
      {kUnixEpochFiletime + 10000000, 1},
      {kUnixEpochFiletime + 19999999, 1},
      {kUnixEpochFiletime - 1, 0},
      {0, 0},
      {-5, 0},
      {kUnixEpochFiletime + 17000000000000000, 1700000000},
  };
  for (const auto& [filetime, seconds] : cases) EXPECT_EQ(filetime_to_unix_seconds(filetime), seconds) << filetime;
  EXPECT_GT(filetime_to_unix_seconds(current_filetime()), 1700000000u);
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value; a bad part
// is recorded as a failure and read as empty text.
std::string decode_part(std::string_view part) {
  auto bytes = base64url_decode(part);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The parts are views into the token, so the token must outlive them. Empty parts are kept: "a."
// gives "a" and "".
std::vector<std::string_view> split_token(std::string_view token) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = token.find('.');
    parts.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) break;
    token.remove_prefix(dot + 1);
  }
  return parts;
}

bool verifies(const DeviceKeys& keys, std::string_view signing_input, std::string_view signature_part) {
  auto signature = base64url_decode(signature_part);
  if (!signature) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys.signing_public_key().data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the whole input goes in one call. The
  // chain stops at the first failure, and both free functions accept null.
  const bool ok = key && ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(signing_input.data()),
                                   signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(DpopProof, HeaderClaimsAndSignatureAreExact) {
  auto keys = parse_device_keys(kKeys);
  ASSERT_TRUE(keys);
  const std::int64_t at = kUnixEpochFiletime + 17000000123456789;  // 1700000012.3456789 s
  auto token = make_dpop_proof_at(*keys, "GET", "wss://chat.example/desktop/relay?device_id=a\"b", at);
  ASSERT_TRUE(token) << token.error().message;
  const auto parts = split_token(*token);
  ASSERT_EQ(parts.size(), 3u);

  const std::string x = base64url_encode(keys->signing_public_key());
  EXPECT_EQ(decode_part(parts[0]),
            R"({"alg":"EdDSA","jwk":{"crv":"Ed25519","kty":"OKP","x":")" + x + R"("},"typ":"dpop+jwt"})");
  const std::string claims = decode_part(parts[1]);
  // The jti differs on each run, so it is taken from the claims and put back into the expected
  // string, which lets the rest be compared exactly.
  const std::string jti = boost::json::parse(claims).as_object().at("jti").as_string().c_str();
  EXPECT_EQ(jti.size(), 43u);
  EXPECT_EQ(claims, R"({"htm":"GET","htu":"wss://chat.example/desktop/relay?device_id=a\"b","iat":1700000012,"jti":")" +
                        jti + "\"}");
  // A 64-byte signature takes 86 characters.
  EXPECT_EQ(parts[2].size(), 86u);
  // The signature covers the header, the dot and the claims, but not the dot before the signature.
  EXPECT_TRUE(verifies(*keys, token->substr(0, parts[0].size() + 1 + parts[1].size()), parts[2]));
}

// Key, method, address and time are equal, so the headers match and the jti alone makes the claims
// differ. Ed25519 is deterministic, so the signatures differ just because the claims do.
TEST(DpopProof, EveryProofIsFresh) {
  auto keys = parse_device_keys(kKeys);
  ASSERT_TRUE(keys);
  const std::int64_t at = kUnixEpochFiletime + 17000000000000000;
  auto a = make_dpop_proof_at(*keys, "POST", "https://chat.example/desktop/pairings", at);
  auto b = make_dpop_proof_at(*keys, "POST", "https://chat.example/desktop/pairings", at);
  ASSERT_TRUE(a && b);
  const auto pa = split_token(*a);
  const auto pb = split_token(*b);
  EXPECT_EQ(pa[0], pb[0]);
  EXPECT_NE(pa[1], pb[1]);
  EXPECT_NE(pa[2], pb[2]);
}

// The epoch itself is accepted and one step earlier is refused. The conversion to seconds gives 0
// for both, so its result alone could not tell them apart.
TEST(DpopProof, AClockBefore1970Fails) {
  auto keys = parse_device_keys(kKeys);
  ASSERT_TRUE(keys);
  auto token = make_dpop_proof_at(*keys, "GET", "wss://x", kUnixEpochFiletime - 1);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, EngineErrorKind::Protocol);
  EXPECT_EQ(token.error().message, "the clock is before 1970");
  EXPECT_TRUE(make_dpop_proof_at(*keys, "GET", "wss://x", kUnixEpochFiletime));
}

}  // namespace
}  // namespace orv::relay
