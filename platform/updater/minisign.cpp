/*
 * Reads minisign keys and signatures and checks a package's hash against them with OpenSSL. Both
 * parsers first bring their input to plain text, then split it into lines and cut the decoded
 * bytes at fixed offsets. The package is fed to Blake2b512 piece by piece, and verify takes the
 * finished hash with the parsed key and signature. Parsing proves only the form; nothing in a
 * signature, its trusted comment included, is proven until verify succeeds.
 */
#include "platform/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "local-providers/core/base64.hpp"

namespace orv::updater {
namespace {

// Has no blank at its end, because trimmed lines lose theirs and an empty comment must still
// match.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Makes files with CRLF line ends read like those with LF.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. Empty lines at the end are dropped so that
// they don't upset the callers' line counts; "a\n\n" gives just "a". Empty lines in between are
// kept and do count.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The file's own text: given as is, or as the base64 of the whole file.
std::optional<std::string> file_text(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  // Without a comment line in front, just a single line of base64 is accepted.
  if (trimmed.find('\n') != std::string_view::npos) return std::nullopt;
  auto decoded = base64_decode(trimmed);
  if (!decoded) return std::nullopt;
  std::string out(decoded->begin(), decoded->end());
  // Decoded bytes that don't open with the comment mean that the input was no encoded file. The
  // line goes back undecoded, and parse_public_key decodes it itself; parse_signature refuses it,
  // as it wants four lines.
  if (std::string_view(out).starts_with(kUntrusted)) return out;
  // A bare key or signature line.
  return std::string(trimmed);
}

std::unexpected<EngineError> malformed(std::string_view what = kMalformedSignature) {
  return fail(EngineErrorKind::Unavailable, what);
}

// Checks no bounds: `bytes` must hold at least `from` + N elements, which the parsers ensure by
// testing exact sizes first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative values are both failures.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  constexpr std::string_view kBadKey = "the update signer's public key is malformed";
  auto file = file_text(text);
  if (!file) return malformed(kBadKey);
  auto lines = split_lines(*file);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return malformed(kBadKey);
  auto bytes = base64_decode(lines[0]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below. The size is tested before any byte is read.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return malformed(kBadKey);
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  auto file = file_text(text);
  if (!file) return malformed();
  auto lines = split_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed();
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return malformed();
  // "Ed" signs the file itself; only the hashed form "ED" is taken.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return malformed();
  MinisignSignature out;
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // The comment is kept without its prefix, which is the form the global signature covers. The
  // untrusted comment is dropped, as no signature covers it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

// From "timestamp:1\tversion:0.3.0" the first field is passed over and the second gives "0.3.0".
// Blanks in a row only make empty fields. An empty version counts as none.
std::optional<std::string> signed_version(std::string_view comment) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    if (field.starts_with("version:")) {
      // Two version fields would let a signer's comment say two things.
      if (found) return std::nullopt;
      found = std::string(field.substr(8));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_blake2b512(), nullptr);
}
Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (ctx_ != nullptr) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
void Blake2b512::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Ends the stream: call it once, after the last update. The 64 bytes of Prehash are exactly the
// size of this digest.
Prehash Blake2b512::finish() {
  Prehash out{};
  unsigned int length = 0;
  // A context that could not be made gives all zeros, which no signature covers.
  if (ctx_ != nullptr) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &length);
  return out;
}

Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature, const Prehash& prehash,
                    std::optional<std::string_view> version) {
  if (signature.key_id != key.key_id) return fail(EngineErrorKind::Unavailable, kWrongKey);
  // The signed message is the 64-byte hash, not the package itself.
  if (!ed25519_verify(key.key, signature.signature, prehash)) return fail(EngineErrorKind::Unavailable, kBadSignature);
  // The global signature covers the 64 raw signature bytes followed directly by the comment, which
  // ties this comment to this signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global)) {
    return fail(EngineErrorKind::Unavailable, kBadGlobalSignature);
  }
  // The version is read only now, after the global signature has proven the comment. The texts
  // must be equal to the letter: "v0.3.0" is not "0.3.0".
  if (version) {
    const auto stated = signed_version(signature.trusted_comment);
    if (!stated) return fail(EngineErrorKind::Unavailable, kNoSignedVersion);
    if (*stated != *version) {
      return fail(EngineErrorKind::Unavailable,
                  "the update signature is for version " + *stated + ", not " + std::string(*version));
    }
  }
  return {};
}

}  // namespace orv::updater
