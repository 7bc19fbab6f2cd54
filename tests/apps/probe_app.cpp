// Plays the program for the probe's stress test: GTK on the main thread with a window of
// its own, so that GTK's accessibility bridge lives in this process and runs on the main
// loop, and from the first moment a second thread that probes the target window until
// its focused field holds the expected text (at most 60 s), printing what each probe read.
// Usage: quilnex_test_probe_app PROBE_PROGRAM WINDOW_ID EXPECTED_TEXT
// Exit status 0 once the text was read, 2 when it never was, 1 for bad arguments.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "context/context.h"
#include "context/uia.h"
#include "platform/accessibility.h"

int main(int argc, char** argv) {
  using namespace quilnex;
  if (argc != 4) return 1;
  gtk_init(&argc, &argv);
  platform::set_probe_program(argv[1]);
  context::CONTEXT_TARGET_WINDOW.store(std::stoull(argv[2], nullptr, 0));
  const std::string expected = argv[3];

  // Never shown: the target window keeps the focus, and the bridge serves this window's
  // tree all the same.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), gtk_entry_new());

  int status = 2;
  std::thread probing([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = context::uia::query_with_timeout(false);
      const std::string text = r && r->snapshot ? r->snapshot->value_text : std::string("(nothing)");
      std::printf("probe read [%s]\n", text.c_str());
      std::fflush(stdout);
      if (text == expected) {
        status = 0;
        break;
      }
    }
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  probing.join();
  gtk_widget_destroy(window);
  return status;
}
