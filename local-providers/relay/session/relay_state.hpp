// The relay's part of the shell state: the pairing state that the page, the
// tray and the loop read, the update-required flags, the wake counter that a
// new pairing raises, the pairing lock, the device id last accepted in this
// run, the replay table shared by every connection, and the handles through
// which relayed work reaches the turn engine, the folders and the browser.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/engine/turn_message.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/session/request_ids.hpp"
#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv::relay {

// ---- The pairing state ----

enum class DeviceStateCode : std::uint8_t { Unpaired = 0, Pending = 1, Connected = 2, Offline = 3 };

// "unpaired", "pending", "connected", "offline".
std::string_view device_state_name(DeviceStateCode state) noexcept;

struct DeviceState {
  DeviceStateCode state = DeviceStateCode::Unpaired;
  std::optional<std::string> device_id;
  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

// {"state":"…","device_id":"…"|null}
std::string device_status_json(const DeviceState& state);

// ---- What relayed work is handed to ----

// The turn engine as the relay uses it: admission of a turn with the sink that
// turns its events into answers, cancellation by turn id, the supplier report
// and the signal that the providers changed.
class RelayEngine : public TurnCanceller {
 public:
  // The turn id, or the engine's refusal (sent to the service as the answer).
  virtual Result<std::string> admit_turn(std::string_view provider, std::string_view model,
                                         std::vector<orv::ChatMessage> messages, TurnEventSink sink) = 0;
  // Every provider's supplier entry in catalogue order (providers without an
  // entry left out); may wait on the providers' endpoints.
  virtual boost::asio::awaitable<std::vector<SupplierEntry>> describe_suppliers() = 0;
  // A receiver of the counter that the provider commands raise after a change.
  virtual rt::WatchReceiver<std::uint64_t> providers_changed() = 0;
};

// A running call task as the relay records it: stopping it ends its current
// wait and it sends nothing more.
using AbortCall = std::function<void()>;

// The local browser's side of relayed browser calls; absent while this device
// runs no local browser.
class RelayBrowser {
 public:
  virtual ~RelayBrowser() = default;
  // Starts the call as its own task, which answers through `sink`.
  virtual AbortCall spawn_browser_call(BrowserCall call, std::shared_ptr<AnswerSink> sink) = 0;
};

// The open folders' side of relayed workspace calls; absent while this device
// offers no folder to the assistant.
class RelayWorkspace {
 public:
  virtual ~RelayWorkspace() = default;
  virtual AbortCall spawn_agent_call(AgentCall call, std::shared_ptr<AnswerSink> sink) = 0;
  // Takes away every folder grant of the assistant.
  virtual void revoke_all_grants() = 0;
};

// ---- The update-required flags ----

// Two yes/no values: the first tells the relay and the pairing that an update
// is required; the second is the service's own demand, which the update gate
// waits on. Only the update gate lowers them.
struct UpdateRequired {
  rt::WatchSender<bool> required;
  rt::WatchSender<bool> demanded;
  UpdateRequired();
};

// ---- The relay core ----

struct ConfirmedDeviceId {
  std::mutex mutex;
  std::optional<std::string> id;
};

struct RelayCore {
  // The chat site's base address without a trailing "/".
  std::string chat_origin;
  // The User-Agent text of the pairing request and the relay upgrade.
  std::optional<std::string> user_agent;
  std::shared_ptr<RelayEngine> engine;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<SeenRequestIds> seen_request_ids;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> relay_wake;
  std::shared_ptr<rt::AsyncMutex> pairing_lock;
  std::shared_ptr<rt::WatchSender<DeviceState>> device_state;
  std::shared_ptr<ConfirmedDeviceId> confirmed_device_id;
  std::shared_ptr<UpdateRequired> relay_update_required;
  std::shared_ptr<RelayBrowser> local_browser;
  std::shared_ptr<RelayWorkspace> workspace_grants;
};

// A core with fresh shared parts: unpaired, no update required, wake 0.
RelayCore make_relay_core(std::string chat_origin, std::optional<std::string> user_agent,
                          std::shared_ptr<RelayEngine> engine, std::shared_ptr<KeyStore> key_store);

// Stores a new state; watchers wake only on a real change.
void set_device_state(const RelayCore& core, DeviceStateCode state, std::optional<std::string> device_id);
DeviceState device_state_snapshot(const RelayCore& core);

bool update_required(const RelayCore& core);
// Raises both flags, the first before the second; each wakes its watchers only
// when it was clear.
void set_update_required(const RelayCore& core);

// Raises the wake counter by one, always waking its watchers.
void raise_relay_wake(const RelayCore& core);

}  // namespace orv::relay
