// The tray icon as a StatusNotifierItem on the session bus, with its menu as a
// com.canonical.dbusmenu object. A tray host (the StatusNotifierWatcher) is optional: without one
// the item is still exported and registers as soon as a watcher appears.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

#include "nuvolet/app_config.hpp"

namespace nuvolet::gtk {

class Tray {
 public:
  explicit Tray(std::function<void(TrayAction)> on_action);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Exports the item at /StatusNotifierItem and its menu at /MenuBar under the bus name
  // org.kde.StatusNotifierItem-<pid>-<n>. False, with the reason, when there is no session bus.
  bool start(std::string* error);

  const std::string& bus_name() const { return bus_name_; }

 private:
  static void on_item_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                                    const gchar* property, GError** error, gpointer self);
  static void on_menu_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                                    const gchar* property, GError** error, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);

  void register_with_watcher();
  void popup_menu(int x, int y);
  void menu_item_chosen(int item_id);

  std::function<void(TrayAction)> on_action_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint name_owner_ = 0;
  guint watcher_watch_ = 0;
  bool name_acquired_ = false;
  std::string bus_name_;
};

}  // namespace nuvolet::gtk
