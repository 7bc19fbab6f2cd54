// The fake window system: the windows a test adds, the one in front, the pointer, and how
// the window manager answers a request to activate a window.
#pragma once

#include <optional>
#include <vector>

#include "platform/fake/desktop_scene.h"
#include "platform/window_system.h"

namespace quilnex::platform::fake {

class FakeWindowSystem : public WindowSystem, public virtual DesktopScene {
 public:
  // ---- scripting --------------------------------------------------------------------
  void add_window(FakeAppWindow w);
  // The window disappears (it stays out of window_exists and details).
  void close_window(WindowId id);
  // Makes a window the foreground one without writing to the timeline.
  void focus(WindowId id);
  FakeAppWindow window(WindowId id) const;
  void set_focus_answer(FocusAnswer a);
  void set_cursor(std::optional<Point> p);
  Point pointer() const;

  // ---- WindowSystem ----------------------------------------------------------------
  WindowId foreground_window() override;
  WindowDetails window_details(WindowId window) override;
  WindowClass window_class(WindowId window) override;
  std::uint32_t window_pid(WindowId window) override;
  bool window_exists(WindowId window) override;
  std::vector<WindowId> top_level_windows() override;
  void bring_to_top(WindowId window) override;
  bool set_foreground(WindowId window) override;
  std::optional<Point> cursor_pos() override;

};

}  // namespace quilnex::platform::fake
