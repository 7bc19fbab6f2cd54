// The desktop session's end, as the GTK shell's main loop hears of it: SIGTERM, SIGHUP,
// SIGINT, SIGUSR1 and SIGUSR2, and the session bus closing.
#include <glib-unix.h>
#include <signal.h>

#include "platform/desktop_shell.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/handles.h"

namespace quilnex::platform {

namespace {

struct EndSignal {
  int sig;
  const char* name;
};
// SIGUSR1 and SIGUSR2 mean nothing to the program; their default action would end it
// without its quit (nothing let go, nothing put back), so they end it as SIGTERM does.
constexpr EndSignal kEndSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};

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

void give_back_end_signals() {
  for (const EndSignal& s : kEndSignals) {
    if (s.sig != gtk::web_engine_signal()) ::signal(s.sig, SIG_DFL);
  }
}

void on_session_end(std::function<void(std::string reason)> on_end) {
  const bool first = !session_end();
  session_end() = std::move(on_end);
  if (!first) return;
  for (const EndSignal& s : kEndSignals) {
    if (s.sig != gtk::web_engine_signal()) g_unix_signal_add(s.sig, on_end_signal, const_cast<char*>(s.name));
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
