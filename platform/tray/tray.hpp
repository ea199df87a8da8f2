// The tray icon behind a narrow interface: a menu given as a whole, the
// chosen item reported by its identifier.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv::tray {

struct MenuItem {
  enum class Kind { Item, Separator } kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using Menu = std::vector<MenuItem>;

struct TrayHandlers {
  // An enabled item was chosen (main thread).
  std::function<void(const std::string& id)> on_item;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces the whole menu. Main thread only.
  virtual Result<void> set_menu(const Menu& menu) = 0;
  // Whether a tray host shows the icon now (a StatusNotifier watcher owns
  // its name on the session bus). Main thread only.
  virtual bool has_host() const = 0;
};

// The StatusNotifier item "ai.orvesta.desktop" with the application's icon.
// StatusNotifier has no left-click event, so the item whose id is
// `secondary_item` also answers the middle click. Main thread only.
Result<std::unique_ptr<Tray>> make_status_notifier_tray(const std::string& id, const std::string& icon_name,
                                                        const std::string& secondary_item, TrayHandlers handlers);

}  // namespace orv::tray
