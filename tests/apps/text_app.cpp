// A small GTK 3 application that plays the user's editor in the desktop tests: one window
// with a text entry, a multi-line text view and a password entry.
//
// It takes one command a line on standard input and answers on standard output, texts
// written as hex of their UTF-8 bytes so that any text fits on one line:
//   focus <field>                 give the field the keyboard focus      -> "ok"
//   set <field> <hex>             replace the field's text               -> "ok"
//   select <field> <start> <end>  select characters [start, end)         -> "ok"
//   get <field>                   the field's text                       -> "text <hex>"
//   copy-image                    put a small PNG image on the clipboard -> "ok"
//   copy-text <hex>               put a text on the clipboard            -> "ok"
//   has-image                     whether the clipboard offers an image  -> "yes" / "no"
//   clipboard-text                the clipboard's text                   -> "text <hex>" / "none"
//   keys                          the keys the window got since the last clear, as X
//                                 keycodes, "p" press / "r" release, with the modifier
//                                 state after a colon -> "keys p108:0 r108:8 ..."
//   clear-keys                    forget the keys received so far        -> "ok"
//   open-window                   a second window of the same process, with a text entry
//                                 (the field entry2), shown and focused  -> "ok"
// Fields: entry, view, password, entry2. Once the window is shown and focused it prints
// "ready".
//
// Arguments: the window title, then optionally "--terminal": the fields then paste the way a
// terminal emulator does, on Ctrl+Shift+V only, while Ctrl+V pastes nothing (a terminal hands
// it to the program running in it); or "--paste-through-xclip": Ctrl+V runs
// `xclip -o -selection clipboard` and types what it printed, as programs that fetch the
// clipboard through a helper process of their own do.
#include <gtk/gtk.h>

#include <cstdio>
#include <sstream>
#include <string>
#include "hex_text.h"
#include "platform/linux/handles.h"

namespace {

GtkWidget* g_window;
GtkWidget* g_entry;
GtkWidget* g_view;
GtkWidget* g_password;
GtkWidget* g_window2;
GtkWidget* g_entry2;
std::string g_keys;

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  g_keys += e->type == GDK_KEY_PRESS ? " p" : " r";
  g_keys += std::to_string(e->hardware_keycode);
  g_keys += ":" + std::to_string(e->state & GDK_MODIFIER_MASK);
  return FALSE;  // the focused field still gets it
}

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

GtkWidget* field(const std::string& name) {
  if (name == "entry") return g_entry;
  if (name == "view") return g_view;
  if (name == "password") return g_password;
  if (name == "entry2") return g_entry2;
  return nullptr;
}

std::string text_of(GtkWidget* w) {
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  return quilnex::platform::take_string(gtk_text_buffer_get_text(b, &s, &e, TRUE));
}

void handle(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, name;
  in >> cmd >> name;
  if (cmd == "copy-image") {
    const quilnex::platform::GRef<GdkPixbuf> pix(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4));
    gdk_pixbuf_fill(pix.get(), 0xff0000ff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pix.get());
    return reply("ok");
  }
  if (cmd == "copy-text") {
    std::string text = quilnex::testing::hex_text::decode(name);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
    return reply("ok");
  }
  if (cmd == "open-window") {
    if (!g_window2) {
      g_window2 = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(g_window2), (gtk_window_get_title(GTK_WINDOW(g_window)) + std::string(" (2)")).c_str());
      gtk_window_set_default_size(GTK_WINDOW(g_window2), 360, 120);
      gtk_window_move(GTK_WINDOW(g_window2), 600, 60);
      g_entry2 = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(g_window2), g_entry2);
      gtk_widget_show_all(g_window2);
    }
    gtk_window_present(GTK_WINDOW(g_window2));
    gtk_widget_grab_focus(g_entry2);
    return reply("ok");
  }
  if (cmd == "keys") return reply("keys" + g_keys);
  if (cmd == "clear-keys") {
    g_keys.clear();
    return reply("ok");
  }
  if (cmd == "has-image") {
    return reply(gtk_clipboard_wait_is_image_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) ? "yes" : "no");
  }
  if (cmd == "clipboard-text") {
    const quilnex::platform::GChars t(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
    if (!t) return reply("none");
    return reply("text " + quilnex::testing::hex_text::encode(t.get()));
  }
  GtkWidget* w = field(name);
  if (!w) return reply("error unknown field");
  if (cmd == "focus") {
    gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(w)));
    gtk_widget_grab_focus(w);
    return reply("ok");
  }
  if (cmd == "set") {
    std::string hex;
    in >> hex;
    std::string text = quilnex::testing::hex_text::decode(hex);
    if (GTK_IS_ENTRY(w)) {
      gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
    } else {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(), -1);
    }
    return reply("ok");
  }
  if (cmd == "select") {
    int start = 0, end = 0;
    in >> start >> end;
    if (GTK_IS_ENTRY(w)) {
      gtk_editable_select_region(GTK_EDITABLE(w), start, end);
    } else {
      GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
      GtkTextIter s, e;
      gtk_text_buffer_get_iter_at_offset(b, &s, start);
      gtk_text_buffer_get_iter_at_offset(b, &e, end);
      gtk_text_buffer_select_range(b, &e, &s);
    }
    return reply("ok");
  }
  if (cmd == "get") return reply("text " + quilnex::testing::hex_text::encode(text_of(w)));
  reply("error unknown command");
}

gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer) {
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  quilnex::platform::GChars line;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, line.out(), &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF) {
    gtk_main_quit();
    return FALSE;
  }
  if (line) {
    std::string s(line.get(), len);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    handle(s);
  }
  return TRUE;
}

gboolean on_terminal_key(GtkWidget*, GdkEventKey* e, gpointer) {
  const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
  if (gdk_keyval_to_lower(e->keyval) != GDK_KEY_v || !(mods & GDK_CONTROL_MASK)) return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(g_window));
  if ((mods & GDK_SHIFT_MASK) && focus) g_signal_emit_by_name(focus, "paste-clipboard");
  return TRUE;
}

// Control+V runs xclip, which fetches the clipboard as a process of its own, and types
// what it printed into the focused field.
gboolean on_helper_paste_key(GtkWidget* window, GdkEventKey* e, gpointer) {
  const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
  if (gdk_keyval_to_lower(e->keyval) != GDK_KEY_v || mods != GDK_CONTROL_MASK) return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  gchar* argv[] = {const_cast<gchar*>("xclip"), const_cast<gchar*>("-o"), const_cast<gchar*>("-selection"),
                   const_cast<gchar*>("clipboard"), nullptr};
  quilnex::platform::GChars out;
  gint status = 0;
  if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, out.out(), nullptr, &status,
                   nullptr) &&
      out && focus && GTK_IS_EDITABLE(focus)) {
    gint at = gtk_editable_get_position(GTK_EDITABLE(focus));
    gtk_editable_insert_text(GTK_EDITABLE(focus), out.get(), -1, &at);
    gtk_editable_set_position(GTK_EDITABLE(focus), at);
  }
  return TRUE;
}

gboolean announce_ready(gpointer) {
  if (!gtk_window_is_active(GTK_WINDOW(g_window))) return TRUE;  // asked again shortly
  reply("ready");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), argc > 1 ? argv[1] : "Quilnex Test Editor");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 480, 320);
  gtk_window_move(GTK_WINDOW(g_window), 60, 60);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  g_entry = gtk_entry_new();
  gtk_widget_set_name(g_entry, "entry");
  g_view = gtk_text_view_new();
  gtk_widget_set_size_request(g_view, -1, 160);
  g_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(g_password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_view, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_window, "key-release-event", G_CALLBACK(on_key), nullptr);
  if (argc > 2 && std::string(argv[2]) == "--terminal") {
    g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_terminal_key), nullptr);
  }
  if (argc > 2 && std::string(argv[2]) == "--paste-through-xclip") {
    g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_helper_paste_key), nullptr);
  }
  gtk_widget_show_all(g_window);
  gtk_window_present(GTK_WINDOW(g_window));
  gtk_widget_grab_focus(g_entry);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  g_timeout_add(20, announce_ready, nullptr);
  gtk_main();
  return 0;
}
