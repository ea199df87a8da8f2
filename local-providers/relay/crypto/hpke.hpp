// HPKE (RFC 9180), base mode, for the one suite the relay speaks:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305.
//
// Built on OpenSSL 3.0 primitives: X25519 through EVP_PKEY, HMAC-SHA256 for
// LabeledExtract/LabeledExpand, ChaCha20-Poly1305 through EVP_CIPHER. Every
// intermediate secret (the DH result, pseudo-random keys, the shared secret,
// the schedule's secret, key, base nonce and exporter secret) lives in a
// SecretBytes and is wiped when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"

struct evp_pkey_st;

namespace orv::hpke {

using Bytes = std::span<const std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr std::uint16_t kAeadChaCha20Poly1305 = 0x0003;
inline constexpr std::size_t kKeySize = 32;    // X25519 keys, enc, AEAD key
inline constexpr std::size_t kNonceSize = 12;  // AEAD nonce
inline constexpr std::size_t kTagSize = 16;    // Poly1305 tag

inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- HKDF-SHA256 with the RFC 9180 labels ("HPKE-v1" || suite_id || label) ----

// The KEM's suite id: "KEM" || I2OSP(0x0020, 2).
std::array<std::uint8_t, 5> kem_suite_id() noexcept;
// The schedule's suite id: "HPKE" || kem || kdf || aead, each two bytes big-endian.
std::array<std::uint8_t, 10> hpke_suite_id() noexcept;

Result<SecretBytes> labeled_extract(Bytes suite_id, Bytes salt, std::string_view label, Bytes ikm);
Result<SecretBytes> labeled_expand(Bytes suite_id, Bytes prk, std::string_view label, Bytes info,
                                   std::size_t length);

// ---- X25519 ----

struct KeyPair {
  SecretBytes secret;  // 32 bytes, as derived (X25519 clamps when it is used)
  PublicKey public_key{};
};

// An X25519 secret imported once into OpenSSL, for a key that opens many
// messages (importing computes the public key: a second scalar
// multiplication that every later use would otherwise repeat).
class X25519Key {
 public:
  X25519Key() noexcept = default;
  static Result<X25519Key> import(Bytes secret);
  X25519Key(X25519Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  X25519Key& operator=(X25519Key&& other) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key();

  bool valid() const noexcept { return key_ != nullptr; }
  Result<PublicKey> public_key() const;
  evp_pkey_st* get() const noexcept { return key_; }

 private:
  evp_pkey_st* key_ = nullptr;  // OpenSSL wipes the secret when it frees the key
};

// The public key of a 32-byte X25519 secret.
Result<PublicKey> x25519_public_key(Bytes secret);
// The X25519 shared secret. An all-zero result (a low-order peer key) fails
// with protocol "the request could not be opened"; the test takes the same
// time whatever the bytes are.
Result<SecretBytes> x25519(Bytes secret, Bytes peer_public);
Result<SecretBytes> x25519(const X25519Key& secret, Bytes peer_public);
// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256) (RFC 9180 section 7.1.3).
Result<KeyPair> derive_key_pair(Bytes ikm);

// ---- KEM ----

struct Encapsulation {
  SecretBytes shared_secret;
  PublicKey enc{};
};

// Encap(pkR) with the ephemeral key derived from `ikm_e` (RFC 9180 test
// vectors, the peer tests) or, when none is given, from 32 random bytes.
Result<Encapsulation> encap(Bytes recipient_public, std::optional<Bytes> ikm_e = std::nullopt);
// Decap(enc, skR); the recipient's public key is passed in so that it is not
// recomputed for every message.
Result<SecretBytes> decap(Bytes enc, Bytes recipient_secret, Bytes recipient_public);
Result<SecretBytes> decap(Bytes enc, const X25519Key& recipient_secret, Bytes recipient_public);

// ---- The context of one exchange ----

class Context {
 public:
  Context(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret) noexcept
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_secret_(std::move(exporter_secret)) {}

  const SecretBytes& key() const noexcept { return key_; }
  const SecretBytes& base_nonce() const noexcept { return base_nonce_; }
  const SecretBytes& exporter_secret() const noexcept { return exporter_secret_; }

  // base_nonce XOR I2OSP(seq, 12).
  std::array<std::uint8_t, kNonceSize> nonce(std::uint64_t seq) const noexcept;

  // Seal/Open at an explicit sequence number (the single-shot APIs use 0).
  Result<std::vector<std::uint8_t>> seal(std::uint64_t seq, Bytes aad, Bytes plaintext) const;
  Result<SecretBytes> open(std::uint64_t seq, Bytes aad, Bytes ciphertext) const;
  // Export(exporter_context, L) = LabeledExpand(exporter_secret, "sec", context, L).
  Result<SecretBytes> export_secret(Bytes exporter_context, std::size_t length) const;

 private:
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
};

// KeySchedule for mode_base (no PSK, empty psk_id).
Result<Context> key_schedule(const SecretBytes& shared_secret, Bytes info);

struct SenderSetup {
  PublicKey enc{};
  Context context;
};
Result<SenderSetup> setup_base_sender(Bytes recipient_public, Bytes info, std::optional<Bytes> ikm_e = std::nullopt);
Result<Context> setup_base_receiver(Bytes enc, Bytes recipient_secret, Bytes recipient_public, Bytes info);
Result<Context> setup_base_receiver(Bytes enc, const X25519Key& recipient_secret, Bytes recipient_public, Bytes info);

// ---- ChaCha20-Poly1305 (RFC 8439) ----

// Appends the 16-byte tag; `buffer` holds the plaintext before and the
// ciphertext after (the answers are sealed in place).
Result<void> aead_seal_in_place(Bytes key, Bytes nonce, Bytes aad, std::string& buffer);
Result<std::vector<std::uint8_t>> aead_seal(Bytes key, Bytes nonce, Bytes aad, Bytes plaintext);
// Ciphertext followed by its tag; the opened bytes are secret.
Result<SecretBytes> aead_open(Bytes key, Bytes nonce, Bytes aad, Bytes ciphertext);

}  // namespace orv::hpke
