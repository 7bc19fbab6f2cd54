// Temporary: the X11 and AT-SPI backends answer "unavailable" until they are built.
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/input_simulator.h"
#include "platform/window_system.h"

namespace quilnex::platform {
namespace {

// Answers the window, clipboard, input and accessibility interfaces without contacting a display
// server. Calls that return a Result fail with the one text below; the rest cannot carry an error
// and give a neutral value instead, such as no window, no cursor position or a key that is not
// down. A caller therefore learns that the backend is unavailable only from the Result calls. The
// factory functions at the end hand the classes out as their interfaces.
const std::string kUnavailable = "X11 backend not available";

class NoWindows : public WindowSystem {
 public:
  // Id 0 goes with window_exists, which denies every id, 0 included.
  WindowId foreground_window() override { return 0; }
  WindowDetails window_details(WindowId) override { return {}; }
  std::uint32_t window_pid(WindowId) override { return 0; }
  bool window_exists(WindowId) override { return false; }
  void bring_to_top(WindowId) override {}
  bool set_foreground(WindowId) override { return false; }
  std::optional<Point> cursor_pos() override { return std::nullopt; }
};

class NoClipboard : public Clipboard {
 public:
  util::Result<std::optional<std::string>, std::string> read_text() override { return util::unexpected(kUnavailable); }
  util::Result<void, std::string> write_text(std::string_view) override { return util::unexpected(kUnavailable); }
  util::Result<ClipboardContents, std::string> save_all() override { return util::unexpected(kUnavailable); }
  util::Result<void, std::string> restore_all(ClipboardContents) override { return util::unexpected(kUnavailable); }
  bool owns() override { return false; }
  // Returns at once whatever the timeout, so a caller does not sit out the wait.
  bool wait_fetched(std::chrono::milliseconds) override { return false; }
  PrimarySelection primary_selection() override { return {}; }
};

class NoInput : public InputSimulator {
 public:
  util::Result<void, std::string> key(std::uint16_t, bool) override { return util::unexpected(kUnavailable); }
  util::Result<void, std::string> move_pointer(Point) override { return util::unexpected(kUnavailable); }
  util::Result<void, std::string> left_button(bool) override { return util::unexpected(kUnavailable); }
  bool is_key_down(std::uint16_t) override { return false; }
};

class NoAccessibility : public Accessibility {
 public:
  util::Result<void, std::string> init() override { return util::unexpected(kUnavailable); }
  util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(
      std::uint32_t, std::chrono::steady_clock::time_point) override {
    return util::unexpected(kUnavailable);
  }
};

}  // namespace

// Each call makes a new object; as these classes hold no state, separate instances behave alike.
std::shared_ptr<WindowSystem> x11_windows() { return std::make_shared<NoWindows>(); }
std::shared_ptr<Clipboard> x11_clipboard() { return std::make_shared<NoClipboard>(); }
std::shared_ptr<InputSimulator> xtest_input() { return std::make_shared<NoInput>(); }
std::shared_ptr<Accessibility> atspi_accessibility() { return std::make_shared<NoAccessibility>(); }

}  // namespace quilnex::platform
