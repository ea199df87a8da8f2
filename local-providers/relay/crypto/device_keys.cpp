/*
 * Builds, parses, stores and uses the device's two private keys. New random material is encoded as
 * the keys text and at once parsed back, so fresh and stored keys pass through the same checks.
 * The stored record puts the device id and pairing time in front of that text, and loading splits
 * them off again before parsing. The parsed keys then sign proof tokens, whose time claim comes
 * from the clock helpers here.
 */
#include "local-providers/relay/crypto/device_keys.hpp"

#include <charconv>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "local-providers/core/base64.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/relay/crypto/hpke.hpp"

namespace orv::relay {
namespace {

using Kind = EngineErrorKind;
constexpr std::string_view kNotBase64url = "a frame field is not base64url";

struct MdCtxFree { void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); } };

}  // namespace

// Defined here because the header only forward-declares EVP_PKEY and doesn't include OpenSSL.
void DeviceKeys::PkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

Result<SecretBytes> random_32_bytes() {
  SecretBytes bytes(32);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail(Kind::Unavailable, "no random bytes");
  return bytes;
}

Result<std::vector<std::uint8_t>> decode_frame_field(std::string_view text) {
  auto decoded = base64url_decode(text);
  if (!decoded) return fail(Kind::Protocol, kNotBase64url);
  return std::move(*decoded);
}

Result<SecretBytes> decode_frame_field_secret(std::string_view text) {
  auto decoded = base64url_decode_secret(text);
  if (!decoded) return fail(Kind::Protocol, kNotBase64url);
  return std::move(*decoded);
}

std::int64_t current_filetime() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // One second is 10000000 units and one unit is 100 ns: tv_sec 1 with tv_nsec 250 gives 10000000
  // + 2 on top of the epoch constant.
  return static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + kUnixEpochFiletime;
}

std::uint64_t filetime_to_unix_seconds(std::int64_t filetime) noexcept {
  // The test must come before the unsigned cast, or an earlier time would wrap to a huge count. A
  // reading 19999999 units past the epoch gives 1.
  if (filetime < kUnixEpochFiletime) return 0;
  return static_cast<std::uint64_t>(filetime - kUnixEpochFiletime) / 10000000;
}

void clamp_x25519(std::span<std::uint8_t, 32> secret) noexcept {
  // Clamping twice changes nothing, so text that already holds a clamped secret can pass through
  // here again. A last byte of 0x00 becomes 0x40 and 0xFF becomes 0x7F.
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
}

Result<Signature64> DeviceKeys::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Signature64 signature{};
  std::size_t size = signature.size();
  // No digest is named because Ed25519 hashes internally and signs in a single call. size goes in
  // as the buffer's capacity and comes back as the length written. The null test makes moved-from
  // keys fail here.
  if (!ctx || !signing_key_ ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, signing_key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size())
    return fail(Kind::Protocol, "the proof could not be signed");
  return signature;
}

Result<DeviceKeys> parse_device_keys(std::string_view text) {
  // The full stop isn't in the base64url alphabet, so the first one is the separator and a second
  // one makes the secret's decoding fail.
  const auto stop = text.find('.');
  if (stop == std::string_view::npos) return fail(Kind::Protocol, "the stored device key is malformed");
  // Both buffers are SecretBytes: wiped on every path out of here.
  auto seed = decode_frame_field_secret(text.substr(0, stop));
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto secret = decode_frame_field_secret(text.substr(stop + 1));
  if (!secret) return std::unexpected(std::move(secret.error()));

  DeviceKeys keys;
  if (seed->size() != 32) return fail(Kind::Protocol, "the stored signing key is malformed");
  // The text holds only the private halves; both public keys are computed from them here, so they
  // can't disagree with the secrets.
  keys.signing_key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  std::size_t public_size = keys.signing_public_key_.size();
  if (!keys.signing_key_ ||
      EVP_PKEY_get_raw_public_key(keys.signing_key_.get(), keys.signing_public_key_.data(), &public_size) != 1 ||
      public_size != keys.signing_public_key_.size())
    return fail(Kind::Protocol, "the stored signing key is malformed");

  if (secret->size() != 32) return fail(Kind::Protocol, "the stored encryption key is malformed");
  // Clamp before the import, so that the imported key and the bytes kept in encryption_secret_ are
  // the same scalar.
  clamp_x25519(std::span<std::uint8_t, 32>(secret->data(), 32));
  auto encryption_key = hpke::X25519Key::import(secret->span());
  if (!encryption_key) return fail(Kind::Protocol, "the stored encryption key is malformed");
  auto encryption_public = encryption_key->public_key();
  if (!encryption_public) return fail(Kind::Protocol, "the stored encryption key is malformed");
  keys.encryption_key_ = std::move(*encryption_key);
  keys.encryption_secret_ = std::move(*secret);
  keys.encryption_public_key_ = *encryption_public;
  return keys;
}

Result<NewDeviceKeys> device_keys_from(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> ikm) {
  if (seed.size() != 32 || ikm.size() != 32) return fail(Kind::Protocol, "the device key material is malformed");
  auto pair = hpke::derive_key_pair(ikm);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // derive_key_pair returns the secret unclamped, while the text must hold the clamped form.
  // X25519 clamps on use, so the public key stays the same.
  clamp_x25519(std::span<std::uint8_t, 32>(pair->secret.data(), 32));
  std::string seed_text = base64url_encode(seed);
  std::string secret_text = base64url_encode(pair->secret.span());
  // Two 32-byte values encode to 43 characters each, so the capacity is 43 + 1 + 43 = 87.
  SecretString keys_text = SecretString::with_capacity(seed_text.size() + 1 + secret_text.size());
  keys_text.append(seed_text);
  keys_text.append(".");
  keys_text.append(secret_text);
  // These plain strings hold the private keys in encoded form, so they are wiped before the parse
  // below can return early.
  wipe_string(seed_text);
  wipe_string(secret_text);
  auto keys = parse_device_keys(keys_text.view());
  if (!keys) return std::unexpected(std::move(keys.error()));
  return NewDeviceKeys{std::move(keys_text), std::move(*keys)};
}

Result<NewDeviceKeys> make_device_keys() {
  // The seed and the ikm are drawn separately, so neither key can be worked out from the other.
  auto seed = random_32_bytes();
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto ikm = random_32_bytes();
  if (!ikm) return std::unexpected(std::move(ikm.error()));
  return device_keys_from(seed->span(), ikm->span());
}

SecretString device_record_text(std::string_view device_id, std::uint64_t paired_at, std::string_view keys_text) {
  const std::string seconds = std::to_string(paired_at);
  // The extra 2 is for the two full stops. An id "abc" paired at 1700000000 gives
  // "abc.1700000000." followed by the keys text.
  SecretString text = SecretString::with_capacity(device_id.size() + seconds.size() + keys_text.size() + 2);
  text.append(device_id);
  text.append(".");
  text.append(seconds);
  text.append(".");
  text.append(keys_text);
  return text;
}

std::optional<DeviceRecord> read_device_record(std::string_view text) {
  // Only the first two full stops split the record; the third belongs to the keys text. A device
  // id must therefore contain none.
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view device_id = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  const auto second = rest.find('.');
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view seconds = rest.substr(0, second);
  // from_chars takes no plus sign, so one is skipped: "+5" reads as 5, while "+" and "++5" read as
  // no record.
  if (!seconds.empty() && seconds.front() == '+') seconds.remove_prefix(1);
  if (seconds.empty()) return std::nullopt;
  std::uint64_t paired_at = 0;
  const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), paired_at);
  // The end test refuses trailing characters, as in "12x"; a value too large for 64 bits sets the
  // error.
  if (error != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
  auto keys = parse_device_keys(rest.substr(second + 1));
  if (!keys) return std::nullopt;
  return DeviceRecord{std::string(device_id), paired_at, std::move(*keys)};
}

std::optional<DeviceRecord> load_device_record(KeyStore& store) {
  auto entry = store.key_store_read(kDeviceAccount);
  // A store error and a missing entry are separate results, and both are ruled out before the text
  // is read.
  if (!entry || !*entry) return std::nullopt;
  return read_device_record((*entry)->view());  // the SecretString wipes the text when it goes
}

Result<void> save_device_record(KeyStore& store, std::string_view device_id, std::uint64_t paired_at,
                                std::string_view keys_text) {
  const SecretString text = device_record_text(device_id, paired_at, keys_text);
  return store.key_store_save(kDeviceAccount, text);
}

Result<void> delete_device_record(KeyStore& store) { return store.key_store_delete(kDeviceAccount); }

Result<std::string> make_dpop_proof(const DeviceKeys& keys, std::string_view method, std::string_view url) {
  return make_dpop_proof_at(keys, method, url, current_filetime());
}

Result<std::string> make_dpop_proof_at(const DeviceKeys& keys, std::string_view method, std::string_view url,
                                       std::int64_t now_filetime) {
  // filetime_to_unix_seconds would turn such a reading into 0, so it is refused before an iat is
  // made from it.
  if (now_filetime < kUnixEpochFiletime) return fail(Kind::Protocol, "the clock is before 1970");
  const std::uint64_t iat = filetime_to_unix_seconds(now_filetime);
  auto nonce = random_32_bytes();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const std::string jti = base64url_encode(nonce->span());
  nonce->reset();

  std::string header = R"({"alg":"EdDSA","jwk":{"crv":"Ed25519","kty":"OKP","x":")";
  header += base64url_encode(keys.signing_public_key());
  header += R"("},"typ":"dpop+jwt"})";

  std::string claims = R"({"htm":)";
  // append_escaped has to supply the quotation marks as well, since the literals around it have
  // none. The jti is base64url and needs no escaping, so its quotes are written by hand.
  json::append_escaped(claims, method);
  claims += R"(,"htu":)";
  json::append_escaped(claims, url);
  claims += R"(,"iat":)";
  claims += std::to_string(iat);
  claims += R"(,"jti":")";
  claims += jti;
  claims += "\"}";

  std::string token = base64url_encode(header);
  token += '.';
  token += base64url_encode(claims);
  // The signature covers the exact bytes of header, full stop and claims, so token may only be
  // appended to after this.
  auto signature = keys.sign(hpke::as_bytes(token));
  if (!signature) return std::unexpected(std::move(signature.error()));
  token += '.';
  token += base64url_encode(*signature);
  return token;
}

}  // namespace orv::relay
