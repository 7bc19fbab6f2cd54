// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11): the windows, their web views and the
// pages' URI scheme, the window operations, the monitors and the main loop. The page bridge
// is in gtk_page_bridge.cpp, the tray in gtk_tray.cpp.
#include "platform/linux/gtk_shell.h"
#include "platform/linux/input_method.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/linux/handles.h"
#include "platform/linux/x11.h"

namespace quilnex::platform {
namespace gtk {

void resize_window(GtkWindow* window, double width, double height) {
  // NaN ends at the smallest size.
  const auto pixels = [](double v) { return static_cast<int>(std::lround(v >= 1 ? std::min(v, kMaxWindowSize) : 1.0)); };
  const int w = pixels(width), h = pixels(height);
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), w, h);
  gtk_window_resize(window, w, h);
}

void move_window(GtkWindow* window, double x, double y) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const auto logical = [scale](double v) {
    return static_cast<int>(std::clamp(v, -kMaxWindowPosition, kMaxWindowPosition) / scale);
  };
  gtk_window_move(window, logical(x), logical(y));
}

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
    gtk_window_set_focus_on_map(w.window, FALSE);
    gtk_widget_show(GTK_WIDGET(w.window));
  });
}

util::Result<void, Shell::Error> GtkShell::show(std::string_view label) {
  return window_op(label, [](Window& w) {
    gtk_window_set_focus_on_map(w.window, w.spec.accepts_focus);
    gtk_widget_show(GTK_WIDGET(w.window));
  });
}

util::Result<void, Shell::Error> GtkShell::hide(std::string_view label) {
  return window_op(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

util::Result<void, Shell::Error> GtkShell::focus(std::string_view label) {
  return window_op(label, [](Window& w) {
    if (!w.spec.accepts_focus) return;
    gtk_window_present_with_time(w.window, gtk_get_current_event_time() ? gtk_get_current_event_time()
                                                                        : static_cast<guint32>(g_get_monotonic_time() / 1000));
    if (GTK_IS_WIDGET(w.view)) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

util::Result<void, Shell::Error> GtkShell::set_click_through(std::string_view label, bool through) {
  return window_op(label, [through](Window& w) {
    gtk_widget_realize(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gw) return;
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
           return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
         })
      .value_or(false);
}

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
           GdkMonitor* m = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
           if (!m) return std::optional<Monitor>{};
           return std::optional<Monitor>(to_monitor(m));
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

std::optional<Monitor> GtkShell::primary_monitor() {
  return call<std::optional<Monitor>>([]() -> std::optional<Monitor> {
           GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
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
           for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
           return out;
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

void GtkShell::on_close_requested(std::string_view label, std::function<void()> handler) {
  (void)call<bool>([this, l = std::string(label), handler = std::move(handler)]() mutable {
    if (Window* w = find(l)) w->on_close = std::move(handler);
    return true;
  });
}

bool GtkShell::run_on_main(std::function<void()> fn) {
  post_after_build(std::move(fn));
  return true;
}

void GtkShell::post_after_build(std::function<void()> fn) {
  std::lock_guard l(build_mu_);
  if (built_) post_to_main(std::move(fn));
  else after_build_.push_back(std::move(fn));
}

void GtkShell::quit(int code) {
  logging::flush();
  std::fflush(stdout);
  ::_exit(code);
}

util::Result<void, Shell::Error> GtkShell::window_op(std::string_view label, std::function<void(Window&)> op) {
  return call<util::Result<void, Error>>([this, l = std::string(label), op = std::move(op)]() -> util::Result<void, Error> {
           Window* w = find(l);
           if (!w) return util::unexpected(std::string("window not found"));
           op(*w);
           return {};
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

Window* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::button1_down() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

Monitor GtkShell::to_monitor(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", static_cast<std::int64_t>(g.x) * scale, static_cast<std::int64_t>(g.y) * scale,
                 static_cast<std::int64_t>(g.width) * scale, static_cast<std::int64_t>(g.height) * scale,
                 static_cast<double>(scale)};
}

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
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  gtk_window_move(w.window, g.x + (g.width - width) / 2, g.y + (g.height - height) / 2);
}

util::Result<void, Shell::Error> GtkShell::begin_drag(Window& w) {
  if (!w.press.down) return util::unexpected(std::string("no mouse button is held down"));
  gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press.button), w.press.root_x, w.press.root_y, w.press.time);
  return {};
}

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
  post_to_main([w] {
    gtk_widget_hide(GTK_WIDGET(w->window));
    gtk_widget_unrealize(GTK_WIDGET(w->window));
    w->last_x = w->last_y = G_MININT;
    w->last_w = w->last_h = -1;
  });
  return TRUE;
}

gboolean GtkShell::on_button(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (e->type == GDK_BUTTON_PRESS) {
    w->press = Press{e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time, true};
  } else if (e->type == GDK_BUTTON_RELEASE) {
    w->press.down = false;
  }
  return FALSE;
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  if (e->x != w->last_x || e->y != w->last_y) {
    w->last_x = e->x;
    w->last_y = e->y;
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
  w->shell->emit_to(*w, "window:focus", "null");
  return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->emit_to(*w, "window:blur", "null");
  return FALSE;
}

bool GtkShell::may_navigate(Window& w, std::string_view uri, WebKitNavigationType type) {
  const std::string own = w.shell->config_.scheme + "://localhost" + w.spec.page;
  const std::size_t hash = uri.find('#');
  if (uri.substr(0, hash) != own) return false;
  // The shell's own load of the page, at its start or after its web process ended.
  if (std::exchange(w.own_load, false)) return true;
  // Back and forward move within the window's own history, which holds only its page.
  if (type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) return true;
  // A fragment change within the loaded document; a reload or a dropped address of the page
  // would start it again and lose its state.
  const char* current = webkit_web_view_get_uri(w.view);
  return hash != std::string_view::npos && current && std::string_view(current).substr(0, std::string_view(current).find('#')) == own;
}

void GtkShell::load_own_page(Window& w, const std::string& uri) {
  w.own_load = true;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Each window keeps its own page: other pages of the scheme, drops and everything outside
  // the scheme are refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      may_navigate(*w, uri, webkit_navigation_action_get_navigation_type(action))) {
    webkit_policy_decision_use(decision);
  } else {
    std::string shown = uri ? uri : "";
    shown = shown.substr(0, shown.find_first_of("?#"));
    logging::warn(kTarget, "navigation of the {} window to {} refused", w->spec.label, logging::escape_control(shown));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->load_failed = false;
    // A new document says again what it listens to; until it does it gets every event.
    w->listening.reset();
    w->untold.clear();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!w->load_failed) logging::info(kTarget, "The {} page loaded", w->spec.label);
  w->shell->first_load_ended(*w);
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->load_failed = true;
  logging::error(kTarget, "the {} page did not load ({}): {}", w->spec.label, uri ? uri : "",
                 error ? error->message : "unknown error");
  return FALSE;
}

void GtkShell::first_load_ended(Window& w) {
  if (!w.page_loaded) {
    w.page_loaded = true;
    for (const HeldEvents::Event& e : w.held.take()) deliver_now(w, e.name, e.payload, e.seq);
  }
  for (auto& [label, other] : windows_) {
    if (other->spec.load_after == w.spec.label && !other->pending_uri.empty()) {
      std::string uri = std::move(other->pending_uri);
      other->pending_uri.clear();
      load_own_page(*other, uri);
    }
  }
}

void GtkShell::await_tray(std::chrono::milliseconds bound) {
  if (!indicator_ || !tray_host_) return;
  bool lapsed = false;
  const guint timer = g_timeout_add(static_cast<guint>(bound.count()), +[](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &lapsed);
  while (!tray_connected_ && !lapsed) g_main_context_iteration(nullptr, TRUE);
  if (!lapsed) g_source_remove(timer);
}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  logging::error(kTarget, "the {} page's web process ended ({}); reloading it", w->spec.label,
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  w->own_load = true;
  webkit_web_view_reload(view);
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The web view's own menu offers Back, Forward, Stop and Reload: a reload would throw the
  // page's state away and lose the events sent meanwhile. Text fields keep their keys.
  return TRUE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = self->config_.serve(path ? path : "");
  if (!served) {
    const Owned<GError, FreeWith<g_error_free>> err(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const Owned<GBytes, FreeWith<g_bytes_unref>> bytes(g_bytes_new(served->bytes.data(), served->bytes.size()));
  const GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", self->config_.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

util::Result<void, std::string> GtkShell::build(std::vector<WindowSpec> specs) {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

  GdkScreen* screen = gdk_screen_get_default();
  const bool composited = screen && gdk_screen_is_composited(screen);
  for (WindowSpec& spec : specs) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->spec = spec;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk_window_set_default_size(w->window, static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_window_set_resizable(w->window, spec.resizable);
    gtk_window_set_decorated(w->window, spec.decorated);
    gtk_window_set_keep_above(w->window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->window, spec.skip_taskbar);
    gtk_window_set_accept_focus(w->window, spec.accepts_focus);
    gtk_window_set_focus_on_map(w->window, spec.accepts_focus);
    if (!spec.accepts_focus) gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(spec.min_size->first);
      hints.min_height = static_cast<int>(spec.min_size->second);
      gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);

    attach_bridge(*w);

    // Every page after the first shares the first one's web process: one WebKitWebProcess
    // (about 160 MB resident) instead of one for each window.
    w->view = first_view_ ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                                         "user-content-manager", w->content, nullptr))
                          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                         "user-content-manager", w->content, nullptr));
    if (!first_view_) first_view_ = w->view;
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, config_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config_.developer_tools);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    // Developer builds keep the web view's menu (it holds Inspect Element).
    if (!config_.developer_tools) g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button), w.get());
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button), w.get());

    if (spec.transparent) {
      if (composited) {
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        if (rgba) gtk_widget_set_visual(GTK_WIDGET(w->window), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
      } else {
        // Without a compositor the transparent parts would show black: an opaque card
        // in the island's own colour instead.
        GdkRGBA card{0.12, 0.12, 0.14, 1.0};
        webkit_web_view_set_background_color(w->view, &card);
      }
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy-event", G_CALLBACK(on_destroy_event), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());

    std::string uri = config_.scheme + "://localhost" + spec.page;
    Window* before = spec.load_after.empty() ? nullptr : find(spec.load_after);
    if (before && !before->page_loaded) {
      w->pending_uri = std::move(uri);
    } else {
      load_own_page(*w, uri);
    }
    gtk_widget_realize(GTK_WIDGET(w->window));
    if (spec.visible) gtk_widget_show(GTK_WIDGET(w->window));
    windows_[spec.label] = std::move(w);
  }
  // Jobs and events that came before the windows reach them now, in their order.
  std::lock_guard l(build_mu_);
  built_ = true;
  for (auto& fn : after_build_) post_to_main(std::move(fn));
  after_build_.clear();
  return {};
}

}  // namespace gtk

bool init_toolkit() {
  x11::init();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  x11::reclaim_io_error_handler();
  return true;
}

util::Result<std::shared_ptr<Shell>, std::string> create_desktop_shell(DesktopShellConfig config,
                                                                       std::vector<WindowSpec> windows) {
  if (!init_toolkit()) {
    const char* display = std::getenv("DISPLAY");
    return util::unexpected(fmt::format("cannot open the X display (DISPLAY={}); Quilnex needs an X11 session",
                                        display ? display : "unset"));
  }
  gtk::prefer_simple_input_method();
  // The web views' DMA-BUF renderer needs DRI3; a server without it (Xvfb, some remote
  // displays) shows blank pages unless the shared-memory renderer is used.
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int opcode, event, error;
  if (!XQueryExtension(x, "DRI3", &opcode, &event, &error)) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  auto before_windows = std::move(config.before_windows);
  auto shell = std::make_shared<gtk::GtkShell>(std::move(config));
  if (before_windows) {
    if (auto done = before_windows(shell); !done) return util::unexpected(done.error());
    // The first web view keeps the main thread busy for a while; the tray host hears of
    // the icon first.
    shell->await_tray(kTrayRegistrationWait);
  }
  if (auto built = shell->build(std::move(windows)); !built) return util::unexpected(built.error());
  return std::shared_ptr<Shell>(shell);
}

void run_main_loop() { gtk_main(); }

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
