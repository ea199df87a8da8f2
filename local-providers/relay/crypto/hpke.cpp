/*
 * Implements HPKE base mode (RFC 9180) on OpenSSL with X25519, HKDF-SHA256 and ChaCha20-Poly1305.
 * A sender makes an ephemeral key and a receiver uses its own key, and both reach the same
 * Diffie-Hellman result, which is expanded into a shared secret. The key schedule mixes in the
 * info text and yields a Context holding an AEAD key, a base nonce and an exporter secret. The
 * Context doesn't change after that and counts nothing: the caller passes the sequence number for
 * each message.
 */
#include "local-providers/relay/crypto/hpke.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace orv::hpke {
namespace {

using Kind = EngineErrorKind;

// Goes in front of the labelled input of every derivation. Both ends must use the same bytes, or
// their keys differ.
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::size_t kHashSize = 32;

struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One HMAC-SHA256 context initialised with its key and then fed in pieces,
// so that labelled inputs are never gathered into a copy of the secret.
class Hmac {
 public:
  // A failed step leaves ctx_ empty instead of throwing, so callers chain their updates and test
  // only the result of finish.
  explicit Hmac(Bytes key) {
    // A per-thread context with its digest fetched once; each MAC starts
    // from a copy of it, which skips the provider look-up of every init.
    thread_local const MacCtx base = [] {
      // If the set-up fails, this stays empty for the life of the thread and each Hmac made on it
      // reports failure.
      MacCtx ctx;
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac == nullptr) return ctx;
      ctx.reset(EVP_MAC_CTX_new(mac));
      EVP_MAC_free(mac);  // the context keeps its own reference
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end(),
      };
      if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
      return ctx;
    }();
    if (!base) return;
    ctx_.reset(EVP_MAC_CTX_dup(base.get()));
    if (!ctx_) return;
    // HKDF's empty salt is HashLen zero bytes; HMAC pads short keys with
    // zeros, so both give the same MAC, and OpenSSL wants a key of some length.
    static constexpr std::uint8_t zeros[kHashSize] = {};
    const std::uint8_t* k = key.empty() ? zeros : key.data();
    const std::size_t n = key.empty() ? sizeof zeros : key.size();
    if (EVP_MAC_init(ctx_.get(), k, n, nullptr) != 1) ctx_.reset();
  }

  bool ok() const noexcept { return static_cast<bool>(ctx_) && !failed_; }

  Hmac& update(Bytes data) {
    // A failure sticks: later updates do nothing and finish returns false. Empty pieces are
    // skipped because they add nothing to the MAC.
    if (ok() && !data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) failed_ = true;
    return *this;
  }
  Hmac& update(std::string_view text) { return update(as_bytes(text)); }

  // Writes 32 bytes to `out`.
  bool finish(std::uint8_t* out) {
    std::size_t written = 0;
    // After an earlier failure this returns false without touching out.
    return ok() && EVP_MAC_final(ctx_.get(), out, &written, kHashSize) == 1 && written == kHashSize;
  }

 private:
  // Null when the set-up or the key initialisation failed; failed_ records a later failed update.
  MacCtx ctx_;
  bool failed_ = false;
};

std::unexpected<EngineError> crypto_failure(std::string_view what) { return fail(Kind::Protocol, what); }

// Gives an empty pointer when OpenSSL refuses the bytes, for instance at a wrong length, so
// callers test the result.
Pkey x25519_private(Bytes secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

// OpenSSL's cipher calls take int lengths, and a larger size would be cut by the cast.
bool fits_int(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Used for the steps inside the KEM: key pair derivation and the shared secret. The number goes in
// high byte first.
std::array<std::uint8_t, 5> kem_suite_id() noexcept {
  return {'K', 'E', 'M', static_cast<std::uint8_t>(kKemX25519Sha256 >> 8), static_cast<std::uint8_t>(kKemX25519Sha256)};
}

// Used for the key schedule and for exports. Swapping it with the KEM's id raises no error here;
// the two ends simply derive different keys and opening fails.
std::array<std::uint8_t, 10> hpke_suite_id() noexcept {
  return {'H', 'P', 'K', 'E',
          static_cast<std::uint8_t>(kKemX25519Sha256 >> 8), static_cast<std::uint8_t>(kKemX25519Sha256),
          static_cast<std::uint8_t>(kKdfHkdfSha256 >> 8), static_cast<std::uint8_t>(kKdfHkdfSha256),
          static_cast<std::uint8_t>(kAeadChaCha20Poly1305 >> 8), static_cast<std::uint8_t>(kAeadChaCha20Poly1305)};
}

Result<SecretBytes> labeled_extract(Bytes suite_id, Bytes salt, std::string_view label, Bytes ikm) {
  // The salt is the HMAC key and the ikm is the last part of the message. The fixed order of
  // version, suite and label keeps derivations with different labels apart.
  Hmac h(salt);
  h.update(kVersionLabel).update(suite_id).update(label).update(ikm);
  SecretBytes prk(kHashSize);
  if (!h.finish(prk.data())) return crypto_failure("the key derivation failed");
  return prk;
}

Result<SecretBytes> labeled_expand(Bytes suite_id, Bytes prk, std::string_view label, Bytes info,
                                   std::size_t length) {
  // The limit of 255 * 32 = 8160 bytes keeps the one-byte block counter from wrapping within the
  // output. It also lies below 0xFFFF, so the two length bytes hold any accepted length.
  if (length == 0 || length > 255 * kHashSize || length > 0xFFFF) return crypto_failure("the key derivation failed");
  const std::uint8_t length_bytes[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  SecretBytes out(length);
  SecretBytes block(kHashSize);
  std::size_t done = 0;
  // Each round makes one 32-byte block, and the last may be used in part: a length of 40 takes 32
  // bytes from block 1 and 8 from block 2.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    Hmac h(prk);
    // From the second block on, the previous block is fed in first. The MAC has consumed it by the
    // time finish overwrites the buffer, so one buffer is enough.
    if (counter > 1) h.update(block.span());
    h.update(Bytes(length_bytes, 2)).update(kVersionLabel).update(suite_id).update(label).update(info);
    h.update(Bytes(&counter, 1));
    if (!h.finish(block.data())) return crypto_failure("the key derivation failed");
    const std::size_t take = std::min(kHashSize, length - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  return out;
}

Result<PublicKey> x25519_public_key(Bytes secret) {
  if (secret.size() != kKeySize) return crypto_failure("an X25519 secret is not 32 bytes");
  // X25519 clamps the secret inside the computation, so the clamped and unclamped forms of a
  // secret give the same public key.
  Pkey key = x25519_private(secret);
  PublicKey pub{};
  std::size_t n = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != pub.size())
    return crypto_failure("the X25519 public key could not be computed");
  return pub;
}

Result<X25519Key> X25519Key::import(Bytes secret) {
  if (secret.size() != kKeySize) return crypto_failure("an X25519 secret is not 32 bytes");
  X25519Key key;
  // The X25519Key owns this pointer and frees it in its destructor.
  key.key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (key.key_ == nullptr) return crypto_failure("an X25519 secret could not be imported");
  return key;
}

X25519Key& X25519Key::operator=(X25519Key&& other) noexcept {
  // A self-move would otherwise free the key and keep the dangling pointer. The source is left
  // null, so its destructor frees nothing.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

X25519Key::~X25519Key() { EVP_PKEY_free(key_); }

Result<PublicKey> X25519Key::public_key() const {
  PublicKey pub{};
  std::size_t n = pub.size();
  // key_ is null in a moved-from key, which fails here.
  if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, pub.data(), &n) != 1 || n != pub.size())
    return crypto_failure("the X25519 public key could not be computed");
  return pub;
}

namespace {
// One text for every failure of the exchange, so the caller can't tell a bad peer key from a
// failed derivation.
constexpr std::string_view kNotOpened = "the request could not be opened";

// Both x25519 overloads end here. The own key is only borrowed, while the peer key and the context
// are freed on return.
Result<SecretBytes> x25519_with(EVP_PKEY* own, Bytes peer_public) {
  if (own == nullptr || peer_public.size() != kKeySize) return crypto_failure(kNotOpened);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return crypto_failure(kNotOpened);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  SecretBytes dh(kKeySize);
  std::size_t n = dh.size();
  // OpenSSL itself refuses an all-zero result; the OR below keeps the check
  // whatever the library does, without a branch on the secret's bytes.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), dh.data(), &n) != 1 || n != kKeySize)
    return crypto_failure(kNotOpened);
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < kKeySize; ++i) any = static_cast<std::uint8_t>(any | dh[i]);
  // A peer key of small order gives all zeros whatever the own secret is, so the shared secret
  // would not depend on that secret.
  if (any == 0) return crypto_failure(kNotOpened);
  return dh;
}
}  // namespace

Result<SecretBytes> x25519(Bytes secret, Bytes peer_public) {
  if (secret.size() != kKeySize) return crypto_failure(kNotOpened);
  // Imports the secret for this one call; the X25519Key overload below avoids that cost for a key
  // used repeatedly.
  Pkey own = x25519_private(secret);
  return x25519_with(own.get(), peer_public);
}

Result<SecretBytes> x25519(const X25519Key& secret, Bytes peer_public) {
  return x25519_with(secret.get(), peer_public);
}

Result<KeyPair> derive_key_pair(Bytes ikm) {
  // The result depends on ikm alone, so the same input gives the same pair again. The secret is
  // returned as derived, without clamping.
  const auto suite = kem_suite_id();
  auto dkp_prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  if (!dkp_prk) return std::unexpected(std::move(dkp_prk.error()));
  auto sk = labeled_expand(suite, dkp_prk->span(), "sk", {}, kKeySize);
  if (!sk) return std::unexpected(std::move(sk.error()));
  auto pk = x25519_public_key(sk->span());
  if (!pk) return std::unexpected(std::move(pk.error()));
  return KeyPair{std::move(*sk), *pk};
}

namespace {

// ExtractAndExpand(dh, kem_context) of the DHKEM.
Result<SecretBytes> extract_and_expand(const SecretBytes& dh, Bytes enc, Bytes recipient_public) {
  const auto suite = kem_suite_id();
  auto eae_prk = labeled_extract(suite, {}, "eae_prk", dh.span());
  if (!eae_prk) return std::unexpected(std::move(eae_prk.error()));
  // Both public keys, ephemeral first, go into the derivation and tie the shared secret to this
  // exchange. The copies below don't check lengths, so callers must pass exactly 32 bytes for
  // each.
  std::array<std::uint8_t, 2 * kKeySize> kem_context{};
  std::memcpy(kem_context.data(), enc.data(), kKeySize);
  std::memcpy(kem_context.data() + kKeySize, recipient_public.data(), kKeySize);
  return labeled_expand(suite, eae_prk->span(), "shared_secret", kem_context, kKeySize);
}

}  // namespace

Result<Encapsulation> encap(Bytes recipient_public, std::optional<Bytes> ikm_e) {
  if (recipient_public.size() != kKeySize) return crypto_failure("a recipient key is not 32 bytes");
  // Declared outside the branch because ikm_e may point into it until the key pair has been
  // derived.
  SecretBytes random_ikm;
  if (!ikm_e) {
    random_ikm = SecretBytes(kKeySize);
    if (RAND_bytes(random_ikm.data(), static_cast<int>(random_ikm.size())) != 1)
      return fail(Kind::Unavailable, "no random bytes");
    ikm_e = random_ikm.span();
  }
  // With a given ikm_e the ephemeral key is fixed, so repeating it for the same recipient repeats
  // the shared secret.
  auto ephemeral = derive_key_pair(*ikm_e);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  auto dh = x25519(ephemeral->secret.span(), recipient_public);
  if (!dh) return std::unexpected(std::move(dh.error()));
  auto shared = extract_and_expand(*dh, ephemeral->public_key, recipient_public);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return Encapsulation{std::move(*shared), ephemeral->public_key};
}

namespace {

// The type of Secret, raw bytes or an imported key, selects the x25519 overload. recipient_public
// isn't compared with the secret; a mismatched pair gives a different shared secret, and the
// message then fails to open.
template <class Secret>
Result<SecretBytes> decap_with(Bytes enc, const Secret& recipient_secret, Bytes recipient_public) {
  // Must come first, since extract_and_expand copies 32 bytes from each without looking at the
  // sizes.
  if (enc.size() != kKeySize || recipient_public.size() != kKeySize)
    return crypto_failure("the request key is malformed");
  auto dh = x25519(recipient_secret, enc);
  if (!dh) return std::unexpected(std::move(dh.error()));
  return extract_and_expand(*dh, enc, recipient_public);
}

// A returned context doesn't show that the sender used the same info or recipient key. A
// difference there comes to light only when a message is opened.
template <class Secret>
Result<Context> receiver_with(Bytes enc, const Secret& recipient_secret, Bytes recipient_public, Bytes info) {
  auto shared = decap_with(enc, recipient_secret, recipient_public);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return key_schedule(*shared, info);
}

}  // namespace

Result<SecretBytes> decap(Bytes enc, Bytes recipient_secret, Bytes recipient_public) {
  return decap_with(enc, recipient_secret, recipient_public);
}

Result<SecretBytes> decap(Bytes enc, const X25519Key& recipient_secret, Bytes recipient_public) {
  return decap_with(enc, recipient_secret, recipient_public);
}

Result<Context> key_schedule(const SecretBytes& shared_secret, Bytes info) {
  const auto suite = hpke_suite_id();
  constexpr std::uint8_t kModeBase = 0x00;
  // Base mode has no pre-shared key, but the hash of the empty psk_id is still part of the
  // context.
  auto psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  if (!psk_id_hash) return std::unexpected(std::move(psk_id_hash.error()));
  auto info_hash = labeled_extract(suite, {}, "info_hash", info);
  if (!info_hash) return std::unexpected(std::move(info_hash.error()));
  // The layout is 1 mode byte, 32 bytes of psk_id_hash and 32 bytes of info_hash, 65 in all.
  std::array<std::uint8_t, 1 + 2 * kHashSize> context{};
  context[0] = kModeBase;
  std::memcpy(context.data() + 1, psk_id_hash->data(), kHashSize);
  std::memcpy(context.data() + 1 + kHashSize, info_hash->data(), kHashSize);
  // Here the shared secret is the salt and the empty psk is the keying material; exchanging the
  // two would give other keys than the peer's.
  auto secret = labeled_extract(suite, shared_secret.span(), "secret", {});  // psk is empty
  if (!secret) return std::unexpected(std::move(secret.error()));
  // The three values come from the same secret and context and are kept apart by their labels.
  auto key = labeled_expand(suite, secret->span(), "key", context, kKeySize);
  if (!key) return std::unexpected(std::move(key.error()));
  auto base_nonce = labeled_expand(suite, secret->span(), "base_nonce", context, kNonceSize);
  if (!base_nonce) return std::unexpected(std::move(base_nonce.error()));
  auto exporter = labeled_expand(suite, secret->span(), "exp", context, kHashSize);
  if (!exporter) return std::unexpected(std::move(exporter.error()));
  return Context(std::move(*key), std::move(*base_nonce), std::move(*exporter));
}

Result<SenderSetup> setup_base_sender(Bytes recipient_public, Bytes info, std::optional<Bytes> ikm_e) {
  auto e = encap(recipient_public, ikm_e);
  if (!e) return std::unexpected(std::move(e.error()));
  auto ctx = key_schedule(e->shared_secret, info);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // The receiver needs enc to rebuild the context, so it has to travel with the sealed message.
  return SenderSetup{e->enc, std::move(*ctx)};
}

Result<Context> setup_base_receiver(Bytes enc, Bytes recipient_secret, Bytes recipient_public, Bytes info) {
  return receiver_with(enc, recipient_secret, recipient_public, info);
}

Result<Context> setup_base_receiver(Bytes enc, const X25519Key& recipient_secret, Bytes recipient_public,
                                    Bytes info) {
  return receiver_with(enc, recipient_secret, recipient_public, info);
}

std::array<std::uint8_t, kNonceSize> Context::nonce(std::uint64_t seq) const noexcept {
  std::array<std::uint8_t, kNonceSize> n{};
  std::memcpy(n.data(), base_nonce_.data(), kNonceSize);
  // XORs seq, lowest byte last, into the final eight bytes. seq 0 leaves the base nonce as it is;
  // seq 258 (0x0102) XORs 0x02 into the last byte and 0x01 into the one before.
  for (std::size_t i = 0; i < 8; ++i) n[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

Result<std::vector<std::uint8_t>> Context::seal(std::uint64_t seq, Bytes aad, Bytes plaintext) const {
  // The caller must not seal two messages with the same seq on one context, since that would
  // repeat a nonce under one key.
  auto n = nonce(seq);
  auto sealed = aead_seal(key_.span(), n, aad, plaintext);
  secure_wipe(n.data(), n.size());
  return sealed;
}

Result<SecretBytes> Context::open(std::uint64_t seq, Bytes aad, Bytes ciphertext) const {
  // seq and aad must equal the values used for sealing, or the tag check fails.
  auto n = nonce(seq);
  auto opened = aead_open(key_.span(), n, aad, ciphertext);
  secure_wipe(n.data(), n.size());
  return opened;
}

Result<SecretBytes> Context::export_secret(Bytes exporter_context, std::size_t length) const {
  // Doesn't depend on the messages sealed or opened, so it can be called at any point and gives
  // the same secret for the same context and length. The length limits are those of
  // labeled_expand.
  return labeled_expand(hpke_suite_id(), exporter_secret_.span(), "sec", exporter_context, length);
}

namespace {

// Runs ChaCha20-Poly1305 over `in` into `out` (which may be `in`).
bool chacha_run(bool encrypt, Bytes key, Bytes nonce, Bytes aad, const std::uint8_t* in, std::size_t size,
                std::uint8_t* out, std::uint8_t* tag) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize || !fits_int(size) || !fits_int(aad.size())) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const int enc = encrypt ? 1 : 0;
  // Initialised in two steps because the nonce length must be set after the cipher is chosen and
  // before the nonce is read.
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) return false;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) return false;
  int n = 0;
  // A null output pointer marks the data as AAD, which has to go in before the message.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (size > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) != 1) return false;
  // When decrypting, the expected tag must be set before the final call, which compares it; when
  // encrypting, the tag exists only after that call.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
    return false;
  // A stream cipher writes nothing on final; the scratch keeps `out` untouched.
  std::uint8_t scratch[32];
  int final_n = 0;
  // If the tag doesn't match, out already holds decrypted bytes that were never authenticated, so
  // a caller must discard them on false.
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &final_n) != 1 || final_n != 0) return false;
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
    return false;
  return true;
}

}  // namespace

Result<void> aead_seal_in_place(Bytes key, Bytes nonce, Bytes aad, std::string& buffer) {
  const std::size_t size = buffer.size();
  std::uint8_t tag[kTagSize];
  // Reserve first so that growing by the tag cannot move the sealed bytes.
  buffer.reserve(size + kTagSize);
  auto* data = reinterpret_cast<std::uint8_t*>(buffer.data());
  if (!chacha_run(true, key, nonce, aad, data, size, data, tag)) {
    // The run may have stopped before or after overwriting the text, so the buffer is wiped and
    // left empty; the caller can't retry with it.
    secure_wipe(buffer.data(), buffer.size());
    buffer.clear();
    return std::unexpected(new_engine_error(Kind::Protocol, "the answer could not be sealed"));
  }
  buffer.append(reinterpret_cast<const char*>(tag), kTagSize);
  return {};
}

Result<std::vector<std::uint8_t>> aead_seal(Bytes key, Bytes nonce, Bytes aad, Bytes plaintext) {
  // The ciphertext comes first and the 16-byte tag follows, so 5 bytes of plaintext give 21. An
  // empty plaintext gives the tag alone.
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  if (!chacha_run(true, key, nonce, aad, plaintext.data(), plaintext.size(), out.data(),
                  out.data() + plaintext.size()))
    return crypto_failure("the message could not be sealed");
  return out;
}

Result<SecretBytes> aead_open(Bytes key, Bytes nonce, Bytes aad, Bytes ciphertext) {
  // Input too short to hold a tag gets the same text as a failed tag. Input of exactly the tag's
  // length is a valid empty message.
  if (ciphertext.size() < kTagSize) return crypto_failure("the message failed its integrity check");
  const std::size_t size = ciphertext.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  // Copied because chacha_run takes a writable tag pointer and the input is const.
  std::memcpy(tag, ciphertext.data() + size, kTagSize);
  SecretBytes out(size);
  if (!chacha_run(false, key, nonce, aad, ciphertext.data(), size, out.data(), tag))
    return crypto_failure("the message failed its integrity check");
  return out;
}

}  // namespace orv::hpke
