/*
 * Decodes the sender's key share, sets up an HPKE receiver context from it, opens the body with
 * that context, then exports the answer key from it and builds the sealer.
 */
#include "local-providers/relay/client/request_opening.hpp"

#include "local-providers/relay/crypto/hpke.hpp"

namespace orv::relay {

Result<OpenedRequest> open_request(const DeviceKeys& keys, const ServerFrame::Request& frame) {
  using Kind = EngineErrorKind;
  auto enc = decode_frame_field(frame.enc);
  if (!enc) return std::unexpected(std::move(enc.error()));
  if (enc->size() != hpke::kKeySize) return fail(Kind::Protocol, "the request key is malformed");

  std::string info;
  info.reserve(kRequestInfoPrefix.size() + frame.id.size());
  info += kRequestInfoPrefix;
  info += frame.id;
  auto context = hpke::setup_base_receiver(*enc, keys.encryption_key(), keys.encryption_public_key(),
                                           hpke::as_bytes(info));
  if (!context) return fail(Kind::Protocol, "the request could not be opened");

  auto ct = decode_frame_field(frame.ct);
  if (!ct) return std::unexpected(std::move(ct.error()));
  // Sequence number 0 is used because one message is opened per context; a body sealed under a
  // different id fails here.
  auto body = context->open(0, hpke::as_bytes(frame.id), *ct);
  if (!body) return fail(Kind::Protocol, "the request failed its integrity check");

  auto answer_key = derive_answer_key(*context);
  if (!answer_key) return std::unexpected(std::move(answer_key.error()));
  auto sealer = make_answer_sealer(frame.id, answer_key->span());
  // The key is dropped before the sealer is checked, so the failure path doesn't keep it either.
  answer_key->reset();
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  return OpenedRequest{std::move(*body), std::move(*sealer)};
}

}  // namespace orv::relay
