/*
 * Plays the tray host on the session bus: a thread with its own GMainContext exports the watcher
 * object, takes its well-known name and records the items that register. The constructor waits
 * until serve() reports success or an error text through a promise. After that on_method appends
 * to items under mu and wakes wait_for_item. Properties, menus and clicks are blocking D-Bus calls
 * made on the caller's thread over the same connection, so the watcher's thread stays free to
 * answer the program meanwhile. The destructor stops the loop and joins the thread before it takes
 * the connection down.
 */
#include "desktop/tray_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/handles.h"

namespace quilnex::testing {

namespace {

using platform::GErrorHolder;
using platform::GRef;
using platform::GVariantRef;

// Serves both as the bus name to own and as the interface of the emitted signal, so it has to
// match the interface name in kIntrospection.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Applies to each call separately: menu() and click() make two calls in a row and can take twice
// as long on a program that hangs.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls and their argument types against this before it runs the handlers,
// which is why on_method can unpack its string unchecked. A new member needs an entry here as well
// as a branch in the handler.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s' name='service'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s' name='service'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>)XML";

}  // namespace

// The constructor creates context and loop before the thread starts. serve() sets bus, node and
// registration before it fulfils the promise, so the caller may use them without a lock once ok()
// is true.
struct TrayWatcher::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GRef<GDBusConnection> bus;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::thread thread;

  // Guards items, which the watcher's thread appends to while the test's thread reads. Entries
  // stay in order of registration, so the front one is the earliest.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Item> items;

  static void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from params instead of copying it; the item below makes its own
      // copy.
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or a bus name
      // (at the standard path).
      Item item;
      // From sender ":1.7" the argument "/app/tray" gives service ":1.7" and path "/app/tray",
      // announced as ":1.7/app/tray". The argument "org.example.App" gives that name with the path
      // "/StatusNotifierItem".
      if (service && service[0] == '/') {
        item.service = sender ? sender : "";
        item.path = service;
      } else {
        item.service = service ? service : "";
        item.path = "/StatusNotifierItem";
      }
      item.registered = std::chrono::system_clock::now();
      // Put together before the item is moved into the list, since the move takes its strings.
      std::string announced = item.service + item.path;
      {
        std::lock_guard l(self->mu);
        self->items.push_back(std::move(item));
      }
      self->changed.notify_all();
      // The answer goes out after the item is stored, so a program that has seen its registration
      // succeed is already in items(). This call takes over the invocation, so nothing borrowed
      // from it is used afterwards.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", announced.c_str()), nullptr);
      return;
    }
    // Hosts are acknowledged but not recorded; IsStatusNotifierHostRegistered does not depend on
    // this call.
    if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard l(self->mu);
      for (const Item& i : self->items) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
      return g_variant_builder_end(&b);
    }
    // True from the start, so that a program which looks for a host before it shows its icon finds
    // one.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // On the watcher's thread: connect, export the watcher, take its name, serve.
  void serve(std::promise<std::string>& started) {
    // GDBus runs an object's handlers in the context that was the thread's default at
    // registration, so this has to come before the export and be the context the loop runs. Each
    // way out pops it again.
    g_main_context_push_thread_default(context);
    GErrorHolder err;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
      started.set_value("DBUS_SESSION_BUS_ADDRESS is not set");
      g_main_context_pop_thread_default(context);
      return;
    }
    // A private connection, not the shared one of g_bus_get, gives the watcher a unique name apart
    // from that of a program under test in this process. The message bus flag makes GDBus say
    // Hello and obtain that name.
    bus.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (!bus) {
      started.set_value("cannot connect to the session bus: " + err.take());
      g_main_context_pop_thread_default(context);
      return;
    }
    node = g_dbus_node_info_new_for_xml(kIntrospection, err.out());
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // The object is exported before the name is requested, because a program waiting for the name
    // may call as soon as it appears. If the XML did not parse, registration is 0 and takes the
    // same error path.
    registration = node ? g_dbus_connection_register_object(bus.get(), kWatcherPath, node->interfaces[0], &vtable,
                                                            this, nullptr, err.out())
                        : 0;
    if (registration == 0) {
      started.set_value("cannot export the watcher: " + err.take());
      g_main_context_pop_thread_default(context);
      return;
    }
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 = we are the primary owner.
    const GVariantRef r(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, err.out()));
    // Stays 0 when the call itself failed, and the bus answers 3 when somebody else holds the
    // name; r tells the two cases apart.
    guint32 reply = 0;
    if (r) g_variant_get(r.get(), "(u)", &reply);
    if (reply != 1) {
      started.set_value(r ? std::string("another watcher owns the name") : "RequestName failed: " + err.take());
      g_main_context_pop_thread_default(context);
      return;
    }
    // The empty string ends up in error_ and makes ok() true. The promise lives on the
    // constructor's stack, so it must not be touched from here on.
    started.set_value("");
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }

  // Gives an empty handle on a bus error, a timeout or a reply of another type than `reply`; a
  // null `reply` accepts any type. Floating params are consumed by the call, so callers do not
  // free them.
  GVariantRef call(const Item& item, const char* interface, const char* method, GVariant* params, const char* reply) {
    return GVariantRef(g_dbus_connection_call_sync(bus.get(), item.service.c_str(), item.path.c_str(), interface,
                                                   method, params, reply ? G_VARIANT_TYPE(reply) : nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  }

  // The value of a property of `item` when it is of `type`.
  std::optional<std::string> string_property(const Item& item, const char* name, const GVariantType* type) {
    const GVariantRef r =
        call(item, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, name), "(v)");
    if (!r) return std::nullopt;
    GVariantRef v;
    g_variant_get(r.get(), "(v)", v.out());
    // g_variant_get_string takes only string-like variants, so a property of another type has to
    // be turned away first.
    if (!g_variant_is_of_type(v.get(), type)) return std::nullopt;
    return g_variant_get_string(v.get(), nullptr);
  }

  std::optional<std::string> menu_path(const Item& item) {
    // The menu is published as an object path (type o), which property() would reject because it
    // asks for type s.
    return string_property(item, "Menu", G_VARIANT_TYPE_OBJECT_PATH);
  }
};

TrayWatcher::TrayWatcher() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<std::string> started;
  auto result = started.get_future();
  impl_->thread = std::thread([this, &started] { impl_->serve(started); });
  if (result.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    error_ = "the watcher did not start";
    return;
  }
  error_ = result.get();
}

TrayWatcher::~TrayWatcher() {
  if (impl_->thread.joinable()) {
    g_main_loop_quit(impl_->loop);
    // Once the thread has ended, no handler can use Impl while it is taken apart.
    impl_->thread.join();
  }
  // A failed start comes through here as well, hence the tests for parts that were not set. The
  // object is unregistered while its connection still exists, and closing the connection makes the
  // bus release the name.
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus.get(), impl_->registration);
  if (impl_->bus) g_dbus_connection_close_sync(impl_->bus.get(), nullptr, nullptr);
  impl_->bus.reset();
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::optional<TrayWatcher::Item> TrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock l(impl_->mu);
  // The predicate is tested before sleeping, so an item that registered earlier is returned at
  // once. The result is a copy, as the vector may reallocate after the lock is gone.
  if (!impl_->changed.wait_for(l, limit, [&] { return !impl_->items.empty(); })) return std::nullopt;
  return impl_->items.front();
}

std::vector<TrayWatcher::Item> TrayWatcher::items() {
  std::lock_guard l(impl_->mu);
  return impl_->items;
}

std::optional<std::string> TrayWatcher::property(const Item& item, const std::string& name) {
  if (!ok()) return std::nullopt;
  return impl_->string_property(item, name.c_str(), G_VARIANT_TYPE_STRING);
}

std::vector<TrayWatcher::MenuEntry> TrayWatcher::menu(const Item& item) {
  std::vector<MenuEntry> out;
  if (!ok()) return out;
  auto path = impl_->menu_path(item);
  if (!path) return out;
  // The menu is a different object of the same program, so the service stays and only the path
  // changes.
  Item menu_object{item.service, *path, item.registered};
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
  // properties. g_variant_new consumes the builder.
  const GVariantRef r = impl_->call(menu_object, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))");
  if (!r) return out;
  // The reply is (revision, (id, properties, children)): child 1 is the root node, and its child 2
  // holds the top-level entries. Deeper levels are not read.
  const GVariantRef layout(g_variant_get_child_value(r.get(), 1));
  const GVariantRef children(g_variant_get_child_value(layout.get(), 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    // The children array has type av, so each entry has to be unwrapped from its variant before
    // its fields can be read.
    const GVariantRef boxed(g_variant_get_child_value(children.get(), i));
    const GVariantRef child(g_variant_get_variant(boxed.get()));
    MenuEntry e;
    e.id = g_variant_get_int32(GVariantRef(g_variant_get_child_value(child.get(), 0)).get());
    const GVariantRef props(g_variant_get_child_value(child.get(), 1));
    GVariantDict dict;
    g_variant_dict_init(&dict, props.get());
    const gchar* label = nullptr;
    // The label is borrowed from the dictionary and copied before the clear below; an entry
    // without one, such as a separator, keeps an empty label.
    if (g_variant_dict_lookup(&dict, "label", "&s", &label)) e.label = label;
    // A menu may leave out properties that have their default value, so a missing "visible" or
    // "enabled" keeps the true of MenuEntry.
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) e.visible = flag;
    flag = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) e.enabled = flag;
    g_variant_dict_clear(&dict);
    out.push_back(std::move(e));
  }
  return out;
}

bool TrayWatcher::click(const Item& item, int id) {
  if (!ok()) return false;
  auto path = impl_->menu_path(item);
  if (!path) return false;
  Item menu_object{item.service, *path, item.registered};
  // Success means that the program answered the call, not that the entry's action has finished.
  // The int32 and the last 0 fill the event's data and timestamp.
  return static_cast<bool>(impl_->call(menu_object, "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr));
}

bool TrayWatcher::secondary_activate(const Item& item) {
  if (!ok()) return false;
  // The two zeros are the screen position of the click.
  return static_cast<bool>(
      impl_->call(item, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr));
}

}  // namespace quilnex::testing
