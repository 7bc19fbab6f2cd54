// A desktop that tests script: windows, the clipboard, the primary selection and the
// keyboard, with every action of the code under test written to one timeline.
//
// The fake plays the user's applications too: a Control+V (Control+Shift+V into a window
// marked as a terminal) pastes the clipboard's text into the foreground window, and a
// Control+C copies that window's selection onto the clipboard.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/input_simulator.h"
#include "platform/window_system.h"
#include "util/sleeper.h"

namespace quilnex::platform::fake {

struct FakeAppWindow {
  FakeAppWindow() = default;
  FakeAppWindow(WindowId i, WindowDetails d, bool shift = false) : id(i), details(std::move(d)), shift_chords(shift) {}

  WindowId id = 0;
  WindowDetails details;
  // What a paste typed into it.
  std::string typed;
  // What a copy keystroke takes from it; nullopt: nothing is selected.
  std::optional<std::string> selection;
  // Pastes with Control+Shift+V and copies with Control+Shift+C, like a terminal.
  bool shift_chords = false;
  // Pastes the primary selection on Shift+Insert and takes no Control chord, like xterm.
  bool pastes_primary = false;
  // Its WM_CLASS.
  WindowClass window_class;
  // Asks the clipboard's new owner what it holds and ignores its paste chord until it has
  // (GNOME Terminal does): it asks only once the code under test waits for that
  // (wait_asked), as late as a busy desktop lets it.
  bool asks_before_paste = false;
};

// How the window manager answers a request to activate a window.
enum class FocusAnswer : std::uint8_t {
  Activates,   // the window comes to the front
  NoEffect,    // the request is taken but nothing changes
  Refuses,     // the request fails
};

// The window that owns a selection we placed, as the primary selection names it (no
// window of the desktop's list).
inline constexpr WindowId kOwnSelectionWindow = 0x0fa11e;

class FakeDesktop : public WindowSystem, public Clipboard, public InputSimulator, public util::Sleeper {
 public:
  // ---- the timeline -----------------------------------------------------------------
  // Entries such as "raise 0x2a", "activate 0x2a", "move (10,20)", "button down",
  // "key down 0xA2", "key up 0x56", "wait 30ms", "clipboard read", "clipboard save",
  // "clipboard write 你好", "clipboard restore 2 targets", "wait fetched 800ms",
  // "primary read", "primary save", "primary write 你好", "primary restore 1 targets".
  std::vector<std::string> timeline() const;
  void clear_timeline();
  // As a sleeper (for injection::set_sleeper) it writes "wait {n}ms" instead of waiting.
  void sleep_for(std::chrono::nanoseconds d) override;

  // ---- scripting --------------------------------------------------------------------
  // Back to an empty desktop with nothing scripted.
  void reset();
  void add_window(FakeAppWindow w);
  // The window disappears (it stays out of window_exists and details).
  void close_window(WindowId id);
  // Makes a window the foreground one without writing to the timeline.
  void focus(WindowId id);
  FakeAppWindow window(WindowId id) const;
  void set_focus_answer(FocusAnswer a);
  void set_cursor(std::optional<Point> p);
  Point pointer() const;

  // The clipboard as another program left it (we are not its owner).
  void set_clipboard_contents(ClipboardContents c);
  void set_clipboard_text(std::string text);
  void clear_clipboard();
  // What every program but a paste's target gets.
  ClipboardContents clipboard_contents() const;
  // The text the program with process `pid` gets from the selection.
  std::optional<std::string> text_seen_by(std::uint32_t pid, Selection which = Selection::Clipboard) const;
  // Errors for the next writes (nullopt: they work).
  void fail_clipboard_writes(std::optional<std::string> error);
  // Another program takes the clipboard over after our next write.
  void take_clipboard_after_write(bool on);
  // How a clipboard manager answers a hand-over (default: none runs).
  void set_clipboard_manager(ClipboardHandOver answer);
  // Whether the foreground application fetches what we placed when it pastes (default
  // true); otherwise wait_fetched answers false.
  void set_paste_fetches(bool on);
  // The foreground application asks for what we placed again (a paste dialog's second
  // fetch).
  void request_again();
  // The foreground application fetches what we placed now, late (its chord came long
  // before; with set_paste_fetches(false) the chord typed the text without a fetch).
  void paste_late();
  // The user copies `text` onto the clipboard from some window after the paste (an
  // ownership stamped after it: taken_after_paste); set_clipboard_text's copy is one
  // stamped with the paste's time.
  void user_copies(std::string text);
  // The primary selection as another program left it (we are not its owner).
  void set_primary(PrimarySelection p);
  PrimarySelection primary() const;

  // The key event with this number (0 the first from now on) and every later one fail
  // with `error`.
  void fail_key_events_from(int index, std::string error);
  void fail_pointer_events(std::optional<std::string> error);
  // The user holds `virtual_key` (a key passed on while held reads so too) until let_go.
  void hold_key(std::uint16_t virtual_key);
  void let_go(std::uint16_t virtual_key);
  // The user lets go of `virtual_key` while the next chord is typed.
  void let_go_during_chord(std::uint16_t virtual_key);
  // The user presses `virtual_key` (and holds it) once the next chord's first key is down.
  void press_during_chord(std::uint16_t virtual_key);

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

  // ---- Clipboard ---------------------------------------------------------------------
  util::Result<std::optional<std::string>, std::string> read_text() override;
  util::Result<void, std::string> write_text(std::string_view text, Selection which) override;
  util::Result<ClipboardContents, std::string> save_all(Selection which) override;
  util::Result<void, std::string> restore_all(ClipboardContents contents, Selection which) override;
  util::Result<void, std::string> write_for_target(std::string_view text, ClipboardContents others,
                                                   const PasteProgram& target, Selection which) override;
  void end_target_view(Selection which) override;
  // Notes "clipboard hand over" and answers as scripted (NothingHeld while we own no
  // clipboard).
  ClipboardHandOver hand_to_manager(std::chrono::milliseconds limit) override;
  bool owns(Selection which) override;
  bool wait_fetched(std::chrono::milliseconds limit) override;
  // Notes "wait asked {n}ms" ("wait primary asked {n}ms"); the window in front asks then
  // when it is one that asks before its paste.
  bool wait_asked(std::chrono::milliseconds limit, Selection which) override;
  std::uint64_t request_count() override;
  PrimarySelection primary_selection() override;
  bool taken_after_paste(Selection which) override;

  // ---- InputSimulator --------------------------------------------------------------
  util::Result<void, std::string> key(std::uint16_t virtual_key, bool down) override;
  // Notes the press, the hold as a wait and the release.
  util::Result<void, std::string> tap(std::uint16_t virtual_key, std::chrono::milliseconds hold) override;
  util::Result<void, std::string> move_pointer(Point to) override;
  util::Result<void, std::string> left_button(bool down) override;
  bool is_key_down(std::uint16_t virtual_key) override;
  void release_held_modifiers(ReleasedModifiers& released, std::span<const std::uint16_t> keep) override;
  std::vector<std::uint16_t> press_again_still_held(ReleasedModifiers released) override;

 private:
  void note(std::string entry);
  std::optional<std::string> seen_by(std::uint32_t pid, Selection which) const;
  // Whether a request from the program with process `pid` is the paste target's (or no
  // target has a view of its own).
  bool from_target(std::uint32_t pid, Selection which) const;
  void on_chord(std::uint16_t key);

  mutable std::mutex mu_;
  std::vector<std::string> timeline_;
  std::map<WindowId, FakeAppWindow> windows_;
  WindowId foreground_ = 0;
  FocusAnswer focus_answer_ = FocusAnswer::Activates;
  std::optional<Point> cursor_;
  Point pointer_;
  ClipboardContents clip_;
  bool owned_ = false;
  // The clipboard's other owner took it after the paste (user_copies).
  bool taken_after_paste_ = false;
  // A paste target's process and the text it is served, for the clipboard and the primary
  // selection.
  std::array<std::optional<std::pair<std::uint32_t, std::string>>, 2> target_view_;
  bool fetched_ = false;
  // The target has asked what each selection holds since we last wrote it.
  std::array<bool, 2> asked_{false, false};
  std::uint64_t requests_ = 0;
  bool take_after_write_ = false;
  ClipboardHandOver manager_ = ClipboardHandOver::NoManager;
  bool paste_fetches_ = true;
  std::optional<std::string> write_error_;
  PrimarySelection primary_;
  bool primary_owned_ = false;
  int key_events_ = 0;
  std::optional<std::pair<int, std::string>> key_failure_;
  std::optional<std::string> pointer_error_;
  std::set<std::uint16_t> pressed_;
  // Held by the user; and of those, let go for the X server by the code under test.
  std::set<std::uint16_t> held_by_user_;
  std::set<std::uint16_t> let_go_for_server_;
  std::set<std::uint16_t> let_go_during_chord_;
  std::set<std::uint16_t> press_during_chord_;
};

// Installs a FakeDesktop as the process-wide window system, clipboard and input simulator
// for the life of the object (a paste's test makes it the injection's sleeper too, with
// injection/testing.h).
class ScopedFakeDesktop {
 public:
  ScopedFakeDesktop();
  ~ScopedFakeDesktop();
  ScopedFakeDesktop(const ScopedFakeDesktop&) = delete;
  ScopedFakeDesktop& operator=(const ScopedFakeDesktop&) = delete;
  FakeDesktop& operator*() { return *fake_; }
  FakeDesktop* operator->() { return fake_.get(); }
  std::shared_ptr<FakeDesktop> get() { return fake_; }

 private:
  std::shared_ptr<FakeDesktop> fake_;
  std::shared_ptr<WindowSystem> prev_windows_;
  std::shared_ptr<Clipboard> prev_clipboard_;
  std::shared_ptr<InputSimulator> prev_input_;
};

}  // namespace quilnex::platform::fake
