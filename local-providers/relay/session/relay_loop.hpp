// The relay loop: the one long-lived task that keeps a paired device
// connected to the service. While a pairing is stored it holds one WebSocket
// to the service's relay endpoint, authenticated by a proof token; it hands
// every text message to request opening, sends what the answers and its own
// provider report queue, and reconnects with back-off when the connection
// fails or ends. It parks while the application must be updated, waits
// quietly while the device is unpaired, removes a pairing that the service no
// longer accepts, and keeps the device state current.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/relay/session/dispatch.hpp"
#include "local-providers/relay/session/relay_state.hpp"

namespace orv::relay {

using RelayDuration = std::chrono::steady_clock::duration;

struct RelayTimings {
  RelayDuration first_back_off = std::chrono::seconds(5);
  RelayDuration longest_back_off = std::chrono::seconds(60);
  // Name resolution, TCP, TLS and the WebSocket upgrade together.
  RelayDuration connect_limit = std::chrono::seconds(20);
  // A connection without any incoming message for this long ends.
  RelayDuration idle_limit = std::chrono::seconds(75);
  // The provider report is looked at again after this long.
  RelayDuration report_period = std::chrono::seconds(300);
  // A refused pairing at least this old is removed.
  std::uint64_t refusal_age_seconds = 660;
};

// What the loop does, for tests and diagnosis; nothing here reaches the page.
struct RelayEvent {
  enum class Kind : std::uint8_t {
    Parked,         // waiting for the update flag to clear
    Unpaired,       // no readable pairing; waiting for a new one
    Attempt,        // connecting with the stored pairing
    Connected,
    ConnectFailed,  // `status` holds the upgrade's HTTP status, 0 for none
    Refused,        // a 403; `final_refusal` says whether the pairing goes
    RecordRemoved,
    Ended,          // a connection is over; `close_4403` as its close frame said
    BackOff,        // sleeping `delay` before the next attempt
  };
  Kind kind;
  RelayDuration delay{};
  int status = 0;
  bool close_4403 = false;
  bool final_refusal = false;
};

struct RelayOptions {
  RelayTimings timings;
  std::size_t max_message_bytes = 4'194'304;
  std::size_t read_buffer_bytes = 131'072;
  std::size_t max_suppliers = 64;
  TurnRequestLimits turn_limits;
  // PEM roots trusted besides the built-in ones (tests only).
  std::string extra_roots;
  // The system clock as a FILETIME count; tests move it.
  std::function<std::int64_t()> wall_clock;
  std::function<void(const RelayEvent&)> observer;
};

// The page address of the relay and the address the socket connects to:
// "https://" becomes "wss://" and "http://" becomes "ws://", and the device id
// goes into the query percent-encoded as one query value.
std::string relay_page_url(std::string_view chat_origin);
std::string relay_socket_url(std::string_view chat_origin, std::string_view device_id);

// The whole loop. It runs until the application ends; it returns only when
// the wake counter's or the update flag's sender is gone while it waits.
boost::asio::awaitable<void> run_relay(RelayCore core, RelayOptions options = {});

}  // namespace orv::relay
