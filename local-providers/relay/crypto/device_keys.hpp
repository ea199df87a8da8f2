// The device's own keys: an Ed25519 signing key that proves the device's
// identity to the service, and an X25519 key pair to which the service seals
// every relay request. Their text form, the stored pairing record under the
// credential-store account "relay:device", and the DPoP proof token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/relay/crypto/hpke.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace orv::relay {

using PublicKey32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// 32 bytes from OpenSSL's generator; unavailable "no random bytes" otherwise.
Result<SecretBytes> random_32_bytes();

// Canonical unpadded base64url (RFC 4648 section 5); protocol "a frame field
// is not base64url" otherwise.
Result<std::vector<std::uint8_t>> decode_frame_field(std::string_view text);
Result<SecretBytes> decode_frame_field_secret(std::string_view text);

// 100-nanosecond units since 1601-01-01 UTC, the unit the relay's clock rules
// are written in. 116444736000000000 is the Unix epoch.
inline constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;
// The system clock (CLOCK_REALTIME) as such a count.
std::int64_t current_filetime() noexcept;
// Whole Unix seconds, rounded down; 0 for any time before 1970.
std::uint64_t filetime_to_unix_seconds(std::int64_t filetime) noexcept;

// RFC 7748 clamping: bits 0-2 of byte 0 and bit 7 of byte 31 cleared, bit 6 of byte 31 set.
void clamp_x25519(std::span<std::uint8_t, 32> secret) noexcept;

class DeviceKeys {
 public:
  DeviceKeys(DeviceKeys&&) noexcept = default;
  DeviceKeys& operator=(DeviceKeys&&) noexcept = default;
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;
  ~DeviceKeys() = default;

  const PublicKey32& signing_public_key() const noexcept { return signing_public_key_; }
  // Always in clamped form.
  const SecretBytes& encryption_secret() const noexcept { return encryption_secret_; }
  const PublicKey32& encryption_public_key() const noexcept { return encryption_public_key_; }
  // The same secret imported once into OpenSSL, for opening requests.
  const hpke::X25519Key& encryption_key() const noexcept { return encryption_key_; }

  // Ed25519 (RFC 8032, pure) over `message`.
  Result<Signature64> sign(std::span<const std::uint8_t> message) const;

 private:
  friend Result<DeviceKeys> parse_device_keys(std::string_view text);
  struct PkeyFree { void operator()(EVP_PKEY* key) const noexcept; };
  DeviceKeys() = default;

  std::unique_ptr<EVP_PKEY, PkeyFree> signing_key_;  // holds the seed; OpenSSL wipes it on free
  PublicKey32 signing_public_key_{};
  SecretBytes encryption_secret_;
  hpke::X25519Key encryption_key_;
  PublicKey32 encryption_public_key_{};
};

// The keys text, base64url(seed) "." base64url(clamped X25519 secret), 87
// characters. Failures, all protocol: "the stored device key is malformed" (no
// full stop), "a frame field is not base64url", "the stored signing key is
// malformed", "the stored encryption key is malformed". Every decoded buffer
// is wiped.
Result<DeviceKeys> parse_device_keys(std::string_view text);

struct NewDeviceKeys {
  SecretString keys_text;
  DeviceKeys keys;  // read back from keys_text
};
// A fresh Ed25519 seed and an X25519 key derived with RFC 9180 DeriveKeyPair
// from fresh input keying material.
Result<NewDeviceKeys> make_device_keys();
// The same from given seed and ikm (32 bytes each).
Result<NewDeviceKeys> device_keys_from(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> ikm);

// ---- The stored pairing ----

inline constexpr std::string_view kDeviceAccount = device_account;  // "relay:device"

struct DeviceRecord {
  std::string device_id;
  std::uint64_t paired_at = 0;  // Unix seconds
  DeviceKeys keys;
};

// device_id "." paired_at "." keys text.
SecretString device_record_text(std::string_view device_id, std::uint64_t paired_at, std::string_view keys_text);
// Reads the stored text; every fault reads as no record.
std::optional<DeviceRecord> read_device_record(std::string_view text);
// Reads the account "relay:device"; a store error or a malformed entry reads
// as no record. The text read is wiped on every path.
std::optional<DeviceRecord> load_device_record(KeyStore& store);
Result<void> save_device_record(KeyStore& store, std::string_view device_id, std::uint64_t paired_at,
                                std::string_view keys_text);
// Removes the stored pairing (a missing entry is a success).
Result<void> delete_device_record(KeyStore& store);

// ---- Proof of possession (DPoP, RFC 9449) ----

// A compact JWS: header {"alg":"EdDSA","jwk":{"crv":"Ed25519","kty":"OKP","x":…},"typ":"dpop+jwt"},
// claims {"htm":method,"htu":url,"iat":seconds,"jti":43 characters of fresh randomness},
// signed with the device's Ed25519 key. `url` is used as given.
Result<std::string> make_dpop_proof(const DeviceKeys& keys, std::string_view method, std::string_view url);
// The same at a given clock reading (FILETIME units); protocol "the clock is
// before 1970" for a reading before the Unix epoch.
Result<std::string> make_dpop_proof_at(const DeviceKeys& keys, std::string_view method, std::string_view url,
                                       std::int64_t now_filetime);

}  // namespace orv::relay
