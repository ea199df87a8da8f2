// Minisign signatures, checked with OpenSSL.
//
// A public key file is an untrusted comment line and the base64 of "Ed", an
// 8-byte key id and a 32-byte Ed25519 key. A signature file is an untrusted
// comment line, the base64 of "ED" (the file was hashed with BLAKE2b-512
// first), the signer's key id and the 64-byte signature over that hash, a
// "trusted comment: " line, and the base64 of the global signature over the
// signature and the trusted comment. We accept only the hashed form: the
// package is hashed as it streams in, never held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv::updater {

using KeyId = std::array<std::uint8_t, 8>;
using Prehash = std::array<std::uint8_t, 64>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text (comment line optional), or the base64 of the whole file.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// The signature file's text, or the base64 of the whole file (as manifests carry it).
Result<MinisignSignature> parse_signature(std::string_view text);

// The value of the "version:" field of a trusted comment (fields are separated
// by blanks or tabs), or none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// BLAKE2b-512 of a stream, fed piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Prehash finish();

 private:
  void* ctx_;
};

// Checks, in this order: the key id, the signature over `prehash`, the global
// signature over signature and trusted comment, and, when `version` is given,
// that the trusted comment states exactly that version.
Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature, const Prehash& prehash,
                    std::optional<std::string_view> version);

inline constexpr std::string_view kMalformedSignature = "the update signature is malformed";
inline constexpr std::string_view kWrongKey = "the update was signed with another key";
inline constexpr std::string_view kBadSignature = "the update signature does not match the package";
inline constexpr std::string_view kBadGlobalSignature = "the update signature's trusted comment was altered";
inline constexpr std::string_view kNoSignedVersion = "the update signature states no version";

}  // namespace orv::updater
