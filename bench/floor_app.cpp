// The toolkit's floor: the least a program built like Quilnex's shell costs. GTK 3 and
// WebKitGTK 4.1, two windows with a web view each, both views in one web process (the
// second related to the first), each showing the same small static page; the first window
// shown, the second loaded but hidden. No tray, no worker threads, no logging. Like the
// program it asks for the X11 backend and, on a server without DRI3, WebKit's
// shared-memory renderer.
//
// Prints one line to standard output per page loaded:
//   <seconds since the epoch, CLOCK_REALTIME, with nanoseconds> <label> loaded
// and otherwise sits in the GTK main loop until it is ended by a signal. The shell
// benchmark starts it on the same private desktop as the program, in the same run, and
// measures its start, idle cost and memory beside the program's.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title>"
    "<style>body{font-family:sans-serif;margin:24px}</style></head>"
    "<body><h1>Floor</h1><p>A static page.</p></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer label) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld.%09ld %s loaded\n", static_cast<long long>(now.tv_sec), now.tv_nsec,
              static_cast<const char*>(label));
  std::fflush(stdout);
}

GtkWidget* window_with(WebKitWebView* view, const char* title, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  // As the program does: WebKit's DMA-BUF renderer needs DRI3, and a server without it
  // (Xvfb) takes the shared-memory renderer.
  int opcode, event, error;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), "DRI3", &opcode, &event, &error)) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  WebKitWebContext* context = webkit_web_context_new();
  auto* first = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  auto* second = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr));
  g_signal_connect(first, "load-changed", G_CALLBACK(on_load_changed), const_cast<char*>("first"));
  g_signal_connect(second, "load-changed", G_CALLBACK(on_load_changed), const_cast<char*>("second"));

  GtkWidget* shown = window_with(first, "floor", 960, 680);
  GtkWidget* hidden = window_with(second, "floor (hidden)", 428, 200);
  gtk_widget_show_all(shown);
  gtk_widget_show(GTK_WIDGET(second));  // realised with its window, which stays unmapped
  (void)hidden;
  webkit_web_view_load_html(first, kPage, "about:blank");
  webkit_web_view_load_html(second, kPage, "about:blank");
  gtk_main();
  return 0;
}
