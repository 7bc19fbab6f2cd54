// The desktop session's end, as the GTK shell's main loop hears of it: SIGTERM, SIGHUP and
// SIGINT, and the session bus closing.
#include <glib-unix.h>
#include <signal.h>

#include "platform/desktop_shell.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/handles.h"

namespace quilnex::platform {

namespace {

std::function<void(std::string)>& session_end() {
  static auto* f = new std::function<void(std::string)>();
  return *f;
}

gboolean on_end_signal(gpointer name) {
  if (session_end()) session_end()(fmt::format("{} received", static_cast<const char*>(name)));
  return G_SOURCE_CONTINUE;
}

void on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer) {
  logging::warn(gtk::kTarget, "The session bus closed ({}): Quilnex quits",
                error ? logging::escape_control(error->message) : std::string("closed"));
  gtk::post_to_main([] {
    if (session_end()) session_end()("the session bus closed");
  });
}

}  // namespace

void on_session_end(std::function<void(std::string reason)> on_end) {
  const bool first = !session_end();
  session_end() = std::move(on_end);
  if (!first) return;
  for (auto [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}}) {
    g_unix_signal_add(sig, on_end_signal, const_cast<char*>(name));
  }
  // The process's shared connection to the session bus, which the tray and the toolkit's
  // own parts use: by default its end would end the process without a word.
  GErrorHolder err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (!bus) {
    logging::warn(gtk::kTarget, "No session bus: {}",
                  err && err.get()->message ? logging::escape_control(err.get()->message) : std::string("unknown"));
    return;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Kept for the process's life.
  g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), nullptr);
}

}  // namespace quilnex::platform
