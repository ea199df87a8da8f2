/*
 * Creates the shared parts of the relay core and offers the functions that read and change them.
 * make_relay_core makes the watch channels, the lock and the tables once; copies of a RelayCore
 * hold the same parts through shared_ptr, so a change made through one copy is seen through the
 * others. That is also why the setters can take a const RelayCore.
 */
#include "local-providers/relay/session/relay_state.hpp"

#include "local-providers/core/json.hpp"

namespace orv::relay {

std::string_view device_state_name(DeviceStateCode state) noexcept {
  switch (state) {
    case DeviceStateCode::Unpaired: return "unpaired";
    case DeviceStateCode::Pending: return "pending";
    case DeviceStateCode::Connected: return "connected";
    case DeviceStateCode::Offline: return "offline";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "unpaired";
}

std::string device_status_json(const DeviceState& state) {
  json::Writer w;
  w.begin_object().key("state").value(device_state_name(state.state)).key("device_id");
  if (state.device_id) {
    w.value(*state.device_id);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

UpdateRequired::UpdateRequired() {
  required = rt::watch_channel<bool>(false).first;
  demanded = rt::watch_channel<bool>(false).first;
}

RelayCore make_relay_core(std::string chat_origin, std::optional<std::string> user_agent,
                          std::shared_ptr<RelayEngine> engine, std::shared_ptr<KeyStore> key_store) {
  while (!chat_origin.empty() && chat_origin.back() == '/') chat_origin.pop_back();
  RelayCore core;
  core.chat_origin = std::move(chat_origin);
  // An empty text counts as no User-Agent, so a core made here never holds an empty one.
  if (user_agent && !user_agent->empty()) core.user_agent = std::move(user_agent);
  core.engine = std::move(engine);
  core.key_store = std::move(key_store);
  // Made without a file, so this table lives in memory only.
  core.seen_request_ids = std::make_shared<SeenRequestIds>();
  core.relay_wake = std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch_channel<std::uint64_t>(0).first);
  core.pairing_lock = std::make_shared<rt::AsyncMutex>();
  core.device_state = std::make_shared<rt::WatchSender<DeviceState>>(rt::watch_channel<DeviceState>({}).first);
  core.confirmed_device_id = std::make_shared<ConfirmedDeviceId>();
  core.relay_update_required = std::make_shared<UpdateRequired>();
  // local_browser and workspace_grants are still null here; whoever offers them sets them
  // afterwards.
  return core;
}

void set_device_state(const RelayCore& core, DeviceStateCode state, std::optional<std::string> device_id) {
  // The whole DeviceState is compared, so the same state with another device id also counts as a
  // change.
  core.device_state->send_if_changed(DeviceState{state, std::move(device_id)});
}

DeviceState device_state_snapshot(const RelayCore& core) { return core.device_state->snapshot(); }

bool update_required(const RelayCore& core) { return core.relay_update_required->required.snapshot(); }

void set_update_required(const RelayCore& core) {
  core.relay_update_required->required.send_if_changed(true);
  core.relay_update_required->demanded.send_if_changed(true);
}

void raise_relay_wake(const RelayCore& core) {
  // A counter rather than a flag, so a second raise still differs from the value a watcher has
  // already seen.
  core.relay_wake->send_modify([](std::uint64_t& n) { ++n; });
}

}  // namespace orv::relay
