// The desktop shell: the program's windows with their web views, monitors, the tray icon,
// calls on the main thread and the end of the program.
//
// Windows are found by label ("island", "dashboard") every time. Positions are physical
// pixels from the top-left corner of the virtual screen; sizes are logical pixels.
// Every operation may be called from any thread: calls from other threads run on the main
// thread and wait a bounded time for it. A missing window makes an operation do nothing
// (or answer "window not found").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quilnex::platform {

struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Monitor {
  std::string name;
  // Full size of the monitor (not its work area), physical pixels.
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct TrayItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string tooltip;
  std::vector<unsigned char> icon_png;
  std::vector<TrayItem> items;
  // Called on the main thread with the chosen item's id.
  std::function<void(std::string_view id)> on_menu;
  // Called on the main thread when the icon is activated (the closest a tray host gives
  // to a double click).
  std::function<void()> on_activate;
};

// How long a call from another thread waits for the main thread.
inline constexpr std::chrono::seconds kMainThreadWait{5};

// How the tray came out: a tray host shows it, or nothing on this desktop shows it.
enum class TrayVisibility { Shown, NoHost };

class Shell {
 public:
  using Error = std::string;
  virtual ~Shell() = default;

  // Windows.
  virtual bool has_window(std::string_view label) = 0;
  virtual util::Result<void, Error> set_size(std::string_view label, double width, double height) = 0;
  virtual util::Result<void, Error> set_position(std::string_view label, PhysicalPosition pos) = 0;
  virtual util::Result<void, Error> center(std::string_view label) = 0;
  // Shows the window without taking the keyboard focus from the application in front.
  virtual util::Result<void, Error> show_without_focus(std::string_view label) = 0;
  virtual util::Result<void, Error> show(std::string_view label) = 0;
  virtual util::Result<void, Error> hide(std::string_view label) = 0;
  virtual util::Result<void, Error> focus(std::string_view label) = 0;
  // Mouse events pass through the window to what lies below.
  virtual util::Result<void, Error> set_click_through(std::string_view label, bool through) = 0;
  // Lets the user move the window with the mouse button that is held down.
  virtual util::Result<void, Error> start_dragging(std::string_view label) = 0;
  virtual util::Result<PhysicalPosition, Error> outer_position(std::string_view label) = 0;
  virtual bool is_visible(std::string_view label) = 0;
  // The window's native id (the X window), once it has one.
  virtual std::optional<std::uint64_t> native_window(std::string_view label) = 0;
  // Whether the primary mouse button is held down now, anywhere on the screen.
  virtual bool primary_button_down() = 0;

  // Monitors. `current_monitor` answers none when the window lies on no monitor.
  virtual util::Result<std::optional<Monitor>, Error> current_monitor(std::string_view label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual util::Result<std::vector<Monitor>, Error> monitors() = 0;

  // Sends an event to the pages of every window, in the order of the calls.
  // `payload_json` is JSON text ("null" for none).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Sends an event to the page of one window alone, in order with the events of emit.
  virtual void emit_to_window(std::string_view label, std::string_view event, std::string payload_json) = 0;

  // A close request of the window hides it instead (the handler runs on the main thread).
  virtual void on_close_requested(std::string_view label, std::function<void()> handler) = 0;

  virtual util::Result<TrayVisibility, Error> create_tray(TraySpec spec) = 0;

  // Queues `fn` to the main thread; false when it cannot be queued.
  virtual bool run_on_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Ends the program with `code` after flushing the log.
  [[noreturn]] virtual void quit(int code) = 0;
};

}  // namespace quilnex::platform
