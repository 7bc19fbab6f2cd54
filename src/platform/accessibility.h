// The accessibility tree as the core needs it: the focused element of an application,
// described with UI Automation's control types and patterns.
//
// Elements and the service are bound to one thread: every call on them (and their
// destruction) happens on the thread that called init().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quilnex::util {
class Clock;
}

namespace quilnex::platform {

// UI Automation control-type identifiers.
namespace control_type {
inline constexpr std::int32_t kButton = 50000;
inline constexpr std::int32_t kCheckBox = 50002;
inline constexpr std::int32_t kComboBox = 50003;
inline constexpr std::int32_t kEdit = 50004;
inline constexpr std::int32_t kHyperlink = 50005;
inline constexpr std::int32_t kImage = 50006;
inline constexpr std::int32_t kListItem = 50007;
inline constexpr std::int32_t kList = 50008;
inline constexpr std::int32_t kMenu = 50009;
inline constexpr std::int32_t kMenuBar = 50010;
inline constexpr std::int32_t kMenuItem = 50011;
inline constexpr std::int32_t kRadioButton = 50013;
inline constexpr std::int32_t kSlider = 50015;
inline constexpr std::int32_t kSpinner = 50016;
inline constexpr std::int32_t kTab = 50018;
inline constexpr std::int32_t kTabItem = 50019;
inline constexpr std::int32_t kText = 50020;
inline constexpr std::int32_t kToolBar = 50021;
inline constexpr std::int32_t kTree = 50023;
inline constexpr std::int32_t kTreeItem = 50024;
inline constexpr std::int32_t kCustom = 50025;
inline constexpr std::int32_t kGroup = 50026;
inline constexpr std::int32_t kDocument = 50030;
inline constexpr std::int32_t kWindow = 50032;
inline constexpr std::int32_t kPane = 50033;
inline constexpr std::int32_t kTable = 50036;
}  // namespace control_type

// A stretch of an element's text in character offsets, `end` exclusive. A selection with
// start == end is the caret.
struct TextSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  // The control type; nullopt when it cannot be read (a hung or vanished application).
  virtual std::optional<std::int32_t> control_type() = 0;
  // A password field: its text must never be read.
  virtual bool is_password() = 0;
  // The element's accessible name; empty when it has none or cannot be read.
  virtual std::string name() = 0;

  // The value pattern: whether the element offers it, and its current value (nullopt when
  // the read fails).
  virtual bool has_value_pattern() = 0;
  virtual std::optional<std::string> value() = 0;

  // The text pattern: whether the element offers it, its length in characters, the text
  // of [start, end) in characters, and the selections (the caret as an empty span when
  // nothing is selected; nullopt when the element does not support selections or the read
  // fails). Failed reads answer nullopt.
  virtual bool has_text_pattern() = 0;
  virtual std::optional<std::int64_t> character_count() = 0;
  virtual std::optional<std::string> text(std::int64_t start, std::int64_t end) = 0;
  virtual std::optional<std::vector<TextSpan>> selections() = 0;

  // The top-level window that holds the element; nullptr when it has none.
  virtual std::unique_ptr<AccessibleElement> top_level_window() = 0;
  // The Edit controls below this element, in tree order.
  virtual std::vector<std::unique_ptr<AccessibleElement>> edit_descendants() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Connects to the accessibility service on the calling thread. Error: why it cannot be
  // used at all.
  virtual util::Result<void, std::string> init() = 0;
  // The element that has the keyboard focus in the application of process `pid` (any
  // application when `pid` is 0). Reads made through the element after `deadline` answer
  // as failed reads. Error: why no element was found.
  virtual util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(
      std::uint32_t pid, std::chrono::steady_clock::time_point deadline) = 0;
};

// The process-wide accessibility service: the real one unless a test replaced it.
std::shared_ptr<Accessibility> accessibility();
void set_accessibility(std::shared_ptr<Accessibility> a);

// The real one: AT-SPI, asked through the probe process (quilnex-probe), which is started
// on first use and again whenever it has died or stopped answering. libatspi is never used
// in the program's own process: GTK's accessibility bridge uses it there from the main loop,
// and the library is not thread-safe.
std::shared_ptr<Accessibility> atspi_accessibility();
// The program the probe process runs; by default quilnex-probe beside the executable (and
// none when the executable's own path cannot be read). A process of the program named
// before is stopped.
void set_probe_program(std::string path);
// For tests and fuzzing: the probe process is replaced by a pair of pipes, the one its
// requests are written to and the one its answers are read from (both taken over), until
// the stream ends or breaks.
void adopt_probe_pipes(int to_process, int from_process);
// For tests: the clock that tells a probe process that stopped answering (null: the real one).
void set_probe_hang_clock(const util::Clock* clock);
// The process id of the running probe process; 0 when none runs.
std::uint32_t probe_process_id();

// AT-SPI in the calling process, on the calling thread: only for the probe process.
std::shared_ptr<Accessibility> atspi_accessibility_in_this_process();
// The body of the probe process: answers the requests read from `in_fd` with `service`
// on the calling thread, writing to `out_fd`, until `in_fd` ends. Returns the exit status.
int serve_accessibility(int in_fd, int out_fd, std::shared_ptr<Accessibility> service);

// Switches the session's accessibility on, as assistive tools do (IsEnabled of
// org.a11y.Status on the session bus), and starts the accessibility bus when it does not
// run yet: applications started afterwards build their accessibility trees, which browsers
// and Electron applications do only while it is on, and Qt programs join the bus only
// when it runs as they start. True when it was off and is on now, false when it was on
// already. Error: why it could not be read or set, or why the bus did not start. Waits at
// most about 2 s for each of its three calls.
util::Result<bool, std::string> switch_on_session_accessibility();

}  // namespace quilnex::platform
