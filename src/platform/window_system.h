// The desktop's windows as the core needs them: which window is in front, what it is,
// bringing it back to the front, and where the mouse pointer stands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilnex::platform {

// A native window id (an X window on Linux); 0 means "no window".
using WindowId = std::uint64_t;

// A position in screen coordinates (physical pixels of the virtual desktop).
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// What kind of top-level window the window manager was told a window is.
enum class WindowKind : std::uint8_t {
  Normal,
  // The desktop background with its icons.
  Desktop,
  // A panel, dock or task bar.
  Dock,
};

// One read of a window's properties. Fields that cannot be read (the window is gone, the
// property is missing) are empty or zero.
struct WindowDetails {
  // The window's title (UTF-8).
  std::string title;
  // The file name of the program's executable; the window's class instance name when the
  // window names no process; empty when neither can be read (another user's process, a
  // sandbox).
  std::string process_name;
  // The process that owns the window; 0 when unknown.
  std::uint32_t pid = 0;
  WindowKind kind = WindowKind::Normal;
  friend bool operator==(const WindowDetails&, const WindowDetails&) = default;
};

// A window's WM_CLASS: the instance and class names its program gave it ("terminator",
// "Terminator"). They name a program that an interpreter runs, whose executable is the
// interpreter's (python3.11).
struct WindowClass {
  std::string instance;
  std::string name;
  friend bool operator==(const WindowClass&, const WindowClass&) = default;
};

// What a window tells of its program: its process name as WindowDetails gives it, and
// its WM_CLASS.
struct WindowProgram {
  std::string process_name;
  WindowClass window_class;
  friend bool operator==(const WindowProgram&, const WindowProgram&) = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The window that has the keyboard focus now; 0 when there is none or it cannot be read.
  virtual WindowId foreground_window() = 0;
  virtual WindowDetails window_details(WindowId window) = 0;
  // The window's WM_CLASS; empty names when it has none or cannot be read.
  virtual WindowClass window_class(WindowId window) {
    (void)window;
    return {};
  }
  // The window's process name (as window_details gives it) and its WM_CLASS, read together
  // without the rest of the details; empty when the window cannot be read.
  virtual WindowProgram window_program(WindowId window) {
    return WindowProgram{window_details(window).process_name, window_class(window)};
  }
  // The process that owns the window, as the window names it or, failing that, as the
  // window system knows its client; 0 when unknown.
  virtual std::uint32_t window_pid(WindowId window) = 0;
  // Whether the window still exists.
  virtual bool window_exists(WindowId window) = 0;
  // The top-level window that holds `window` (a toolkit's helper window inside it, or the
  // window itself); `window` when it is not inside one.
  virtual WindowId top_level_of(WindowId window) { return window; }
  // The top-level windows the window manager manages now (its client list); empty when
  // it cannot be read.
  virtual std::vector<WindowId> top_level_windows() { return {}; }
  // Raises the window to the top of the stacking order; failures are ignored.
  virtual void bring_to_top(WindowId window) = 0;
  // Asks the window manager to make the window the active one. True when the request was
  // sent (the window manager may still refuse it); false when the window is gone or the
  // request could not be made.
  virtual bool set_foreground(WindowId window) = 0;
  // The mouse pointer's position; nullopt when it cannot be read.
  virtual std::optional<Point> cursor_pos() = 0;
  // Makes ready what the calling thread's queries need (its connection), so that the
  // first of them does not pay for it.
  virtual void warm_up() {}
};

// The process-wide window system: the real one unless a test replaced it.
std::shared_ptr<WindowSystem> windows();
// Replaces the process-wide window system (nullptr restores the real one).
void set_windows(std::shared_ptr<WindowSystem> w);

// The real one: EWMH on X11.
std::shared_ptr<WindowSystem> x11_windows();

}  // namespace quilnex::platform
