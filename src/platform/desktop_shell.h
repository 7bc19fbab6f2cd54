// The real desktop shell: GTK windows holding web views that show the built-in pages, the
// page bridge (commands from the pages with replies, events to them), the tray icon and the
// main loop. The heavy toolkit headers stay in the implementation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::platform {

struct WindowSpec {
  std::string label;
  std::string title = "Quilnex";
  std::string page;  // path of the page in the page table, such as "/island.html"
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool resizable = true;
  bool transparent = false;
  bool visible = true;
  bool decorated = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Never takes the keyboard focus (the island).
  bool accepts_focus = true;
  // The label of a window whose page loads first: this page starts loading once that one
  // has loaded (or failed to), so the two do not share the web process's start. Empty:
  // at once.
  std::string load_after;
};

struct PageResponse {
  std::string bytes;
  std::string content_type;
};

// One call from a page: {kind, name, args}; the window is the web view that sent it.
struct PageMessage {
  std::string window_label;
  std::string kind;  // "command", "window", "open" or "listen"
  std::string name;
  util::json::Value args;
};

// Answers a page call once, from any thread: the JSON text of the answer, or the error text.
using PageReply = std::function<void(util::Result<std::string, std::string>)>;

struct DesktopShellConfig {
  // The URI scheme the pages are served from.
  std::string scheme = "quilnex-app";
  // Answers a page request's path.
  std::function<util::Result<PageResponse, std::string>(const std::string& path)> serve;
  // Sent with every page response.
  std::string content_security_policy;
  // Events whose payloads are pieces of one text (JSON strings, each continuing the one
  // before): the pieces of one frame reach the pages as one event with their joined text.
  std::vector<std::string> folded_events;
  // What the pages receive as `config`; each window adds its `label`.
  util::json::Value page_config = util::json::Value::object();
  // Calls of kind "command" and "open"; runs on the main thread. Window operations are the
  // shell's own.
  std::function<void(PageMessage, PageReply)> on_page_message;
  bool developer_tools = false;
  // Where the tray icon's image is written for the tray host to read.
  std::string runtime_dir;
  // The windows' icon (a PNG), which the window manager and the task switcher show.
  std::vector<unsigned char> window_icon_png;
  // Runs on the main thread once the toolkit is up and before any window exists (the tray
  // is built here); an error ends the shell's creation with it. A tray made here is given
  // a moment (at most kTrayRegistrationWait) to register with the tray host before the
  // first web view, which holds the main thread for a while, is made.
  std::function<util::Result<void, std::string>(const std::shared_ptr<Shell>& shell)> before_windows;
};

inline constexpr std::chrono::milliseconds kTrayRegistrationWait{300};

// Start-up check of the desktop session: an error naming DISPLAY when no X server can be
// reached; a Warn when the session is Wayland, where only X11 (XWayland) windows are seen.
util::Result<void, std::string> check_desktop_session();

// Puts into the environment what the web views need on $DISPLAY (the shared-memory
// renderer where the X server lacks DRI3, as Xvfb does; the web engine's collector on a
// signal of its own; GTK's simple input context where the input method the session names
// is not there); once per process. The program calls
// it first, before it starts any thread: glibc's setenv may free the environment's table
// while another thread reads it with getenv, which then crashes. create_desktop_shell calls
// it too, before the toolkit starts threads of its own, for a process that did not.
void prepare_toolkit_environment();

// Starts the toolkit on $DISPLAY (X11 only), leaving the program's own X connections their
// error handling beside the toolkit's; false when no display can be opened. Called by
// create_desktop_shell; tests of X behaviour call it to run with the toolkit in the process
// as the program has it.
bool init_toolkit();

// Connects to the X server, runs `before_windows` and creates the windows in their order
// (the pages start loading). Fails with a text naming DISPLAY when there is no display.
//
// Events for a window are held until its page has loaded and are then handed over in their
// order; the page's bridge keeps them until the page installs its receiver. Once a page has
// said which events it listens to ({kind: "listen", name: "events", args: {names: [...]}},
// names add up), it gets only those.
util::Result<std::shared_ptr<Shell>, std::string> create_desktop_shell(DesktopShellConfig config,
                                                                       std::vector<WindowSpec> windows);

// Runs the main loop until the shell quits (on the thread that created the shell).
void run_main_loop();

// How the session asks the program to end: SIGTERM (a logout, a service manager), SIGHUP
// (its terminal went away), SIGINT (Ctrl+C), SIGUSR1 and SIGUSR2 (which the program has no
// use for), or the session bus closing (logged at Warn). From this call on each of them
// runs `on_end` on the main thread with its reason ("SIGTERM received", "the session bus
// closed"): the main loop hands it over, never a signal handler. The bus closing no longer
// ends the process by itself.
void on_session_end(std::function<void(std::string reason)> on_end);
// Gives those signals back their default action: once the quit has begun, a second one
// ends the process at once.
void give_back_end_signals();

// Whether a tray host answers: a StatusNotifierWatcher on the session bus, or an XEmbed
// system tray on the screen.
bool tray_host_present();

}  // namespace quilnex::platform
