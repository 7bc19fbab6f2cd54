// The GTK shell's windows: the window operations the core and the pages ask for (size,
// position, showing, focus, click-through, dragging), the monitors, and the windows' own
// events (close, destroy by another program, button, move and resize, focus).
#include "platform/linux/gtk_shell.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/x11.h"

namespace quilnex::platform::gtk {

// Sizes are GTK's logical pixels, not multiplied by the scale factor, unlike positions. Each side
// is capped at kMaxWindowSize, then rounded, and is at least 1: 0.4 gives 1 and 300.5 gives 301.
void resize_window(GtkWindow* window, double width, double height) {
  // NaN ends at the smallest size.
  const auto pixels = [](double v) { return static_cast<int>(std::lround(v >= 1 ? std::min(v, kMaxWindowSize) : 1.0)); };
  const int w = pixels(width), h = pixels(height);
  // GTK keeps a non-resizable window at its requested size whatever gtk_window_resize asks, so the
  // request has to change too. A resizable window gets no request, because it would also become
  // the smallest size the user can shrink the window to.
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), w, h);
  gtk_window_resize(window, w, h);
}

// Takes physical pixels, while gtk_window_move wants logical ones. The division is cut toward
// zero: 301 at scale 2 becomes 150.
void move_window(GtkWindow* window, double x, double y) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const auto logical = [scale](double v) {
    // The clamp comes before the cast, since converting a double outside int's range is undefined.
    return static_cast<int>(std::clamp(v, -kMaxWindowPosition, kMaxWindowPosition) / scale);
  };
  gtk_window_move(window, logical(x), logical(y));
}

// False means either that no window has the label or that the main thread gave no answer. The
// closure owns a copy of the label, so it does not depend on the caller's text.
bool GtkShell::has_window(std::string_view label) {
  return call<bool>([this, l = std::string(label)] { return find(l) != nullptr; }).value_or(false);
}

util::Result<void, Shell::Error> GtkShell::set_size(std::string_view label, double width, double height) {
  return window_op(label, [width, height](Window& w) { resize_window(w.window, width, height); });
}

util::Result<void, Shell::Error> GtkShell::set_position(std::string_view label, PhysicalPosition pos) {
  return window_op(label, [pos](Window& w) {
    move_window(w.window, static_cast<double>(pos.x), static_cast<double>(pos.y));
  });
}

util::Result<void, Shell::Error> GtkShell::center(std::string_view label) {
  return window_op(label, [](Window& w) { center_window(w); });
}

util::Result<void, Shell::Error> GtkShell::show_without_focus(std::string_view label) {
  return window_op(label, [](Window& w) {
    // The hint is read when the window is mapped, so it has to be set before the show. It stays on
    // the window afterwards, which is why show sets it again.
    gtk_window_set_focus_on_map(w.window, FALSE);
    gtk_widget_show(GTK_WIDGET(w.window));
  });
}

util::Result<void, Shell::Error> GtkShell::show(std::string_view label) {
  return window_op(label, [](Window& w) {
    // Undoes the FALSE that an earlier show_without_focus may have left, except for windows whose
    // spec refuses focus.
    gtk_window_set_focus_on_map(w.window, w.spec.accepts_focus);
    gtk_widget_show(GTK_WIDGET(w.window));
  });
}

util::Result<void, Shell::Error> GtkShell::hide(std::string_view label) {
  return window_op(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

util::Result<void, Shell::Error> GtkShell::focus(std::string_view label) {
  return window_op(label, [](Window& w) {
    // A window that refuses focus is left alone, and the caller still gets success.
    if (!w.spec.accepts_focus) return;
    // The window manager may refuse a request that carries no usable time. Outside an event GTK
    // gives 0, so the monotonic clock stands in, in milliseconds cut to 32 bits: 5,000,000
    // microseconds become 5000.
    gtk_window_present_with_time(w.window, gtk_get_current_event_time() ? gtk_get_current_event_time()
                                                                        : static_cast<guint32>(g_get_monotonic_time() / 1000));
    if (GTK_IS_WIDGET(w.view)) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

util::Result<void, Shell::Error> GtkShell::set_click_through(std::string_view label, bool through) {
  return window_op(label, [through](Window& w) {
    // The input shape belongs to the GdkWindow, which a window not yet shown may lack; realizing
    // makes it without showing anything.
    gtk_widget_realize(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gw) return;
    // An empty region leaves no spot that takes input, so clicks reach whatever lies below. A null
    // region removes the shape, and the whole window takes input again. The drawing is the same in
    // both cases.
    if (through) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gw, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    }
    // In force before the call returns, for input from any connection.
    gdk_display_sync(gdk_window_get_display(gw));
  });
}

// Does not go through window_op, whose operations return nothing: begin_drag can fail, and its
// error has to reach the caller.
util::Result<void, Shell::Error> GtkShell::start_dragging(std::string_view label) {
  return call<util::Result<void, Error>>([this, l = std::string(label)]() -> util::Result<void, Error> {
           Window* w = find(l);
           if (!w) return util::unexpected(std::string("window not found"));
           return begin_drag(*w);
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

util::Result<PhysicalPosition, Shell::Error> GtkShell::outer_position(std::string_view label) {
  return call<util::Result<PhysicalPosition, Error>>([this, l = std::string(label)]() -> util::Result<PhysicalPosition, Error> {
           Window* w = find(l);
           if (!w) return util::unexpected(std::string("window not found"));
           return position_of(*w);
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

bool GtkShell::is_visible(std::string_view label) {
  return call<bool>([this, l = std::string(label)] {
           Window* w = find(l);
           // This is the widget's own visible flag, so a minimised or covered window still counts
           // as visible.
           return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
         })
      .value_or(false);
}

// Empty for an unknown label, a window not realized yet, a display other than X11, or no answer
// from the main thread. The id changes when the window is realized again, so it should not be kept
// for long.
std::optional<std::uint64_t> GtkShell::native_window(std::string_view label) {
  return call<std::optional<std::uint64_t>>([this, l = std::string(label)]() -> std::optional<std::uint64_t> {
           Window* w = find(l);
           if (!w) return std::nullopt;
           GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
           if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
           return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
         })
      .value_or(std::nullopt);
}

bool GtkShell::primary_button_down() {
  return call<bool>([] { return button1_down(); }).value_or(false);
}

// An error means an unknown label or no answer; success with an empty optional means that no
// monitor was found.
util::Result<std::optional<Monitor>, Shell::Error> GtkShell::current_monitor(std::string_view label) {
  using R = util::Result<std::optional<Monitor>, Error>;
  return call<R>([this, l = std::string(label)]() -> R {
           Window* w = find(l);
           if (!w) return util::unexpected(std::string("window not found"));
           GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
           gint x, y, width, height;
           gtk_window_get_position(w->window, &x, &y);
           gtk_window_get_size(w->window, &width, &height);
           if (gdk_display_get_n_monitors(display) == 0) return std::optional<Monitor>{};
           // The window's middle decides, not its corner. A 200 wide window at x 1900 has its
           // middle at 2000, so with two 1920 wide monitors side by side it belongs to the second.
           GdkMonitor* m = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
           if (!m) return std::optional<Monitor>{};
           return std::optional<Monitor>(to_monitor(m));
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

std::optional<Monitor> GtkShell::primary_monitor() {
  return call<std::optional<Monitor>>([]() -> std::optional<Monitor> {
           GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
           // A display may have no monitor marked as primary.
           if (!m) return std::nullopt;
           return to_monitor(m);
         })
      .value_or(std::nullopt);
}

util::Result<std::vector<Monitor>, Shell::Error> GtkShell::monitors() {
  using R = util::Result<std::vector<Monitor>, Error>;
  return call<R>([]() -> R {
           std::vector<Monitor> out;
           GdkDisplay* d = gdk_display_get_default();
           // GDK only lends its monitors. to_monitor copies their values, so no GDK object leaves
           // the main thread.
           for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
           return out;
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

// The new handler replaces the earlier one, and an empty one brings back plain hiding in
// on_delete. An unknown label is ignored without a report.
void GtkShell::on_close_requested(std::string_view label, std::function<void()> handler) {
  (void)call<bool>([this, l = std::string(label), handler = std::move(handler)]() mutable {
    if (Window* w = find(l)) w->on_close = std::move(handler);
    return true;
  });
}

// The shared path of the operations that cannot fail themselves: find the window on the main
// thread, run op on it, report success. With an unknown label op is not run.
util::Result<void, Shell::Error> GtkShell::window_op(std::string_view label, std::function<void(Window&)> op) {
  return call<util::Result<void, Error>>([this, l = std::string(label), op = std::move(op)]() -> util::Result<void, Error> {
           Window* w = find(l);
           if (!w) return util::unexpected(std::string("window not found"));
           op(*w);
           return {};
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

// The pointer is lent, as windows_ keeps ownership. Callers here use it inside the closure given
// to call and do not carry it out.
Window* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Asks for the pointer's present state against the root window, so it also sees a button pressed
// outside our windows, which the press kept by on_button does not.
bool GtkShell::button1_down() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// GDK gives logical geometry, and the result is in physical pixels: 1920 by 1080 at scale 2
// becomes 3840 by 2160. Widening to 64 bits before multiplying avoids overflow.
Monitor GtkShell::to_monitor(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", static_cast<std::int64_t>(g.x) * scale, static_cast<std::int64_t>(g.y) * scale,
                 static_cast<std::int64_t>(g.width) * scale, static_cast<std::int64_t>(g.height) * scale,
                 static_cast<double>(scale)};
}

// The reverse of move_window, except for what its division cut off: a window sent to 301 at scale
// 2 reports 300.
PhysicalPosition GtkShell::position_of(Window& w) {
  gint x, y;
  gtk_window_get_position(w.window, &x, &y);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  return {static_cast<std::int64_t>(x) * scale, static_cast<std::int64_t>(y) * scale};
}

void GtkShell::center_window(Window& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  gint x, y, width, height;
  gtk_window_get_position(w.window, &x, &y);
  gtk_window_get_size(w.window, &width, &height);
  // Tries the monitor under the window's middle, then the primary, then the first; with none the
  // window stays where it is.
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  // Both sides are logical, so no scale is applied. An 800 by 600 window on a 1920 by 1080 monitor
  // at (1920, 0) goes to (2480, 240).
  gtk_window_move(w.window, g.x + (g.width - width) / 2, g.y + (g.height - height) / 2);
}

// The window manager carries out the drag and needs the button, root position and time of the
// press that started it. These come from on_button, so a drag can only start while that press is
// held.
util::Result<void, Shell::Error> GtkShell::begin_drag(Window& w) {
  if (!w.press.down) return util::unexpected(std::string("no mouse button is held down"));
  gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press.button), w.press.root_x, w.press.root_y, w.press.time);
  return {};
}

// TRUE on both paths stops GTK's default, which would destroy the window. A handler decides alone
// what closing means; without one the window is hidden and can be shown again.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->on_close) {
    w->on_close();
    return TRUE;
  }
  gtk_widget_hide(GTK_WIDGET(w->window));
  return TRUE;
}

gboolean GtkShell::on_destroy_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Another X client destroyed the window (xdotool windowclose): the widget, its web view
  // and the page are kept, and the next show makes a new X window for them.
  logging::warn(kTarget, "the {} window was destroyed by another program; it comes back when next shown",
                w->spec.label);
  // Posted so that the widget is not unrealized while GTK is still delivering this event to it.
  post_to_main([w] {
    gtk_widget_hide(GTK_WIDGET(w->window));
    gtk_widget_unrealize(GTK_WIDGET(w->window));
    // Values no real window reports, so the new X window's first configure event sends both its
    // position and its size.
    w->last_x = w->last_y = G_MININT;
    w->last_w = w->last_h = -1;
  });
  // FALSE would let GTK destroy the widget.
  return TRUE;
}

void GtkShell::on_realize(GtkWidget* widget, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  // The tolerance is tied to one X window id, so a window realized again needs it anew.
  x11::tolerate_outside_destroy(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw));
}

gboolean GtkShell::on_button(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Root coordinates and the event's time are kept because begin_drag hands them to the window
  // manager. The extra double and triple click events match neither branch; an ordinary press has
  // come before them.
  if (e->type == GDK_BUTTON_PRESS) {
    w->press = Press{e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time, true};
  } else if (e->type == GDK_BUTTON_RELEASE) {
    w->press.down = false;
  }
  // The event goes on to the page.
  return FALSE;
}

// Moves and resizes arrive as the same event, so each half is compared with the last values, and
// only a real change is sent to the page.
gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  if (e->x != w->last_x || e->y != w->last_y) {
    w->last_x = e->x;
    w->last_y = e->y;
    // Physical pixels, as in outer_position, while the size below stays logical, as in set_size.
    // At scale 2 a window at logical (100, 50) is reported as x 200, y 100. Doubled braces print
    // as single ones.
    w->shell->emit_to(*w, "window:moved", fmt::format("{{\"x\":{},\"y\":{}}}", e->x * scale, e->y * scale));
  }
  if (e->width != w->last_w || e->height != w->last_h) {
    w->last_w = e->width;
    w->last_h = e->height;
    w->shell->emit_to(*w, "window:resized", fmt::format("{{\"width\":{},\"height\":{}}}", e->width, e->height));
  }
  return FALSE;
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The payload is JSON, and null says there is no data. Returning FALSE here and in on_focus_out
  // leaves GTK's own focus handling to run.
  w->shell->emit_to(*w, "window:focus", "null");
  return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->emit_to(*w, "window:blur", "null");
  return FALSE;
}

}  // namespace quilnex::platform::gtk
