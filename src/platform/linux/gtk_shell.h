// The GTK shell's own parts, shared by its files: starting it and building the windows
// (gtk_shell.cpp), the window operations and events (gtk_windows.cpp), the web views' pages
// (gtk_web_view.cpp), the page bridge (gtk_page_bridge.cpp), the tray (gtk_tray.cpp) and the
// session's end (gtk_session.cpp).
//
// Everything that touches GTK runs on the main thread. Calls from other threads are queued
// there (GLib runs idle sources of one priority in the order they were added) and, where
// they answer, waited for with a bound. Only the linux backend includes this header.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/desktop_shell.h"
#include "platform/held_events.h"
#include "platform/page_events.h"

namespace quilnex::platform::gtk {

inline constexpr std::string_view kTarget = logging::targets::kProgram;

// The signal the web engine's collector stops threads with (JSC_SIGNAL_FOR_GC): chosen by
// move_web_engine_signal, before the toolkit starts, so that it is none the program ends on.
void move_web_engine_signal();
int web_engine_signal();
// Events held for one page that has not loaded yet; past this many the oldest are dropped
// (and logged once).
inline constexpr std::size_t kMaxHeldEvents = 4096;
// The events a page was not sent because it listens to others, kept for it while it may be
// telling the program that it begins to listen to one of them: this long, this many, this
// many bytes of payload at most.
inline constexpr std::chrono::milliseconds kUntoldEventsKept{2000};
inline constexpr std::size_t kMaxUntoldEvents = 1024;
inline constexpr std::size_t kMaxUntoldBytes = 1 << 20;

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

// The largest window size a page or the core may set, logical pixels.
inline constexpr double kMaxWindowSize = 10000;
// The largest distance of a window from the screen's origin: X carries window positions as
// 16-bit numbers.
inline constexpr double kMaxWindowPosition = 32767;

// Sets the window's size in logical pixels, each side held within 1 to kMaxWindowSize. GTK
// keeps a window the user may not resize at the size its content asks for and ignores a
// plain resize, so such a window is given that size as its request too.
void resize_window(GtkWindow* window, double width, double height);
// Moves the window's top-left corner to (x, y) physical pixels, each held within
// ±kMaxWindowPosition. Both must be finite.
void move_window(GtkWindow* window, double x, double y);

// The script every page gets before its own: the host object of the pages' bridge
// (generated from the built frontend/src/runtime/host-script.ts).
std::string_view page_host_script();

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
  // The page's first load has ended; until then events wait in `held`.
  bool page_loaded = false;
  HeldEvents held{kMaxHeldEvents};
  bool held_overflowed = false;
  // The events the page listens to, once it has said so; until then it gets every event.
  // A new document starts again from none said.
  std::optional<std::set<std::string, std::less<>>> listening;
  // The events not sent because the page listens to others, for a page that begins to
  // listen to one of them.
  UntoldEvents untold{kUntoldEventsKept, kMaxUntoldEvents, kMaxUntoldBytes};
  // How many events have been handed to the page (sent, held or kept untold): each one's
  // number tells the page its place.
  std::uint64_t handed = 0;
  // The address still to load once the `load_after` window's page has loaded.
  std::string pending_uri;
  // The shell itself loads (or reloads) the window's page: the next navigation to it is
  // allowed once.
  bool own_load = false;
  gint last_x = G_MININT, last_y = G_MININT, last_w = -1, last_h = -1;
};

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(DesktopShellConfig config)
      : config_(std::move(config)), main_(std::this_thread::get_id()), events_(config_.folded_events) {}

  util::Result<void, std::string> build(std::vector<WindowSpec> specs);
  // Runs the main loop until the tray icon has registered with the tray host, at most
  // `bound`; returns at once without a tray or a tray host (gtk_tray.cpp).
  void await_tray(std::chrono::milliseconds bound);

  // Shell: windows (gtk_windows.cpp; the main thread's jobs and quit in gtk_shell.cpp).
  bool has_window(std::string_view label) override;
  util::Result<void, Error> set_size(std::string_view label, double width, double height) override;
  util::Result<void, Error> set_position(std::string_view label, PhysicalPosition pos) override;
  util::Result<void, Error> center(std::string_view label) override;
  util::Result<void, Error> show_without_focus(std::string_view label) override;
  util::Result<void, Error> show(std::string_view label) override;
  util::Result<void, Error> hide(std::string_view label) override;
  util::Result<void, Error> focus(std::string_view label) override;
  util::Result<void, Error> set_click_through(std::string_view label, bool through) override;
  util::Result<void, Error> start_dragging(std::string_view label) override;
  util::Result<PhysicalPosition, Error> outer_position(std::string_view label) override;
  bool is_visible(std::string_view label) override;
  std::optional<std::uint64_t> native_window(std::string_view label) override;
  bool primary_button_down() override;
  util::Result<std::optional<Monitor>, Error> current_monitor(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  util::Result<std::vector<Monitor>, Error> monitors() override;
  void on_close_requested(std::string_view label, std::function<void()> handler) override;
  // Jobs posted before the windows exist wait until they do.
  bool run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  [[noreturn]] void quit(int code) override;

  // Shell: events to the pages (gtk_page_bridge.cpp).
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to_window(std::string_view label, std::string_view event, std::string payload_json) override;

  // Shell: the tray (gtk_tray.cpp).
  util::Result<TrayVisibility, Error> create_tray(TraySpec spec) override;

  // Sends one event to one window only (its own window events).
  void emit_to(Window& w, std::string_view event, std::string payload_json);

 private:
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

  util::Result<void, Error> window_op(std::string_view label, std::function<void(Window&)> op);
  Window* find(const std::string& label);

  // Windows (gtk_windows.cpp).
  static bool button1_down();
  static Monitor to_monitor(GdkMonitor* m);
  static PhysicalPosition position_of(Window& w);
  static void center_window(Window& w);
  util::Result<void, Error> begin_drag(Window& w);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_destroy_event(GtkWidget*, GdkEvent*, gpointer data);
  // Each X window the toolkit makes for a window of ours (again after another program
  // destroyed the last one) is one whose errors after such a destruction do not end us.
  static void on_realize(GtkWidget* widget, gpointer);
  static gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

  // Web views (gtk_web_view.cpp).
  // Whether the window may go to `uri`: only within its own document (page_navigation.h).
  static bool may_navigate(Window& w, std::string_view uri, WebKitNavigationType type);
  static void load_own_page(Window& w, const std::string& uri);
  // The page's first load ended: held events go to it, and pages waiting for it load.
  void first_load_ended(Window& w);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // The page bridge (gtk_page_bridge.cpp).
  // Gives the window's pages the bridge script and connects its message handler.
  void attach_bridge(Window& w);
  void drain_events();
  // Asks for a drain when one is due at `now` or none is waiting (under events_mu_);
  // answers whether the caller must post it.
  bool want_drain(PageEventQueue::TimePoint now);
  // The page says which events it listens to.
  void handle_listen(Window& w, const PageMessage& m, const PageReply& reply);
  // Runs `fn` on the main thread, once the windows exist (gtk_shell.cpp).
  void post_after_build(std::function<void()> fn);
  // Hands the event to the window's page, or holds it until the page has loaded.
  static void deliver(Window& w, std::string_view name, const std::string& payload);
  static void deliver_now(Window& w, std::string_view name, const std::string& payload, std::uint64_t seq);
  void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_window_op(Window& w, const PageMessage& m, const PageReply& reply);
  PageReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);

  DesktopShellConfig config_;
  std::thread::id main_;
  WebKitWebContext* context_ = nullptr;
  // The first web view; every later one shares its web process.
  WebKitWebView* first_view_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  // Until the windows exist, jobs for the main thread wait here (in order).
  std::mutex build_mu_;
  bool built_ = false;
  std::vector<std::function<void()>> after_build_;
  std::mutex events_mu_;
  PageEventQueue events_;
  bool drain_scheduled_ = false;
  // A timer waits for the open fold's frame to end.
  bool fold_timer_ = false;
  AppIndicator* indicator_ = nullptr;
  bool tray_connected_ = false;
  bool tray_host_ = false;
  TraySpec tray_;
};

}  // namespace quilnex::platform::gtk
