// Prints what opening a sealed turn request and sealing a streamed answer
// cost, next to the bare OpenSSL operations they are built around.
//
//   relay_benchmark [seconds per figure, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <openssl/evp.h>

#include "local-providers/core/base64.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/client/request_opening.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/crypto/hpke.hpp"

namespace {

using namespace orv;
using namespace orv::relay;
using Clock = std::chrono::steady_clock;

// Read by rate on each call, so main sets it before the first figure is taken.
double seconds_per_figure = 1.0;

// Operations per second of `op`, run in batches until the time is used up.
double rate(const std::function<void()>& op) {
  for (int i = 0; i < 50; ++i) op();  // warm-up
  std::size_t done = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds_per_figure);
  auto now = start;
  // The clock is read once per 100 operations, to keep its cost out of the result, so a run
  // overshoots its time. The division uses the time really spent: with a limit of 1 s and batches
  // of 0.3 s, four batches run and 400 operations over 1.2 s give 333 per second.
  while (now < until) {
    for (int i = 0; i < 100; ++i) op();
    done += 100;
    now = Clock::now();
  }
  return static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
}

// Ends the process at the first failure, so no figure is printed for an operation that did not
// work. It also runs inside the timed lambdas, where it costs one branch.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "relay_benchmark: %s failed\n", what);
    std::exit(1);
  }
}

// A turn request as the service sends it: a system prompt, a short history
// and the person's question, about 2 KiB of text.
std::string typical_turn_body() {
  // The four texts add up to 2000 characters. The filler letters need no JSON escaping, so they
  // can be pasted between the quotes as they are.
  std::string body = R"({"provider":"ollama","model":"llama3.1:8b","messages":[)";
  body += R"({"role":"system","content":")" + std::string(900, 's') + R"("},)";
  body += R"({"role":"user","content":")" + std::string(300, 'u') + R"("},)";
  body += R"({"role":"assistant","content":")" + std::string(600, 'a') + R"("},)";
  body += R"({"role":"user","content":")" + std::string(200, 'q') + R"("}],"max_output_bytes":65536})";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_figure = std::atof(argv[1]);
  // atof gives 0 for text that is not a number, so such an argument falls back to one second, as a
  // negative one does.
  if (seconds_per_figure <= 0) seconds_per_figure = 1.0;

  auto device = make_device_keys();
  must(device.has_value(), "making the device keys");
  const DeviceKeys& keys = device->keys;

  // ---- The request ----
  const std::string id = "0195f0a2-7c1e-7abc-8def-0123456789ab";
  const std::string body = typical_turn_body();
  // The request id goes into the sealing twice, in the info string and in the seal call beside the
  // body. Opening therefore depends on the id in the frame being this same one.
  const std::string info = std::string(kRequestInfoPrefix) + id;
  auto sender = hpke::setup_base_sender(keys.encryption_public_key(), hpke::as_bytes(info));
  must(sender.has_value(), "sealing the request");
  auto ct = sender->context.seal(0, hpke::as_bytes(id), hpke::as_bytes(body));
  must(ct.has_value(), "sealing the request");
  const std::string frame_text = R"({"type":"request","id":")" + id + R"(","enc":")" +
                                 base64url_encode(sender->enc) + R"(","ct":")" + base64url_encode(*ct) + "\"}";

  // Every pass starts from the frame's text, so the figure covers parsing the JSON as well as the
  // decryption. Sealing was done once above and is not part of it.
  const double open_rate = rate([&] {
    auto opened = open_request(keys, *read_server_frame(frame_text)->request());
    must(opened.has_value(), "opening");
  });
  // Repeats the whole opening, so the cost of reading the record is the difference in time, not in
  // rate: 10,000 and 8,000 per second are 100 and 125 us, which leaves 25 us for the reading.
  const double open_read_rate = rate([&] {
    auto opened = open_request(keys, *read_server_frame(frame_text)->request());
    must(opened && read_plaintext(opened->body.span()).has_value(), "opening and reading");
  });

  // ---- The answer ----
  auto [sender_end, queue] = make_outgoing_queue();
  auto pending = std::make_shared<PendingRequests>();
  // A fixed key is enough here, as nothing opens these answers; the sealing side is independent of
  // the request opened above.
  auto sealer = make_answer_sealer(id, std::vector<std::uint8_t>(32, 7));
  must(sealer.has_value(), "making the sealer");
  AnswerSink sink(id, sender_end, pending, std::move(*sealer));
  const AnswerBody delta{AnswerBody::Delta{std::string(100, 'd')}};
  // The length of the delta's JSON, not just its 100 characters of text. The bare cipher below
  // seals the same number of bytes, so the two rates can be compared.
  const std::size_t sealed_size = answer_body_json(delta).size();
  std::size_t queued = 0;
  const double seal_rate = rate([&] {
    send_answer(sink, delta);
    // Empties the queue after every 1000 answers so that it cannot grow for the whole run. The
    // draining is timed too, spread over those 1000. The counter includes the 50 warm-up calls, so
    // the first draining comes at the 950th timed one.
    if (++queued == 1000) {
      while (queue.try_recv()) {
      }
      queued = 0;
    }
  });

  // ---- The bare primitives ----
  // One X25519: the device's key is imported once (as DeviceKeys keeps it),
  // the peer's public key arrives with every request.
  const auto peer_public = sender->enc;
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys.encryption_secret().data(), 32);
  must(own != nullptr, "importing the X25519 key");
  const double x25519_rate = rate([&] {
    // The peer key and the context are made and freed in each pass: importing the peer key belongs
    // to the measured cost, and without the frees memory would grow with every operation.
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    unsigned char out[32];
    std::size_t n = sizeof out;
    must(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
             EVP_PKEY_derive(ctx, out, &n) == 1,
         "X25519");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
  });
  EVP_PKEY_free(own);

  const std::string plain(sealed_size, 'p');
  const auto aad = AnswerSealer::aad_for(id, 0);
  // Key and nonce stay the same in each pass, which is acceptable only because the output is
  // thrown away.
  const unsigned char key[32] = {1};
  const unsigned char nonce[12] = {2};
  const double chacha_rate = rate([&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher writes as many bytes as it reads, so sealed_size must stay within 512; a longer
    // delta text above needs a larger buffer.
    unsigned char out[512];
    unsigned char tag[16];
    int n = 0;
    int last = 0;
    // The order is fixed by the AEAD interface: associated data first, with a null output, then
    // the plaintext, and the tag only after the final call. The second update overwrites n, so out
    // + n points just past the ciphertext.
    must(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
             EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
             EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx, out + n, &last) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1,
         "ChaCha20-Poly1305");
    EVP_CIPHER_CTX_free(ctx);
  });

  std::printf("relay cryptography, %.1f s per figure\n\n", seconds_per_figure);
  std::printf("%-58s %12s %12s\n", "operation", "per second", "us each");
  const auto row = [](const char* what, double per_second) {
    std::printf("%-58s %12.0f %12.2f\n", what, per_second, 1e6 / per_second);
  };
  char what[128];
  std::snprintf(what, sizeof what, "open a sealed turn request (%zu-byte body)", body.size());
  row(what, open_rate);
  row("  the same, and read its record", open_read_rate);
  row("bare X25519 (OpenSSL EVP, the peer key imported)", x25519_rate);
  std::snprintf(what, sizeof what, "seal and queue a 100-byte delta answer (%zu-byte body)", sealed_size);
  row(what, seal_rate);
  std::snprintf(what, sizeof what, "bare ChaCha20-Poly1305 seal of %zu bytes (OpenSSL)", sealed_size);
  row(what, chacha_rate);
  std::printf("\nratios (cost of ours / cost of the bare operation)\n");
  // Cost is the inverse of rate, so the bare rate is on top: 30,000 X25519 per second against
  // 10,000 openings prints 3.00, meaning an opening costs three times as much.
  std::printf("  open / X25519:             %.2f\n", x25519_rate / open_rate);
  std::printf("  open and read / X25519:    %.2f\n", x25519_rate / open_read_rate);
  std::printf("  answer seal / ChaCha20:    %.2f\n", chacha_rate / seal_rate);
  return 0;
}
