/*
 * Turns one page command into a stored pairing. start_device_pairing takes the pairing lock, makes
 * new keys, signs a proof and sends the request through post_pairing, a blocking curl call that
 * runs away from the coroutine. The Exchange that comes back is judged first by its status, then
 * by whether its body is whole, then by read_pairing_code. The record is written only after these
 * checks, and the state change and the wake that lets the relay loop connect come after the write.
 * An earlier exit therefore leaves the stored record as it was.
 */
#include "local-providers/relay/session/pairing.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "local-providers/core/base64.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/session/blocking.hpp"

namespace orv::relay {

using Kind = EngineErrorKind;

std::optional<PairingCode> read_pairing_code(std::string_view body) {
  auto tree = json::parse_strict(body);
  if (!tree) return std::nullopt;
  // The order here is relied on twice: slot i of the match belongs to fields[i], and texts[0],
  // texts[1] and texts[2] fill PairingCode's members by position. Reordering one list alone would
  // swap values without an error.
  static constexpr std::array<json::FieldSpec, 3> fields = {
      json::FieldSpec{"device_id"}, json::FieldSpec{"code"}, json::FieldSpec{"expires_at"}};
  auto matched = json::match_record(*tree, fields, "PairingCode");
  if (!matched) return std::nullopt;
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = json::read_string(*(*matched)[i]);
    if (!text) return std::nullopt;
    texts[i] = std::move(*text);
  }
  return PairingCode{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

std::string pairing_code_json(const PairingCode& code) {
  json::Writer w;
  w.begin_object()
      .key("device_id").value(code.device_id)
      .key("code").value(code.code)
      .key("expires_at").value(code.expires_at)
      .end_object();
  return w.take();
}

std::string pairing_body(std::string_view hpke_public_key, std::string_view name, std::string_view platform) {
  json::Writer w;
  w.begin_object()
      .key("hpke_public_key").value(hpke_public_key)
      .key("name").value(name)
      .key("platform").value(platform)
      .end_object();
  return w.take();
}

namespace {

// The two results are separate because a status line can arrive before the body fails. A 200 whose
// body is cut off gives status 200 with complete false, which the caller reports as malformed
// rather than unreachable.
struct Exchange {
  long status = 0;        // 0: no status line came
  bool complete = false;  // the whole body was read in time and within its bound
  std::string body;
};

struct CurlEasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct BodyBuffer {
  std::string* out;
  std::size_t limit;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buffer = static_cast<BodyBuffer*>(user);
  const std::size_t n = size * count;
  // With a limit of 65536 and 65000 bytes held, a chunk of 536 still fits, while one of 1000
  // returns 0. curl takes a short count as a write error, so complete stays false.
  if (buffer->out->size() + n > buffer->limit) return 0;  // ends the transfer: too long
  buffer->out->append(data, n);
  return n;
}

// curl's global set-up must run once before its handles are used, and jobs may arrive on different
// threads, hence call_once. A failure is remembered and not tried again.
bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Blocks its thread until the transfer ends. A failure before the transfer returns the default
// Exchange, whose status 0 the caller treats as unreachable.
Exchange post_pairing(const std::string& url, const std::string& proof, const std::optional<std::string>& user_agent,
                      const std::string& body, const PairingOptions& options) {
  Exchange out;
  if (!curl_ready()) return out;
  std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
  if (!easy) return out;
  std::unique_ptr<curl_slist, CurlListFree> headers;
  auto add_header = [&](const std::string& line) {
    // On success the returned head owns the whole list, old entries included, so the old pointer
    // is released before the reset; otherwise reset would free entries still in use. On null the
    // old list is intact and still owned.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // An empty "Expect:" stops curl from sending that header itself and waiting for a 100 answer
  // before the body.
  if (!add_header("DPoP: " + proof) || !add_header("Content-Type: application/json") || !add_header("Expect:")) {
    return out;
  }
  CURL* h = easy.get();
  BodyBuffer sink{&out.body, options.max_answer_bytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so body must outlive the perform call. The size is
  // given explicitly, so no terminator is searched for.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
  // Keeps curl from using signals for timeouts, which do not suit a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The proof is made for this one URL, so a redirect is not followed; a 3xx reaches the caller as
  // a refusal.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (options.extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file->c_str());
  const CURLcode code = curl_easy_perform(h);
  // Read even when the transfer failed, since the status may have come before the failure; curl
  // leaves 0 when none came.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  out.complete = code == CURLE_OK;
  return out;
}

}  // namespace

boost::asio::awaitable<Result<PairingCode>> start_device_pairing(RelayCore core, PairingOptions options) {
  if (update_required(core)) co_return fail(Kind::Unavailable, kUpdateRequiredMessage);
  // Held until the coroutine returns, so two pairings cannot interleave and the relay loop cannot
  // delete a record while this one is being replaced.
  auto guard = co_await core.pairing_lock->lock();
  if (!guard) co_return fail(Kind::Unavailable, kUnreachableMessage);  // the command itself was cancelled
  // Asked again because another pairing may have met a 426 while this one waited for the lock.
  if (update_required(core)) co_return fail(Kind::Unavailable, kUpdateRequiredMessage);

  auto fresh = make_device_keys();
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const std::string url = core.chat_origin + "/desktop/pairings";
  auto proof = make_dpop_proof(fresh->keys, "POST", url);
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  const std::string body =
      pairing_body(base64url_encode(fresh->keys.encryption_public_key()), kDeviceName, kDevicePlatform);

  // Named first: g++ 12 destroys a temporary argument of a coroutine call
  // inside co_await twice.
  auto job = [url, proof = std::move(*proof), ua = core.user_agent, body, options] {
    // The job owns copies of all it reads, so it does not depend on this coroutine's frame while
    // it runs elsewhere.
    return post_pairing(url, proof, ua, body, options);
  };
  auto pending = detail::run_off_task(std::move(job));
  auto exchange = co_await std::move(pending);
  if (!exchange || exchange->status == 0) co_return fail(Kind::Unavailable, kUnreachableMessage);
  // Tested before the general range check, which would otherwise report a 426 as a plain refusal
  // and leave the update flag unset.
  if (exchange->status == 426) {
    set_update_required(core);
    co_return fail(Kind::Unavailable, kUpdateRequiredMessage);
  }
  if (exchange->status < 200 || exchange->status > 299) co_return fail(Kind::Unavailable, kPairingRefusedMessage);
  if (!exchange->complete) co_return fail(Kind::Protocol, kPairingMalformedMessage);
  auto code = read_pairing_code(exchange->body);
  if (!code) co_return fail(Kind::Protocol, kPairingMalformedMessage);
  if (code->device_id.find('.') != std::string::npos) co_return fail(Kind::Protocol, kDeviceIdMalformedMessage);

  const std::uint64_t paired_at = filetime_to_unix_seconds(current_filetime());
  // The order matters: the woken loop loads the record from the key store, so the record must be
  // there before the wake. A failed save returns with neither the state changed nor the loop
  // woken.
  auto saved = save_device_record(*core.key_store, code->device_id, paired_at, fresh->keys_text.view());
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  set_device_state(core, DeviceStateCode::Pending, code->device_id);
  raise_relay_wake(core);
  co_return std::move(*code);
}

}  // namespace orv::relay
