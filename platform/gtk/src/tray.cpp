/*
 * Shows a tray icon with a menu by exporting two objects on the session bus, a StatusNotifierItem
 * and the dbusmenu that its Menu property points to. Tray::start exports both and then requests a
 * bus name; owning that name starts a watch for the StatusNotifierWatcher, and each appearance of
 * the watcher registers the item with it. Hosts then read properties and send method calls, which
 * the static handlers turn back into Tray calls through the user-data pointer. Clicks on the icon,
 * dbusmenu events and the local GTK menu all end in the one on_action_ callback. Menu contents
 * come from kTray, and ids from 1 upwards index it in both menu forms.
 */
#include "tray.hpp"

#include <unistd.h>

#include <gtk/gtk.h>

#include "tray_icon.hpp"

namespace nuvolet::gtk {
namespace {

// on_item_property hands kMenuPath out as the Menu property, so the path registered in start and
// the one hosts are told about must stay the same constant.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus dispatches by this description: the names must match the strings compared in
// on_item_method and on_item_property, and each type must match the GVariant returned there, such
// as (sa(iiay)ss) for ToolTip.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The out arguments fix the reply tuples built in on_menu_method. GetLayout, for example, has to
// answer with (u(ia{sv}av)), a revision followed by one recursive node.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The revision can stay constant because the number of entries is fixed at compile time and
// AboutToShow reports that no update is needed. A menu that changes at run time would need a
// rising number here so that hosts drop their cached layout.
constexpr guint32 kLayoutRevision = 1;
constexpr int kItemCount = static_cast<int>(kTray.items.size());

// Menu entries are numbered 1..n in menu order; 0 is the root.
bool is_item(int id) { return id >= 1 && id <= kItemCount; }
// Call this only with an id that passed is_item. Id 1 maps to index 0, while id 0, the root, would
// wrap round to a huge index.
const TrayMenuItemSpec& item_spec(int id) { return kTray.items[static_cast<std::size_t>(id - 1)]; }

// An absent or empty name list means no filter, which is the dbusmenu convention, so every
// property is wanted. Otherwise the name has to match one entry exactly.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  // g_variant_get_strv allocates just the pointer array and the strings still belong to names, so
  // g_free is right here and g_strfreev would free memory it doesn't own.
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; n && *n; ++n) found = found || g_strcmp0(*n, name) == 0;
  g_free(list);
  return found;
}

// Builds the a{sv} dictionary for one node, leaving out what names doesn't ask for. The id must be
// 0 or a valid item. The result is a floating reference, which the g_variant_new or builder call
// that receives it takes over; a caller that doesn't pass it on has to sink and release it.
GVariant* item_properties(int id, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    // This property marks the root as a node with children to display; without it a host may treat
    // the root as a plain entry.
    if (wanted(names, "children-display")) g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const TrayMenuItemSpec& spec = item_spec(id);
    // The copy guarantees the terminating NUL that g_variant_new_string relies on.
    const std::string label(spec.label);
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label")) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(spec.enabled));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds one (id, properties, children) node. Just the root has children, so the recursion goes
// one level down at most. Depth 0 gives the node alone and depth 1 gives the root with its
// entries. A depth of -1 means unlimited: it is not 0, so the entries are added, and they get -2,
// which has no effect on a leaf.
GVariant* layout_node(int id, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (int child = 1; child <= kItemCount; ++child) {
      g_variant_builder_add(&children, "v", layout_node(child, depth - 1, names));
    }
  }
  // Passing the builder for av ends it and consumes its contents, so children needs no
  // g_variant_builder_end or clear. The @ form takes the finished property dictionary as it is.
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
}

// Offers the icon in several sizes so that a host can pick the one nearest its panel height
// instead of scaling a single image. The pixmaps are drawn again on every read of the property.
GVariant* icon_pixmaps() {
  GVariantBuilder icons;
  g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 22, 24, 32, 48, 64}) {
    IconPixmap icon = cloud_pixmap(size);
    // The array is copied into the variant, so icon may go out of scope at the end of each round.
    // The element size is 1, which makes the length a count of bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
    g_variant_builder_add(&icons, "(ii@ay)", icon.width, icon.height, bytes);
  }
  return g_variant_builder_end(&icons);
}

// With no children to infer it from, the element type must be given explicitly; the result is an
// empty a(iiay).
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The callback must hold a callable, because it is invoked without a check and an empty
// std::function would throw.
Tray::Tray(std::function<void(TrayAction)> on_action) : on_action_(std::move(on_action)) {}

// Each handle is tested because start may have failed halfway or never run. The watch and the name
// go first, so that their callbacks stop being delivered to this object, then the exported
// objects, and the connection last because unregistering still needs it.
Tray::~Tray() {
  if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (bus_ && item_registration_) g_dbus_connection_unregister_object(bus_, item_registration_);
  if (bus_ && menu_registration_) g_dbus_connection_unregister_object(bus_, menu_registration_);
  if (item_info_) g_dbus_node_info_unref(item_info_);
  if (menu_info_) g_dbus_node_info_unref(menu_info_);
  if (bus_) g_object_unref(bus_);
}

// Returns false with a message in error, which may be null, when there is no session bus or an
// object can't be exported. Whatever was acquired by then stays in the members for the destructor
// to release. True means just that the name was requested: ownership and registration follow later
// from the main loop. Call it once per object, since the handles are stored without releasing
// earlier ones.
bool Tray::start(std::string* error) {
  static int instance = 0;
  GError* failure = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (!bus_) {
    if (error) *error = std::string("no session bus: ") + (failure ? failure->message : "unknown error");
    g_clear_error(&failure);
    return false;
  }
  // The XML is a constant, so parse errors aren't collected. Each document declares a single
  // interface, which is why index 0 is used below.
  item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // The setter slot is null because each property in both descriptions is read-only.
  static const GDBusInterfaceVTable item_vtable{on_item_method, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{on_menu_method, on_menu_property, nullptr, {}};
  item_registration_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0], &item_vtable,
                                                         this, nullptr, &failure);
  // The second export is tried only after the first succeeds. That keeps failure describing the
  // first problem, as a GError that is already set must not be passed to another call.
  if (item_registration_) {
    menu_registration_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0], &menu_vtable,
                                                           this, nullptr, &failure);
  }
  if (!item_registration_ || !menu_registration_) {
    if (error) *error = std::string("cannot export the tray item: ") + (failure ? failure->message : "unknown error");
    g_clear_error(&failure);
    return false;
  }
  // The process id and a counter shared by the Tray objects of this process keep names distinct:
  // process 4242 gets org.kde.StatusNotifierItem-4242-1 for its first tray and ...-4242-2 for the
  // next.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++instance);
  // Both objects are exported before the name is requested, so a host that finds the name can read
  // them at once. With DO_NOT_QUEUE a name that is already taken is not waited for;
  // on_name_acquired then doesn't run and the item isn't registered.
  name_owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, nullptr, this, nullptr);
  return true;
}

void Tray::on_name_acquired(GDBusConnection* bus, const gchar*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->name_acquired_ = true;
  // The test keeps a repeated acquisition from adding a second watch, whose id would overwrite the
  // first and leave it impossible to cancel.
  if (!tray->watcher_watch_) {
    tray->watcher_watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                          on_watcher_appeared, nullptr, tray, nullptr);
  }
}

// Runs soon after the watch starts if the watcher is already present, and again whenever it comes
// back, for instance after a panel restart. Registering each time matters because a new watcher
// process doesn't know the items of the old one.
void Tray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<Tray*>(self)->register_with_watcher();
}

void Tray::register_with_watcher() {
  // The watcher is given bus_name_ to reach the item by, so registering before the name is owned
  // would point it at nothing.
  if (!name_acquired_) return;
  // The call is asynchronous, so a slow watcher doesn't block the main loop. The reply callback
  // gets no Tray pointer and can therefore run after the object is gone.
  g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           g_clear_error(&error);  // a host that refuses leaves the item unshown; nothing to do
                         },
                         nullptr);
}

// Maps the method name to an event, answers the host, and then either opens the GTK menu or lets
// tray_pointer_action choose the action. A name that matches nothing stays
// TrayPointerEvent::other.
void Tray::on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  TrayPointerEvent event = TrayPointerEvent::other;
  if (g_strcmp0(method, "Activate") == 0) event = TrayPointerEvent::activate;
  else if (g_strcmp0(method, "SecondaryActivate") == 0) event = TrayPointerEvent::secondary_activate;
  else if (g_strcmp0(method, "ContextMenu") == 0) event = TrayPointerEvent::context_menu;
  else if (g_strcmp0(method, "Scroll") == 0) event = TrayPointerEvent::scroll;
  // The reply goes out before any action runs, so the host isn't kept waiting by what the action
  // does. Null stands for an empty result, as none of these methods has out arguments.
  g_dbus_method_invocation_return_value(invocation, nullptr);

  if (event == TrayPointerEvent::context_menu) {
    gint x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    tray->popup_menu(x, y);
    return;
  }
  const TrayAction action = tray_pointer_action(event);
  if (action != TrayAction::none) tray->on_action_(action);
}

// Serves property reads without touching the Tray, so the answers are the same for each instance.
// An empty IconName next to a filled IconPixmap makes hosts draw the supplied pixels instead of
// looking up a theme icon.
GVariant* Tray::on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer) {
  const std::string id(kTray.id);
  if (g_strcmp0(property, "Category") == 0) return g_variant_new_string("ApplicationStatus");
  if (g_strcmp0(property, "Id") == 0) return g_variant_new_string(id.c_str());
  if (g_strcmp0(property, "Status") == 0) return g_variant_new_string("Active");
  if (g_strcmp0(property, "WindowId") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(property, "IconPixmap") == 0) return icon_pixmaps();
  if (g_strcmp0(property, "OverlayIconPixmap") == 0 || g_strcmp0(property, "AttentionIconPixmap") == 0) {
    return no_pixmaps();
  }
  if (g_strcmp0(property, "ToolTip") == 0) return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "", "");
  // False tells the host that a primary click should call Activate; with true it would open the
  // menu instead.
  if (g_strcmp0(property, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
  if (g_strcmp0(property, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
  // Title, IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName: none.
  for (const char* empty : {"Title", "IconName", "IconThemePath", "OverlayIconName", "AttentionIconName",
                            "AttentionMovieName"}) {
    if (g_strcmp0(property, empty) == 0) return g_variant_new_string("");
  }
  // GDBus requires the error to be set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Handles the dbusmenu calls. Each branch answers the invocation exactly once and returns, so a
// new branch must do the same or the caller waits until its timeout.
void Tray::on_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  if (g_strcmp0(method, "GetLayout") == 0) {
    gint parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (parent != 0 && !is_item(parent)) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
      return;
    }
    // An entry may also serve as parent, and then yields itself without children. The names are
    // released only after the layout is built, because the property filter reads them.
    GVariant* layout = layout_node(parent, depth, names);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", kLayoutRevision, layout));
    return;
  }
  if (g_strcmp0(method, "GetGroupProperties") == 0) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // An empty id list asks for all nodes, root included: with two entries the reply covers 0, 1
    // and 2. In a list that isn't empty, unknown ids are skipped without an error.
    if (count == 0) {
      for (int id = 0; id <= kItemCount; ++id) g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(id, names));
    }
    for (gsize i = 0; i < count; ++i) {
      if (list[i] == 0 || is_item(list[i])) {
        g_variant_builder_add(&result, "(i@a{sv})", list[i], item_properties(list[i], names));
      }
    }
    // list points into the data of ids, so ids can't be released before the loop above is done.
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    return;
  }
  if (g_strcmp0(method, "GetProperty") == 0) {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Null names switch the filter off, so the whole dictionary is built and the one value looked
    // up in it. An unknown id and an unknown property both end in the same error reply.
    GVariant* props = (id == 0 || is_item(id)) ? item_properties(id, nullptr) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // The dictionary is still floating and no container took it over. Sinking it first turns that
    // into an owned reference, which the unref then drops; value holds its own reference and
    // outlives it.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  if (g_strcmp0(method, "Event") == 0) {
    gint id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
    // event is borrowed from params, so the comparison is made before the invocation is answered
    // and given up. Other events, such as hovering, are acknowledged and otherwise ignored.
    const bool clicked = g_strcmp0(event, "clicked") == 0;
    g_variant_unref(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) tray->menu_item_chosen(id);
    return;
  }
  if (g_strcmp0(method, "EventGroup") == 0) {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are collected first and acted on after the reply, so the host gets its answer before
    // any action runs.
    std::vector<int> chosen;
    gint id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // g_variant_iter_loop releases data itself on each round, so an unref in the body would be one
    // too many, and a break would leave the current value unreleased.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &timestamp)) {
      // With two entries, clicks on 1 and 9 give the error list [9] and chosen [1]. A click on the
      // root isn't reported as an error; menu_item_chosen drops it later.
      if (id != 0 && !is_item(id)) g_variant_builder_add(&errors, "i", id);
      else if (g_strcmp0(event, "clicked") == 0) chosen.push_back(id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (int item : chosen) tray->menu_item_chosen(item);
    return;
  }
  if (g_strcmp0(method, "AboutToShow") == 0) {
    // False says the layout the host already holds is current, which fits the constant revision.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (g_strcmp0(method, "AboutToShowGroup") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

GVariant* Tray::on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer) {
  if (g_strcmp0(property, "Version") == 0) return g_variant_new_uint32(3);
  if (g_strcmp0(property, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (g_strcmp0(property, "Status") == 0) return g_variant_new_string("normal");
  if (g_strcmp0(property, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Common end of the dbusmenu events and the GTK menu. The range check belongs here because Event
// passes on the id just as it came from the bus; 0 and unknown ids do nothing.
void Tray::menu_item_chosen(int item_id) {
  if (!is_item(item_id)) return;
  const TrayAction action = tray_menu_action(item_spec(item_id).id);
  if (action != TrayAction::none) on_action_(action);
}

// A host that asks the item to show its own menu gets it at the pointer, "显示" above "退出".
void Tray::popup_menu(int x, int y) {
  GtkWidget* menu = gtk_menu_new();
  for (int id = 1; id <= kItemCount; ++id) {
    const std::string label(item_spec(id).label);
    GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(entry, item_spec(id).enabled);
    // The id is packed into the pointer value itself, so nothing is allocated and no destroy
    // function is needed. The handler below unpacks it and takes the same route as a click
    // reported over D-Bus.
    g_object_set_data(G_OBJECT(entry), "nuvolet-item", GINT_TO_POINTER(id));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                       static_cast<Tray*>(self)->menu_item_chosen(
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "nuvolet-item")));
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // GTK emits deactivate before it activates the chosen entry. Destroying the menu right there
  // would take the entry away before its handler runs, so the destruction waits for an idle
  // callback, which removes itself after one run.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add([](gpointer m) { gtk_widget_destroy(GTK_WIDGET(m)); return G_SOURCE_REMOVE; }, shell);
                   }),
                   nullptr);
  // The host's coordinates are taken relative to the root window. A one-pixel rectangle with
  // north-west gravity on both sides puts the menu's top left corner at that point, and GTK may
  // still shift it to fit the screen.
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace nuvolet::gtk
