// Putting text into another application and taking its selection out, the way a user
// would: through the clipboard and simulated keystrokes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "util/sleeper.h"

namespace quilnex::injection {

// Aligned to its size, so that the atomic holding it is lock-free without a library call
// under every compiler.
struct alignas(8) CursorPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

class InjectionError {
 public:
  enum class Kind : std::uint8_t { Clipboard, Simulation, TargetClosed, NotFetched };
  InjectionError() = default;
  static InjectionError clipboard(std::string text) { return {Kind::Clipboard, std::move(text)}; }
  static InjectionError simulation(std::string text) { return {Kind::Simulation, std::move(text)}; }
  // The window to paste into no longer exists; `window` is its id.
  static InjectionError target_closed(std::string window) { return {Kind::TargetClosed, std::move(window)}; }
  // No application fetched the pasted text: the paste did not land.
  static InjectionError not_fetched(std::string text) { return {Kind::NotFetched, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The underlying error text.
  const std::string& detail() const { return detail_; }
  // "Clipboard error: {}", "Simulation error: {}", "Target window closed: {}" or "Paste not
  // fetched: {}".
  std::string to_string() const;

 private:
  InjectionError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_ = Kind::Simulation;
  std::string detail_;
};

// The payload of "injection-done".
struct InjectionResult {
  bool success = false;
  std::optional<std::string> message;
  friend bool operator==(const InjectionResult&, const InjectionResult&) = default;
};
// {"success": …, "message": … or null}.
util::json::Value to_json(const InjectionResult& result);

// The key of a Control chord.
enum class ComboKey : std::uint8_t { C, V };

// Where a paste goes: a window (0: none saved) and the mouse position saved with it ((0, 0):
// no position saved).
struct PasteTarget {
  std::uint64_t window = 0;
  CursorPos cursor;
  friend bool operator==(const PasteTarget&, const PasteTarget&) = default;
};

// Stores the current foreground window and the mouse position as the paste target. A
// position that cannot be read leaves the saved one as it was.
void save_foreground_window();
// The paste target save_foreground_window stored last; none (0) until the first save.
PasteTarget saved_paste_target();
// Replaces the saved paste target (tests begin from a target of their choosing).
void set_saved_paste_target(const PasteTarget& target);
// Brings the saved window back to the front, places `text` on the clipboard (and in the
// primary selection for a terminal that pastes that one), pastes it and, once the target
// has fetched it, puts the old content back. When nobody fetches it within 1 s the paste
// did not land and the answer is NotFetched: the target may still fetch it for a while
// (kLateFetchBound), then the text stays on the clipboard for the user.
// Blocks for at least 340 ms.
util::Result<void, InjectionError> inject_text(std::string_view text);
// The same into `target`: a recording's stop pastes where that recording was made, even
// when a newer recording has saved another window meanwhile. `before_click`, when given,
// runs before the click at the saved mouse position that brings the target to the front
// when the window manager refuses to (our own windows must let that click through). A
// paste answered NotFetched may still land: a target held back by a loaded machine that
// fetches the text within kLateFetchBound after the answer calls `landed_late` (on a
// background thread), and its paste ends as a landed one, the old content put back.
util::Result<void, InjectionError> inject_text(std::string_view text, const PasteTarget& target,
                                               const std::function<void()>& before_click = {},
                                               std::function<void()> landed_late = {});
// Makes ready what a paste that is coming on the calling thread needs: starts reading what
// the clipboard holds now, for its backup (the paste takes it without waiting for the
// clipboard's owner when the clipboard has had no new owner meanwhile; otherwise it reads
// the clipboard itself, as always), and opens the thread's own connections for the
// window queries and the simulated keys.
void prepare_paste();
// Sends left Control + key (with Shift as well when `with_shift`), 30 ms between steps.
util::Result<void, InjectionError> send_ctrl_combo(ComboKey key, bool with_shift = false);
// The focused application's selection: the accessibility selection, else the primary
// selection of the target's own process, else what a copy keystroke puts on the clipboard.
// The clipboard's old content is put back.
std::optional<std::string> capture_selected_text();

// The program's end, first of all its steps (on the main thread), before anything is
// logged: lets go of every key a chord of ours left down and refuses every press from then
// on; how many keys it let go.
std::size_t let_go_at_quit();
// The step after the quit is logged: says how many keys let_go_at_quit let go, then keeps
// the user's clipboard (keep_clipboard_at_quit).
void finish_at_quit(std::size_t keys_let_go);
// Longest the quit waits for a clipboard manager to take the clipboard.
inline constexpr std::chrono::milliseconds kQuitHandOverLimit{2000};
// The user's clipboard at the program's end, the step after the keys are let go: a
// put-back that still waits is done at once, then what the program holds of the clipboard
// goes to the clipboard manager that runs (within kQuitHandOverLimit); the log says when
// none takes it, as the clipboard then ends with the program.
void keep_clipboard_at_quit();

// The fixed pauses of the injection go through this sleeper; tests replace it to record
// them instead of waiting. nullptr restores real sleeping. The sleeper must outlive its use.
void set_sleeper(util::Sleeper* sleeper);

}  // namespace quilnex::injection
