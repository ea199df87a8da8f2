/*
 * Hashes bytes with OpenSSL's one-shot SHA256 and spells the digest in hexadecimal.
 */
#include "local-providers/workspace/digest.hpp"

#include <openssl/sha.h>

namespace orv::workspace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // The high four bits come first: byte 0x3a is written as 3a.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace orv::workspace
