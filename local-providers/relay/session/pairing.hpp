// Pairing this device with the person's account: fresh device keys, a request
// to the service signed with a proof token, a short code that the person then
// confirms on the service, and the stored pairing record.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/relay/session/relay_state.hpp"

namespace orv::relay {

struct PairingCode {
  std::string device_id;
  std::string code;
  std::string expires_at;
  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// The service's answer: an object with exactly "device_id", "code" and
// "expires_at" (each a string, each once), or an array of those three strings
// in that order; only white space may follow. None otherwise.
std::optional<PairingCode> read_pairing_code(std::string_view body);
// {"device_id":…,"code":…,"expires_at":…} for the page.
std::string pairing_code_json(const PairingCode& code);

// What this build tells the service about itself.
inline constexpr std::string_view kDeviceName = "Компьютер с Linux";
inline constexpr std::string_view kDevicePlatform = "linux";

// {"hpke_public_key":…,"name":…,"platform":…}: compact, keys in byte order,
// non-ASCII written as UTF-8.
std::string pairing_body(std::string_view hpke_public_key, std::string_view name, std::string_view platform);

struct PairingOptions {
  // The whole exchange, body included.
  std::chrono::milliseconds time_limit{20'000};
  // The longest answer body read; a longer one is malformed.
  std::size_t max_answer_bytes = 65'536;
  // Extra PEM roots trusted for an https base address (tests only).
  std::optional<std::string> extra_ca_file;
};

inline constexpr std::string_view kUpdateRequiredMessage = "app update required";
inline constexpr std::string_view kUnreachableMessage = "Chat could not be reached";
inline constexpr std::string_view kPairingRefusedMessage = "Chat refused the pairing";
inline constexpr std::string_view kPairingMalformedMessage = "Chat's pairing answer is malformed";
inline constexpr std::string_view kDeviceIdMalformedMessage = "Chat's device id is malformed";

// The body of the page command (after the caller check). No failure changes
// the device state or the stored record; a 426 also raises the update flags.
boost::asio::awaitable<Result<PairingCode>> start_device_pairing(RelayCore core, PairingOptions options = {});

}  // namespace orv::relay
