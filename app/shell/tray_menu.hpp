// The tray's menu: the relay's connection state, the install item of a
// downloaded update, open and quit. Rebuilt as a whole whenever the device
// state or the ready update changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/runtime/watch.hpp"
#include "platform/tray/tray.hpp"

namespace orv::shell {

struct TrayTexts {
  std::string_view domain;   // the service's domain name in the status line
  std::string_view product;  // "Orvesta"
};

tray::Menu build_tray_menu(const relay::DeviceState& device, const std::optional<std::string>& ready_update,
                           const TrayTexts& texts);

// What the menu's items do.
struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void()> recheck;
  std::function<void()> install_update;
  std::function<void()> quit;  // ends the application with exit code 0
};

// The handler of a chosen item: "open", "update", "quit"; any other does nothing.
void tray_menu_event(const TrayActions& actions, std::string_view id);

// Waits for a change of either input, then gives `set_menu` the menu built
// from both (it carries it to the main thread); the first menu is the set-up's,
// built from the receivers' values right after they subscribed.
// Ends when both senders are gone.
boost::asio::awaitable<void> tray_menu_task(std::function<void(tray::Menu)> set_menu,
                                            rt::WatchReceiver<relay::DeviceState> device,
                                            rt::WatchReceiver<std::optional<std::string>> ready_update,
                                            TrayTexts texts);

}  // namespace orv::shell
