/*
 * Shows a tray icon through an AppIndicator and a GTK menu. The factory makes the indicator and
 * hands its reference to StatusNotifierTray, which turns every Menu it is given into a fresh GTK
 * menu. A chosen entry comes back through a GTK signal and leaves as its identifier. The host flag
 * starts from one blocking bus query and afterwards follows the indicator's connection signal.
 */
#include "platform/tray/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace orv::tray {
namespace {

// NameHasOwner is answered by the bus daemon itself, so a missing watcher gives a plain false. No
// session bus, an error or no reply within 2000 ms counts as no watcher too.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(AppIndicator* indicator, std::string secondary, TrayHandlers handlers)
      : indicator_(indicator), secondary_(std::move(secondary)), handlers_(std::move(handlers)) {
    host_ = watcher_present();
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&StatusNotifierTray::on_connection),
                     this);
  }
  ~StatusNotifierTray() override {
    // The signal carries a raw `this`, and the unref below drops only our own reference, so the
    // handler must go first.
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
  }

  Result<void> set_menu(const Menu& menu) override {
    GtkWidget* fresh = gtk_menu_new();
    if (fresh == nullptr) return fail(EngineErrorKind::Unavailable, "the tray menu could not be made");
    // A new widget's reference is floating. Sinking it makes it ours, so the unref on failure
    // frees the half-built menu.
    g_object_ref_sink(fresh);
    GtkWidget* secondary = nullptr;
    for (const auto& item : menu) {
      GtkWidget* widget =
          item.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (widget == nullptr) {
        g_object_unref(fresh);
        return fail(EngineErrorKind::Unavailable, "the tray menu could not be made");
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind == MenuItem::Kind::Item) {
        // The widget keeps its own copy of the id, freed with it, so `menu` need not outlive this
        // call.
        g_object_set_data_full(G_OBJECT(widget), "orv-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&StatusNotifierTray::on_activate), this);
        if (item.id == secondary_) secondary = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(fresh), widget);
    }
    gtk_widget_show_all(fresh);
    // The indicator moves to the new menu before the old one is released. When no item has the
    // secondary id, the target is set to null.
    app_indicator_set_menu(indicator_, GTK_MENU(fresh));
    app_indicator_set_secondary_activate_target(indicator_, secondary);
    if (menu_ != nullptr) g_object_unref(menu_);
    menu_ = fresh;
    return {};
  }

  bool has_host() const override { return host_; }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orv-id"));
    // Calling an empty std::function would throw, here inside a GTK signal.
    if (id != nullptr && self->handlers_.on_item) self->handlers_.on_item(id);
  }
  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<StatusNotifierTray*>(data)->host_ = connected;
  }

  AppIndicator* indicator_;
  GtkWidget* menu_ = nullptr;
  std::string secondary_;
  TrayHandlers handlers_;
  bool host_ = false;
};

}  // namespace

Result<std::unique_ptr<Tray>> make_status_notifier_tray(const std::string& id, const std::string& icon_name,
                                                        const std::string& secondary_item, TrayHandlers handlers) {
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail(EngineErrorKind::Unavailable, "the tray icon could not be made");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(std::make_unique<StatusNotifierTray>(indicator, secondary_item, std::move(handlers)));
}

}  // namespace orv::tray
