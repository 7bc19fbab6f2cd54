// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11): starting the toolkit, building the
// windows with their web views, the main thread's jobs and the main loop. The windows'
// operations are in gtk_windows.cpp, the web views' pages in gtk_web_view.cpp, the page
// bridge in gtk_page_bridge.cpp, the tray in gtk_tray.cpp.
#include "platform/linux/gtk_shell.h"
#include "platform/linux/input_method.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/linux/x11.h"

namespace quilnex::platform {
namespace gtk {

namespace {
int g_web_engine_signal = SIGUSR1;  // JavaScriptCore's own choice
}  // namespace

int web_engine_signal() { return g_web_engine_signal; }

void move_web_engine_signal() {
  // JavaScriptCore stops the threads it scans for its collector with a signal, SIGUSR1
  // unless told another before it starts, and its handler faults on one it did not send:
  // a SIGUSR1 from outside would end the program with SIGSEGV. In this process it gets a
  // real-time signal nobody sends instead, and SIGUSR1 ends the program in order; a signal
  // the user chose (JSC_SIGNAL_FOR_GC) is left as it is. The library's own call is used
  // where it has one: the variable also reaches its option parser, which prints an error
  // for it in every process at every start.
  if (const char* chosen = std::getenv("JSC_SIGNAL_FOR_GC"); chosen != nullptr && *chosen != '\0') {
    char* end = nullptr;
    const long sig = std::strtol(chosen, &end, 10);
    if (end != chosen && *end == '\0' && sig > 0 && sig < NSIG) g_web_engine_signal = static_cast<int>(sig);
    return;
  }
  g_web_engine_signal = SIGRTMIN + 6;
  using Configure = void (*)(int);
  if (auto configure = reinterpret_cast<Configure>(::dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC"))) {
    configure(g_web_engine_signal);
  } else {
    setenv("JSC_SIGNAL_FOR_GC", std::to_string(g_web_engine_signal).c_str(), 1);
  }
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
    g_signal_connect_after(w->window, "realize", G_CALLBACK(on_realize), nullptr);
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

void prepare_toolkit_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    gtk::move_web_engine_signal();
    Display* x = x11::open_display();
    if (x == nullptr) return;  // the toolkit's start says that there is no display
    // The web views' DMA-BUF renderer needs DRI3; a server without it (Xvfb, some remote
    // displays) shows blank pages unless the shared-memory renderer is used.
    int opcode, event, error;
    if (!XQueryExtension(x, "DRI3", &opcode, &event, &error)) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk::choose_input_method(x);
    x11::close_display(x);
    // WebKit's memory-pressure monitor in this process (its thread "PressureMonitor")
    // reads /proc/meminfo and the cgroup's memory files a byte per read system call, every
    // 1 to 5 s by the share of the machine's memory in use, to tell the web process when the
    // whole system runs short; the memory-pressure settings apply to the web and network
    // processes, not to it. The two pages are small and their web process keeps watching
    // its own memory against its limit, so the monitor is not started (a user's own
    // setting of the variable stays).
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  });
}

bool init_toolkit() {
  x11::init();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  x11::reclaim_io_error_handler();
  return true;
}

namespace {

// Every window made after this carries the icon (_NET_WM_ICON), whether or not the icon
// theme has the installed copy. An image that does not load leaves GTK's own icon.
void set_default_window_icon(const std::vector<unsigned char>& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  GError* error = nullptr;
  bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // The loader is closed whatever the write did (its error, if any, is kept).
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (written && closed) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    logging::warn(gtk::kTarget, "The windows' icon does not load: {}", error ? error->message : "not a PNG");
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

}  // namespace

util::Result<std::shared_ptr<Shell>, std::string> create_desktop_shell(DesktopShellConfig config,
                                                                       std::vector<WindowSpec> windows) {
  // Before the toolkit's threads, for a process that has not prepared it yet.
  prepare_toolkit_environment();
  if (!init_toolkit()) {
    const char* display = std::getenv("DISPLAY");
    return util::unexpected(fmt::format("cannot open the X display (DISPLAY={}); Quilnex needs an X11 session",
                                        display ? display : "unset"));
  }
  gtk::prefer_simple_input_method();
  set_default_window_icon(config.window_icon_png);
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

}  // namespace quilnex::platform
