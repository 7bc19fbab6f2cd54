// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11).
//
// Everything that touches GTK runs on the main thread. Calls from other threads are queued
// there (GLib runs idle sources of one priority in the order they were added) and, where
// they answer, waited for with a bound. Events for the pages go through one queue, so they
// reach every page in the order they were emitted.
#include "platform/desktop_shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "logging/logging.h"

namespace quilnex::platform {
namespace {

constexpr std::string_view kTarget = "quilnex_lib";
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// GTK keeps a window the user may not resize at the size its content asks for and ignores a
// plain resize, so such a window is given that size as its request too.
void resize_window(GtkWindow* window, int width, int height) {
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
}

// The page-side bridge, defined before any page script runs. Calls are sent as JSON text to
// the "quilnex" message handler, whose reply is {"ok": true, "value": …} or
// {"ok": false, "error": "…"}. The core's configuration comes first, as one JSON literal.
constexpr std::string_view kBridgeScript = R"JS(
(() => {
  const config = Object.freeze(__QUILNEX_CONFIG__);
  const handler = window.webkit.messageHandlers.quilnex;
  const bridge = {};
  Object.defineProperty(bridge, "config", { value: config, enumerable: true });
  Object.defineProperty(bridge, "post", {
    enumerable: true,
    value(message) {
      let text;
      try { text = JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
      return handler.postMessage(text).then((answer) => {
        const reply = JSON.parse(answer);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
  });
  bridge.receive = null;
  Object.seal(bridge);
  Object.defineProperty(window, "__quilnex", { value: bridge, writable: false, configurable: false });
})();
)JS";

// Hands one event to the page; the body is constant, the event travels as two arguments.
constexpr const char* kDeliverBody =
    "if (window.__quilnex && typeof window.__quilnex.receive === 'function') "
    "window.__quilnex.receive(name, payload);";

template <class F>
gboolean run_once(gpointer data) {
  auto* fn = static_cast<F*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

template <class F>
void post_to_main(F fn) {
  auto* heap = new F(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once<F>, heap, nullptr);
}

std::string reply_ok(const std::string& json) { return "{\"ok\":true,\"value\":" + json + "}"; }
std::string reply_error(std::string_view text) {
  std::string out = "{\"ok\":false,\"error\":";
  util::json::append_string(out, text);
  out += "}";
  return out;
}

struct Window;
class GtkShell;

struct Press {
  guint button = 0;
  gint root_x = 0;
  gint root_y = 0;
  guint32 time = 0;
  bool down = false;
};

struct Window {
  GtkShell* shell = nullptr;
  WindowSpec spec;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<void()> on_close;
  Press press;
  bool load_failed = false;
  gint last_x = G_MININT, last_y = G_MININT, last_w = -1, last_h = -1;
};

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(DesktopShellConfig config) : config_(std::move(config)), main_(std::this_thread::get_id()) {}

  util::Result<void, std::string> build(std::vector<WindowSpec> specs);

  // Shell.
  bool has_window(std::string_view label) override {
    return call<bool>([this, l = std::string(label)] { return find(l) != nullptr; }).value_or(false);
  }
  util::Result<void, Error> set_size(std::string_view label, double width, double height) override {
    return window_op(label, [width, height](Window& w) {
      resize_window(w.window, std::max(1, static_cast<int>(width + 0.5)), std::max(1, static_cast<int>(height + 0.5)));
    });
  }
  util::Result<void, Error> set_position(std::string_view label, PhysicalPosition pos) override {
    return window_op(label, [pos](Window& w) {
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      gtk_window_move(w.window, static_cast<int>(pos.x / scale), static_cast<int>(pos.y / scale));
    });
  }
  util::Result<void, Error> center(std::string_view label) override {
    return window_op(label, [](Window& w) { center_window(w); });
  }
  util::Result<void, Error> show_without_focus(std::string_view label) override {
    return window_op(label, [](Window& w) {
      gtk_window_set_focus_on_map(w.window, FALSE);
      gtk_widget_show(GTK_WIDGET(w.window));
    });
  }
  util::Result<void, Error> show(std::string_view label) override {
    return window_op(label, [](Window& w) {
      gtk_window_set_focus_on_map(w.window, w.spec.accepts_focus);
      gtk_widget_show(GTK_WIDGET(w.window));
    });
  }
  util::Result<void, Error> hide(std::string_view label) override {
    return window_op(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  util::Result<void, Error> focus(std::string_view label) override {
    return window_op(label, [](Window& w) {
      if (!w.spec.accepts_focus) return;
      gtk_window_present_with_time(w.window, gtk_get_current_event_time() ? gtk_get_current_event_time()
                                                                          : static_cast<guint32>(g_get_monotonic_time() / 1000));
      if (GTK_IS_WIDGET(w.view)) gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  util::Result<void, Error> set_click_through(std::string_view label, bool through) override {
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
  util::Result<void, Error> start_dragging(std::string_view label) override {
    return call<util::Result<void, Error>>([this, l = std::string(label)]() -> util::Result<void, Error> {
      Window* w = find(l);
      if (!w) return util::unexpected(std::string("window not found"));
      return begin_drag(*w);
    }).value_or(util::unexpected(std::string("main thread busy")));
  }
  util::Result<PhysicalPosition, Error> outer_position(std::string_view label) override {
    return call<util::Result<PhysicalPosition, Error>>([this, l = std::string(label)]() -> util::Result<PhysicalPosition, Error> {
             Window* w = find(l);
             if (!w) return util::unexpected(std::string("window not found"));
             return position_of(*w);
           })
        .value_or(util::unexpected(std::string("main thread busy")));
  }
  bool is_visible(std::string_view label) override {
    return call<bool>([this, l = std::string(label)] {
             Window* w = find(l);
             return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
           })
        .value_or(false);
  }
  std::optional<std::uint64_t> native_window(std::string_view label) override {
    return call<std::optional<std::uint64_t>>([this, l = std::string(label)]() -> std::optional<std::uint64_t> {
             Window* w = find(l);
             if (!w) return std::nullopt;
             GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
             if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
             return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
           })
        .value_or(std::nullopt);
  }
  bool primary_button_down() override {
    return call<bool>([] { return button1_down(); }).value_or(false);
  }
  util::Result<std::optional<Monitor>, Error> current_monitor(std::string_view label) override {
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
  std::optional<Monitor> primary_monitor() override {
    return call<std::optional<Monitor>>([]() -> std::optional<Monitor> {
             GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
             if (!m) return std::nullopt;
             return to_monitor(m);
           })
        .value_or(std::nullopt);
  }
  util::Result<std::vector<Monitor>, Error> monitors() override {
    using R = util::Result<std::vector<Monitor>, Error>;
    return call<R>([]() -> R {
             std::vector<Monitor> out;
             GdkDisplay* d = gdk_display_get_default();
             for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
             return out;
           })
        .value_or(util::unexpected(std::string("main thread busy")));
  }
  void emit(std::string_view event, std::string payload_json) override {
    bool schedule = false;
    {
      std::lock_guard l(events_mu_);
      events_.push_back({std::string(event), std::move(payload_json), {}});
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (schedule) {
      auto self = shared_from_this();
      post_to_main([self] { self->drain_events(); });
    }
  }
  void on_close_requested(std::string_view label, std::function<void()> handler) override {
    (void)call<bool>([this, l = std::string(label), handler = std::move(handler)]() mutable {
      if (Window* w = find(l)) w->on_close = std::move(handler);
      return true;
    });
  }
  util::Result<TrayVisibility, Error> create_tray(TraySpec spec) override;
  bool run_on_main(std::function<void()> fn) override {
    post_to_main(std::move(fn));
    return true;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  [[noreturn]] void quit(int code) override {
    logging::flush();
    std::fflush(stdout);
    ::_exit(code);
  }

  // Sends one event to one window only (its own window events).
  void emit_to(Window& w, std::string_view event, std::string payload_json) {
    deliver(w, event, payload_json);
  }

 private:
  struct QueuedEvent {
    std::string name;
    std::string payload;
    std::string only_label;
  };

  template <class T, class F>
  std::optional<T> call(F fn) {
    if (on_main_thread()) return fn();
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    post_to_main([state, fn = std::move(fn)]() mutable {
      T v = fn();
      std::lock_guard l(state->mu);
      state->value.emplace(std::move(v));
      state->cv.notify_all();
    });
    std::unique_lock l(state->mu);
    if (!state->cv.wait_for(l, kMainThreadWait, [&] { return state->value.has_value(); })) {
      logging::warn(kTarget, "a window call waited {} s for the main thread and gave up",
                    std::chrono::duration_cast<std::chrono::seconds>(kMainThreadWait).count());
      return std::nullopt;
    }
    return std::move(state->value);
  }

  util::Result<void, Error> window_op(std::string_view label, std::function<void(Window&)> op) {
    return call<util::Result<void, Error>>([this, l = std::string(label), op = std::move(op)]() -> util::Result<void, Error> {
             Window* w = find(l);
             if (!w) return util::unexpected(std::string("window not found"));
             op(*w);
             return {};
           })
        .value_or(util::unexpected(std::string("main thread busy")));
  }

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static bool button1_down() {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  }

  static Monitor to_monitor(GdkMonitor* m) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Monitor{model ? model : "", static_cast<std::int64_t>(g.x) * scale, static_cast<std::int64_t>(g.y) * scale,
                   static_cast<std::int64_t>(g.width) * scale, static_cast<std::int64_t>(g.height) * scale,
                   static_cast<double>(scale)};
  }

  static PhysicalPosition position_of(Window& w) {
    gint x, y;
    gtk_window_get_position(w.window, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    return {static_cast<std::int64_t>(x) * scale, static_cast<std::int64_t>(y) * scale};
  }

  static void center_window(Window& w) {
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

  util::Result<void, Error> begin_drag(Window& w) {
    if (!w.press.down) return util::unexpected(std::string("no mouse button is held down"));
    gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press.button), w.press.root_x, w.press.root_y, w.press.time);
    return {};
  }

  void drain_events() {
    std::deque<QueuedEvent> batch;
    {
      std::lock_guard l(events_mu_);
      batch.swap(events_);
      drain_scheduled_ = false;
    }
    for (QueuedEvent& e : batch) {
      for (auto& [label, w] : windows_) deliver(*w, e.name, e.payload);
    }
  }

  static void deliver(Window& w, std::string_view name, const std::string& payload) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    std::string n(name);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(n.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The web view does not take the arguments over: this reference is ours to drop.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(w.view, kDeliverBody, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
  }

  void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_window_op(Window& w, const PageMessage& m, const PageReply& reply);
  PageReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->on_close) {
      w->on_close();
      return TRUE;
    }
    gtk_widget_hide(GTK_WIDGET(w->window));
    return TRUE;
  }
  static gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (e->type == GDK_BUTTON_PRESS) {
      w->press = Press{e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time, true};
    } else if (e->type == GDK_BUTTON_RELEASE) {
      w->press.down = false;
    }
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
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
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->emit_to(*w, "window:focus", "null");
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->emit_to(*w, "window:blur", "null");
    return FALSE;
  }
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->handle_message(*w, value, reply);
    return TRUE;
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string prefix = w->shell->config_.scheme + "://localhost/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::string_view(uri).starts_with(prefix)) {
      webkit_policy_decision_use(decision);
    } else {
      std::string shown = uri ? uri : "";
      shown = shown.substr(0, shown.find_first_of("?#"));
      logging::warn(kTarget, "navigation of the {} window to {} refused", w->spec.label, logging::escape_control(shown));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) w->load_failed = false;
    if (event == WEBKIT_LOAD_FINISHED && !w->load_failed) logging::info(kTarget, "The {} page loaded", w->spec.label);
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->load_failed = true;
    logging::error(kTarget, "the {} page did not load ({}): {}", w->spec.label, uri ? uri : "",
                   error ? error->message : "unknown error");
    return FALSE;
  }
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    logging::error(kTarget, "the {} page's web process ended ({}); reloading it", w->spec.label,
                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    webkit_web_view_reload(view);
  }
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = self->config_.serve(path ? path : "");
    if (!served) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->config_.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  DesktopShellConfig config_;
  std::thread::id main_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::mutex events_mu_;
  std::deque<QueuedEvent> events_;
  bool drain_scheduled_ = false;
  AppIndicator* indicator_ = nullptr;
  bool tray_connected_ = false;
  TraySpec tray_;

  friend bool quilnex::platform::tray_host_present();
};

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

    w->content = webkit_user_content_manager_new();
    util::json::Value page_config = config_.page_config;
    page_config.set("label", spec.label);
    std::string source(kBridgeScript);
    source.replace(source.find("__QUILNEX_CONFIG__"), std::string_view("__QUILNEX_CONFIG__").size(),
                   util::json::write(page_config));
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "quilnex", nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::quilnex", G_CALLBACK(on_script_message), w.get());

    // Every page after the first shares the first one's web process: one WebKitWebProcess
    // (about 160 MB resident) instead of one for each window.
    WebKitWebView* first = windows_.empty() ? nullptr : windows_.begin()->second->view;
    w->view = first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                                   "user-content-manager", w->content, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                   "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, config_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config_.developer_tools);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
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
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());

    std::string uri = config_.scheme + "://localhost" + spec.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    gtk_widget_realize(GTK_WIDGET(w->window));
    if (spec.visible) gtk_widget_show(GTK_WIDGET(w->window));
    windows_[spec.label] = std::move(w);
  }
  return {};
}

PageReply GtkShell::make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto pending = std::shared_ptr<Pending>(new Pending{reply, context});
  return [pending](util::Result<std::string, std::string> answer) {
    if (pending->answered.exchange(true)) return;
    std::string text = answer ? reply_ok(*answer) : reply_error(answer.error());
    post_to_main([pending, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
}

void GtkShell::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  PageReply answer = make_reply(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer(util::unexpected(std::string("malformed message")));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    answer(util::unexpected(std::string("malformed message")));
    return;
  }
  const util::json::Value* kind = parsed->find("kind");
  const util::json::Value* name = parsed->find("name");
  const util::json::Value* args = parsed->find("args");
  if (!kind || !kind->is_string() || !name || !name->is_string()) {
    answer(util::unexpected(std::string("malformed message")));
    return;
  }
  // The calling window is the web view that sent the message, whatever the message says.
  PageMessage m{w.spec.label, kind->as_string(), name->as_string(),
                args && !args->is_null() ? *args : util::json::Value::object()};
  if (m.kind == "window") {
    handle_window_op(w, m, answer);
  } else if (m.kind == "command" || m.kind == "open") {
    if (config_.on_page_message) config_.on_page_message(std::move(m), std::move(answer));
    else answer(util::unexpected(std::string("no command handler")));
  } else {
    answer(util::unexpected("unknown message kind: " + m.kind));
  }
}

void GtkShell::handle_window_op(Window& w, const PageMessage& m, const PageReply& reply) {
  auto number = [&](std::string_view key) -> std::optional<double> {
    const util::json::Value* v = m.args.find(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->as_double();
  };
  const std::string& op = m.name;
  auto done = [&](util::Result<void, Error> r) { reply(r ? util::Result<std::string, std::string>("null") : util::unexpected(r.error())); };
  if (op == "set_size") {
    auto width = number("width"), height = number("height");
    if (!width || !height || *width < 1 || *height < 1 || *width > 10000 || *height > 10000) {
      return reply(util::unexpected(std::string("set_size needs a width and a height")));
    }
    resize_window(w.window, static_cast<int>(*width + 0.5), static_cast<int>(*height + 0.5));
    return reply(std::string("null"));
  }
  if (op == "set_position") {
    auto x = number("x"), y = number("y");
    if (!x || !y) return reply(util::unexpected(std::string("set_position needs x and y")));
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    gtk_window_move(w.window, static_cast<int>(*x / scale), static_cast<int>(*y / scale));
    return reply(std::string("null"));
  }
  if (op == "start_dragging") return done(begin_drag(w));
  if (op == "show") return done(w.spec.accepts_focus ? show(w.spec.label) : show_without_focus(w.spec.label));
  if (op == "hide") return done(hide(w.spec.label));
  if (op == "set_focus") return done(focus(w.spec.label));
  if (op == "center") return done(center(w.spec.label));
  if (op == "outer_position") {
    PhysicalPosition p = position_of(w);
    return reply(fmt::format("{{\"x\":{},\"y\":{}}}", p.x, p.y));
  }
  if (op == "inner_size") {
    gint width, height;
    gtk_window_get_size(w.window, &width, &height);
    return reply(fmt::format("{{\"width\":{},\"height\":{}}}", width, height));
  }
  if (op == "primary_button_down") return reply(std::string(button1_down() ? "true" : "false"));
  if (op == "scale_factor") return reply(fmt::format("{}", gtk_widget_get_scale_factor(GTK_WIDGET(w.window))));
  reply(util::unexpected("window operation not allowed: " + op));
}

util::Result<TrayVisibility, Shell::Error> GtkShell::create_tray(TraySpec spec) {
  using R = util::Result<TrayVisibility, Error>;
  auto self = shared_from_this();
  return call<R>([self, spec = std::move(spec)]() mutable -> R {
           self->tray_ = std::move(spec);
           std::filesystem::path dir = self->config_.runtime_dir.empty() ? std::filesystem::temp_directory_path()
                                                                         : std::filesystem::path(self->config_.runtime_dir);
           std::filesystem::path icon = dir / "quilnex-tray.png";
           {
             std::ofstream out(icon, std::ios::binary | std::ios::trunc);
             out.write(reinterpret_cast<const char*>(self->tray_.icon_png.data()),
                       static_cast<std::streamsize>(self->tray_.icon_png.size()));
             if (!out) return util::unexpected("cannot write the tray icon to " + icon.string());
           }
           GtkWidget* menu = gtk_menu_new();
           GtkWidget* first = nullptr;
           for (const TrayItem& item : self->tray_.items) {
             GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
             if (!mi) return util::unexpected("cannot create the menu item " + item.id);
             auto* id = new std::string(item.id);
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
           gtk_widget_show_all(menu);
           self->indicator_ = app_indicator_new("quilnex", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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
                              shell->tray_connected_ = connected;
                            }),
                            self.get());
           app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_ACTIVE);
           return tray_host_present() ? TrayVisibility::Shown : TrayVisibility::NoHost;
         })
      .value_or(util::unexpected(std::string("main thread busy")));
}

}  // namespace

bool tray_host_present() {
  bool watcher = false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (r) {
      gboolean has = FALSE;
      g_variant_get(r, "(b)", &has);
      watcher = has;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  } else if (err) {
    g_error_free(err);
  }
  if (watcher) return true;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string atom = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, atom.c_str(), False)) != None;
}

util::Result<std::shared_ptr<Shell>, std::string> create_desktop_shell(DesktopShellConfig config,
                                                                       std::vector<WindowSpec> windows) {
  XInitThreads();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return util::unexpected(fmt::format("cannot open the X display (DISPLAY={}); Quilnex needs an X11 session",
                                        display ? display : "unset"));
  }
  // The web views' DMA-BUF renderer needs DRI3; a server without it (Xvfb, some remote
  // displays) shows blank pages unless the shared-memory renderer is used.
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int opcode, event, error;
  if (!XQueryExtension(x, "DRI3", &opcode, &event, &error)) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  auto shell = std::make_shared<GtkShell>(std::move(config));
  if (auto built = shell->build(std::move(windows)); !built) return util::unexpected(built.error());
  return std::shared_ptr<Shell>(shell);
}

void run_main_loop() { gtk_main(); }

}  // namespace quilnex::platform
