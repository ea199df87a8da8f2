// Opening one sealed request frame: HPKE base mode to the device's X25519
// key, the request id as AAD and in the info text, and the answer key
// exported from the same exchange.
#pragma once

#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"

namespace orv::relay {

// The info text's fixed part; the request id follows it.
inline constexpr std::string_view kRequestInfoPrefix = "orvesta-desktop-relay/v1 request ";

struct OpenedRequest {
  SecretBytes body;  // the opened plaintext, wiped when it goes
  AnswerSealer sealer;
};

// Failures, all protocol, none of which the service ever hears of:
// "a frame field is not base64url", "the request key is malformed" (enc not 32
// bytes), "the request could not be opened" (an all-zero X25519 result),
// "the request failed its integrity check", "the answer key could not be
// derived", "the answer key is malformed". Every secret on the way (the DH
// result, the shared secret, the schedule's keys, the exported answer key) is
// wiped.
Result<OpenedRequest> open_request(const DeviceKeys& keys, const ServerFrame::Request& frame);

}  // namespace orv::relay
