// Switching on the session's accessibility, as the program does at its start: the bus
// launcher's IsEnabled, and the accessibility bus itself started so that programs that start
// later join it.
#include <gio/gio.h>

#include "platform/accessibility.h"
#include "platform/linux/handles.h"

namespace quilnex::platform {

namespace {

constexpr int kDbusTimeoutMs = 2000;

// Whether IsEnabled of org.a11y.Status is on, read from the bus launcher (which D-Bus starts
// for the call when it does not run yet).
util::Result<bool, std::string> session_accessibility_on(GDBusConnection* bus) {
  GErrorHolder err;
  const GVariantRef got(g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kDbusTimeoutMs, nullptr, err.out()));
  if (!got) return util::unexpected("IsEnabled cannot be read: " + err.take());
  GVariantRef value;
  g_variant_get(got.get(), "(v)", value.out());
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

// The accessibility bus itself running: the launcher starts it at the first request for its
// address, and puts that address on the root window (AT_SPI_BUS). A Qt 5 program joins the
// bus only when it is running as the program starts: one whose own request is what starts
// it connects but never registers its application.
util::Result<void, std::string> start_accessibility_bus(GDBusConnection* bus) {
  GErrorHolder err;
  const GVariantRef got(g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, err.out()));
  if (!got) return util::unexpected("the accessibility bus did not start: " + err.take());
  return {};
}

}  // namespace

util::Result<bool, std::string> switch_on_session_accessibility() {
  GErrorHolder err;
  const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return util::unexpected("no session bus: " + err.take());
  auto on = session_accessibility_on(bus.get());
  if (on && !*on) {
    const GVariantRef set(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, err.out()));
    if (!set) on = util::unexpected("IsEnabled cannot be set: " + err.take());
  }
  if (on) {
    if (auto started = start_accessibility_bus(bus.get()); !started) on = util::unexpected(started.error());
  }
  if (!on) return util::unexpected(on.error());
  return !*on;
}

}  // namespace quilnex::platform