/*
 * Turns the device state and a ready update into the tray's menu, and sends a chosen item's id to
 * its callback. The task ties the two watched inputs to the menu: it sleeps until one changes,
 * builds a new menu from the current values of both and passes it on. The ids written by the
 * builder and those tested by the event handler must stay the same.
 */
#include "app/shell/tray_menu.hpp"

#include "app/update/version.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv::shell {

tray::Menu build_tray_menu(const relay::DeviceState& device, const std::optional<std::string>& ready_update,
                           const TrayTexts& texts) {
  using relay::DeviceStateCode;
  tray::Menu menu;
  std::optional<std::string> status;
  switch (device.state) {
    case DeviceStateCode::Pending: status = "Подтвердите код в настройках"; break;
    case DeviceStateCode::Connected: status = "Подключено к " + std::string(texts.domain); break;
    case DeviceStateCode::Offline: status = "Нет связи с " + std::string(texts.domain); break;
    case DeviceStateCode::Unpaired: break;
  }
  // An unpaired device has no status, so the separator is left out too and the menu starts with
  // the update or open item.
  if (status) {
    menu.push_back({tray::MenuItem::Kind::Item, "status", *status, false});
    menu.push_back({tray::MenuItem::Kind::Separator, "", "", true});
  }
  if (ready_update) {
    // White space goes first, so that a prefix is at the very front when it is stripped; the label
    // then adds its own "v".
    const std::string_view version = update::strip_version_prefix(utf8::trim_white_space(*ready_update));
    menu.push_back({tray::MenuItem::Kind::Item, "update", "Перезапустить и обновить (v" + std::string(version) + ")", true});
  }
  menu.push_back({tray::MenuItem::Kind::Item, "open", "Открыть " + std::string(texts.product), true});
  menu.push_back({tray::MenuItem::Kind::Item, "quit", "Выйти", true});
  return menu;
}

// Each callback is tested first, because calling an empty std::function throws.
void tray_menu_event(const TrayActions& actions, std::string_view id) {
  if (id == "open") {
    if (actions.show_main_window) actions.show_main_window();
    if (actions.recheck) actions.recheck();
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  } else if (id == "update") {
    if (actions.install_update) actions.install_update();
  }
}

// The coroutine holds its own copy of `texts`, but that holds only views: the domain and product
// strings must outlive the task.
boost::asio::awaitable<void> tray_menu_task(std::function<void(tray::Menu)> set_menu,
                                            rt::WatchReceiver<relay::DeviceState> device,
                                            rt::WatchReceiver<std::optional<std::string>> ready_update,
                                            TrayTexts texts) {
  // The first menu was built by the set-up after it subscribed: a change
  // since then is seen at once.
  bool device_open = true;
  bool ready_open = true;
  while (device_open || ready_open) {
    // 0: the device state changed, 1: the ready update did.
    std::size_t which = device_open ? 0 : 1;
    rt::Waited<void> result;
    // With one input closed only the other is awaited, and `which` keeps its starting value, which
    // already names that one.
    if (device_open && ready_open) {
      auto won = co_await rt::race(device.changed(), ready_update.changed());
      which = won.index();
      result = which == 0 ? std::get<0>(won) : std::get<1>(won);
    } else if (device_open) {
      result = co_await device.changed();
    } else {
      result = co_await ready_update.changed();
    }
    if (!result) {
      // A sender that is gone stops taking part.
      if (result.error() != rt::WaitError::Closed) co_return;
      (which == 0 ? device_open : ready_open) = false;
      continue;
    }
    set_menu(build_tray_menu(device.snapshot(), ready_update.snapshot(), texts));
  }
}

}  // namespace orv::shell
