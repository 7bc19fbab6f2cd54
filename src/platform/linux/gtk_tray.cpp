// The tray icon of the GTK shell: an AppIndicator (StatusNotifierItem) with the menu, and
// the check whether any tray host answers on this desktop.
#include "platform/linux/gtk_shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <unistd.h>

#include <filesystem>

#include "platform/data_dir.h"
#include "platform/linux/handles.h"
#include "util/atomic_file.h"

namespace quilnex::platform {
namespace gtk {
namespace {

// The tray host reads the icon from a file. It is written only into our own private folder,
// through a new file renamed into place: a link planted at its name is replaced, never
// followed.
util::Result<std::filesystem::path, std::string> write_tray_icon(const std::string& folder,
                                                                 const std::vector<unsigned char>& png) {
  // An empty folder stops here, before anything is written. create_tray passes the error on at
  // once, so it leaves neither a menu nor an indicator behind.
  if (folder.empty()) return util::unexpected(std::string("no private folder for the tray icon"));
  // The folder is checked against the effective user before the write, so one that fails the check
  // gets no file, and the check's reason ends up in the error text.
  if (auto checked = check_private_dir(folder, ::geteuid()); !checked) {
    return util::unexpected(fmt::format("the tray icon is not written to {}: {}", folder, checked.error().message()));
  }
  std::filesystem::path icon = std::filesystem::path(folder) / "quilnex-tray.png";
  // Mode 0600 lets only the owning user (and root) read the icon, so the tray host has to run as
  // that user to load it.
  auto written = util::write_file_atomic(
      icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
  if (!written) return util::unexpected(fmt::format("cannot write the tray icon to {}: {}", icon.string(), written.error().message()));
  return icon;
}

}  // namespace

// The work runs on the main thread through call(): directly when the caller is already there,
// otherwise queued and waited for up to kMainThreadWait. When that wait runs out the caller gets
// "main thread busy", but the queued job stays in the main loop and may still create the icon
// later.
util::Result<TrayVisibility, Shell::Error> GtkShell::create_tray(TraySpec spec) {
  using R = util::Result<TrayVisibility, Error>;
  // The job holds a shared pointer, so the shell stays alive while the job is queued even if the
  // caller has given up. This needs a shell owned by a shared_ptr, as create_desktop_shell makes
  // it.
  auto self = shared_from_this();
  return call<R>([self, spec = std::move(spec)]() mutable -> R {
           // The spec is kept in the shell because the menu handler below reads on_menu from it at
           // each click, long after this job has returned.
           self->tray_ = std::move(spec);
           auto icon = write_tray_icon(self->config_.runtime_dir, self->tray_.icon_png);
           if (!icon) return util::unexpected(icon.error());
           GtkWidget* menu = gtk_menu_new();
           GtkWidget* first = nullptr;
           for (const TrayItem& item : self->tray_.items) {
             GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
             if (!mi) return util::unexpected("cannot create the menu item " + item.id);
             auto* id = new std::string(item.id);
             // The menu item owns the copied id: GObject runs the deleter when the item is
             // finalized, so the handler can read the string for as long as the item exists.
             g_object_set_data_full(G_OBJECT(mi), "quilnex-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
             g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                                auto* shell = static_cast<GtkShell*>(data);
                                auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "quilnex-id"));
                                if (shell->tray_.on_menu && id) shell->tray_.on_menu(*id);
                              }),
                              self.get());
             gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
             if (!first) first = mi;
           }
           // GTK 3 widgets start hidden, so without this the menu would open without its entries.
           gtk_widget_show_all(menu);
           self->indicator_ = app_indicator_new("quilnex", icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
           if (!self->indicator_) return util::unexpected(std::string("cannot create the tray icon"));
           app_indicator_set_title(self->indicator_, self->tray_.tooltip.c_str());
           app_indicator_set_menu(self->indicator_, GTK_MENU(menu));
           // The closest a tray host offers to a double click: the middle button opens the
           // dashboard (the first item).
           if (first) app_indicator_set_secondary_activate_target(self->indicator_, first);
           // A tray host that comes (or goes) after the start is noticed by the indicator
           // itself; the log says so.
           g_signal_connect(self->indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                              auto* shell = static_cast<GtkShell*>(data);
                              if (connected) {
                                logging::info(kTarget, "The tray host shows the tray icon");
                              } else if (shell->tray_connected_) {
                                logging::warn(kTarget, "The tray host went away: the tray icon is not shown");
                              }
                              // Stored after the test above, which needs the previous state: a
                              // loss is logged only when a connection came before it. await_tray
                              // waits for this field to become true.
                              shell->tray_connected_ = connected;
                            }),
                            self.get());
           app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_ACTIVE);
           // Remembered for await_tray, which does not wait when no host was found. NoHost is not
           // an error: the indicator stays active, so a host that starts later can still show it.
           self->tray_host_ = tray_host_present();
           return self->tray_host_ ? TrayVisibility::Shown : TrayVisibility::NoHost;
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

// Must run on the main thread, after create_tray. Its loop also dispatches other main-loop
// sources, while jobs given to run_on_main before the windows exist stay in after_build_ and do
// not run here.
void GtkShell::await_tray(std::chrono::milliseconds bound) {
  if (!indicator_ || !tray_host_) return;
  bool lapsed = false;
  // Besides setting the bound, the timer wakes the blocking iteration below, which could otherwise
  // sleep on if no tray event came.
  const guint timer = g_timeout_add(static_cast<guint>(bound.count()), +[](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &lapsed);
  while (!tray_connected_ && !lapsed) g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired removed itself, and removing it again would make GLib complain. One
  // still pending must go, because it points to `lapsed` on this stack frame.
  if (!lapsed) g_source_remove(timer);
}

}  // namespace gtk

bool tray_host_present() {
  bool watcher = false;
  GErrorHolder err;
  if (const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out())); bus) {
    // The call blocks for at most 1000 ms. A failure or timeout gives no reply and counts as no
    // watcher, so the X11 test below still gets its turn.
    const GVariantRef r(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr));
    if (r) {
      gboolean has = FALSE;
      g_variant_get(r.get(), "(b)", &has);
      watcher = has;
    }
  }
  if (watcher) return true;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The older X11 tray protocol has one selection for each screen, owned by the running tray:
  // screen 0 gives _NET_SYSTEM_TRAY_S0. No owner means no tray.
  std::string atom = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, atom.c_str(), False)) != None;
}

}  // namespace quilnex::platform
