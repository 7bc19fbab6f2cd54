#include "injection/injection.h"

#include <atomic>
#include <span>

#include "context/context.h"
#include "injection/restore.h"
#include "logging/logging.h"
#include "platform/clipboard.h"
#include "platform/input_simulator.h"
#include "platform/simulated_keys.h"
#include "platform/window_system.h"
#include "util/utf.h"

namespace quilnex::injection {

namespace {

// The paste target: the window written by save_foreground_window and the mouse position of
// the same moment.
std::atomic<std::uint64_t> g_saved_window{0};
std::atomic<CursorPos> g_saved_cursor{CursorPos{}};

constexpr std::string_view kTarget = logging::targets::kInjection;
using std::chrono::milliseconds;

// A program that asks the clipboard's new owner what it holds before it takes a paste
// ignores a paste chord that comes before its question, and a busy desktop can hold the
// question back for a second. Its paste waits for the question this long at most.
constexpr milliseconds kAskedBound{1500};

std::atomic<util::Sleeper*> g_sleeper{nullptr};

void pause(milliseconds d) {
  util::Sleeper* s = g_sleeper.load();
  (s ? *s : util::real_sleeper()).sleep_for(d);
}


// Terminals take Control+Shift+V and Control+Shift+C: their Control+C interrupts.
bool window_is_terminal(platform::WindowId w) {
  if (w == 0) return false;
  auto windows = platform::windows();
  const platform::WindowProgram program = windows->window_program(w);
  return context::is_terminal(program.process_name, program.window_class);
}

// Presses the keys in order and releases them in reverse, 30 ms between events. The first
// event that cannot be sent ends the chord; the keys already down are let go. A modifier
// held meanwhile (the trigger's right Alt pressed again and passed on, say) would merge
// into the chord and make it another one (Control+Alt+V pastes nothing): it is let go for
// the X server first and pressed again afterwards while the user still holds it. One that
// goes down while the chord is typed is let go before its last key, and the keyboard hook
// types no key again until the chord is done. A key the hook withholds, held down, is let
// go too: its press gave the hook's grab the whole keyboard, chord and all. A chord key
// the hook withholds itself (left Control as the trigger) is typed as its twin.
util::Result<void, InjectionError> send_chord(std::initializer_list<std::uint16_t> keys) {
  auto in = platform::input();
  platform::simulated_keys::ChordInProgress in_progress;
  platform::ReleasedModifiers released;
  auto let_go_held = [&](std::span<const std::uint16_t> keep) {
    const std::size_t before = released.keys.size();
    in->release_held_modifiers(released, keep);
    if (released.keys.size() == before) return;
    logging::debug(kTarget, "Let go of {} held modifier keys for the chord", released.keys.size() - before);
    pause(milliseconds(30));
  };
  let_go_held({});
  std::vector<std::uint16_t> chord;
  for (std::uint16_t k : keys) chord.push_back(in->chord_key(k));
  std::size_t pressed = 0;
  util::Result<void, std::string> failed;
  for (; pressed + 1 < chord.size(); ++pressed) {
    if (pressed > 0) pause(milliseconds(30));
    failed = in->key(chord[pressed], true);
    if (!failed) break;
  }
  // The last key (V, Insert) is tapped: its release is timed by the X server, which would
  // repeat it, and paste again, were this thread kept from running while it is down.
  if (failed && !chord.empty()) {
    if (pressed > 0) pause(milliseconds(30));
    let_go_held(std::span<const std::uint16_t>(chord.data(), pressed));
    failed = in->tap(chord.back(), milliseconds(30));
  }
  for (std::size_t i = pressed; i-- > 0;) {
    pause(milliseconds(30));
    auto up = in->key(chord[i], false);
    if (failed && !up) failed = std::move(up);
  }
  if (!released.keys.empty()) {
    pause(milliseconds(30));
    (void)in->press_again_still_held(std::move(released));
  }
  if (!failed) return util::unexpected(InjectionError::simulation(failed.error()));
  return {};
}

platform::ClipboardContents backup_of(platform::Clipboard& clip, platform::Selection which) {
  if (auto saved = clip.save_all(which)) return std::move(*saved);
  return {};
}

std::string_view trimmed(std::string_view s) { return util::trim_unicode_white_space(s); }

void restore_clipboard(platform::Clipboard& clip, platform::ClipboardContents backup,
                       platform::Selection which = platform::Selection::Clipboard) {
  if (backup.empty()) return;
  (void)clip.restore_all(std::move(backup), which);
}

}  // namespace

std::string InjectionError::to_string() const {
  switch (kind_) {
    case Kind::Clipboard:
      return "Clipboard error: " + detail_;
    case Kind::TargetClosed:
      return "Target window closed: " + detail_;
    case Kind::NotFetched:
      return "Paste not fetched: " + detail_;
    case Kind::Simulation:
      break;
  }
  return "Simulation error: " + detail_;
}

util::json::Value to_json(const InjectionResult& result) {
  util::json::Value v = util::json::Value::object();
  v.set("success", result.success);
  v.set("message", result.message ? util::json::Value(*result.message) : util::json::Value(nullptr));
  return v;
}

void set_sleeper(util::Sleeper* sleeper) { g_sleeper.store(sleeper); }

std::size_t let_go_at_quit() { return platform::input()->let_go_of_pressed_keys(); }

void finish_at_quit(std::size_t keys_let_go) {
  if (keys_let_go > 0) logging::info(kTarget, "Let go of {} keys a chord held down", keys_let_go);
  keep_clipboard_at_quit();
}

void keep_clipboard_at_quit() {
  put_back_now();
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kQuitHandOverLimit).count();
  switch (platform::clipboard()->hand_to_manager(kQuitHandOverLimit)) {
    case platform::ClipboardHandOver::Kept:
      logging::info(kTarget, "Clipboard handed to the clipboard manager at the quit");
      break;
    case platform::ClipboardHandOver::NoManager:
      // Managers such as parcellite and CopyQ own no CLIPBOARD_MANAGER selection: they
      // copy each new clipboard themselves, and from each paste on they were served the
      // user's content, never the dictation.
      logging::warn(kTarget,
                    "No program owns the CLIPBOARD_MANAGER selection: no clipboard manager took the clipboard at the "
                    "quit; a manager without that protocol keeps only what it copied itself, the user's content");
      break;
    case platform::ClipboardHandOver::Refused:
      logging::warn(kTarget, "The clipboard manager refused the clipboard: the clipboard could not be kept after the quit");
      break;
    case platform::ClipboardHandOver::NoAnswer:
      // Some managers (xfce4-clipman) never answer: they copy every new clipboard and offer
      // their copy once its owner is gone.
      logging::warn(kTarget,
                    "The clipboard manager did not confirm within {} s that it kept the clipboard; it keeps it only "
                    "if it copied it itself",
                    limit);
      break;
    case platform::ClipboardHandOver::NothingHeld:
      break;
  }
}

void save_foreground_window() {
  auto windows = platform::windows();
  platform::WindowId w = windows->foreground_window();
  g_saved_window.store(w);
  if (std::optional<platform::Point> p = windows->cursor_pos()) {
    g_saved_cursor.store(CursorPos{p->x, p->y});
    logging::info(kTarget, "Saved foreground window: {}, mouse pos: ({}, {})", w, p->x, p->y);
  } else {
    logging::info(kTarget, "Saved foreground window: {}, failed to get mouse pos", w);
  }
}

PasteTarget saved_paste_target() { return PasteTarget{g_saved_window.load(), g_saved_cursor.load()}; }

void set_saved_paste_target(const PasteTarget& target) {
  g_saved_window.store(target.window);
  g_saved_cursor.store(target.cursor);
}

util::Result<void, InjectionError> send_ctrl_combo(ComboKey key, bool with_shift) {
  using namespace platform::vk;
  const std::uint16_t k = key == ComboKey::C ? kC : kV;
  return with_shift ? send_chord({kLControl, kLShift, k}) : send_chord({kLControl, k});
}

void prepare_paste() {
  // While an earlier paste's backup waits to go back, that backup is what the paste keeps.
  if (!restore_pending()) platform::clipboard()->prefetch(platform::Selection::Clipboard);
  platform::windows()->warm_up();
  platform::input()->warm_up();
}

util::Result<void, InjectionError> inject_text(std::string_view text) {
  return inject_text(text, saved_paste_target());
}

util::Result<void, InjectionError> inject_text(std::string_view text, const PasteTarget& target,
                                               const std::function<void()>& before_click,
                                               std::function<void()> landed_late) {
  auto windows = platform::windows();
  auto clip = platform::clipboard();
  auto in = platform::input();

  // 1. Bring the target back to the front.
  platform::WindowId w = target.window;
  // The target was in front when looked at just now: nothing has moved it since.
  bool already_in_front = false;
  if (w == 0) {
    logging::warn(kTarget, "No saved foreground window to restore");
  } else if (!windows->window_exists(w)) {
    // The target was closed meanwhile: a click at the saved position would land on
    // whatever is there now, and the paste with it. The text stays in the history.
    logging::warn(kTarget, "Target window {} no longer exists, not pasting", w);
    return util::unexpected(InjectionError::target_closed(std::to_string(w)));
  } else if (windows->foreground_window() == w) {
    already_in_front = true;
    logging::info(kTarget, "Target window is already foreground, preserving current cursor position");
  } else {
    logging::info(kTarget, "Restoring foreground window: {}", w);
    windows->bring_to_top(w);
    bool requested = windows->set_foreground(w);
    pause(milliseconds(80));
    if (windows->foreground_window() == w) {
      logging::info(kTarget, "Window restored successfully via SetForegroundWindow");
    } else if (requested) {
      logging::info(kTarget, "SetForegroundWindow returned true but window not yet foreground, waiting...");
      pause(milliseconds(50));
    } else {
      logging::warn(kTarget, "SetForegroundWindow failed, falling back to click at saved position");
      const CursorPos pos = target.cursor;
      if (pos == CursorPos{}) {
        logging::warn(kTarget, "No saved mouse position");
      } else {
        logging::info(kTarget, "Clicking at saved position: ({}, {})", pos.x, pos.y);
        if (before_click) before_click();
        auto sent = in->move_pointer({pos.x, pos.y});
        if (sent) {
          pause(milliseconds(30));
          sent = in->left_button(true);
        }
        if (sent) {
          pause(milliseconds(30));
          sent = in->left_button(false);
        }
        if (!sent) return util::unexpected(InjectionError::simulation(sent.error()));
        pause(milliseconds(100));
      }
    }
  }

  // How the window in front pastes: Control+V, a terminal's Control+Shift+V, xterm's
  // Shift+Insert, which pastes the primary selection alone, or Emacs's Shift+Insert, which
  // pastes the clipboard.
  const platform::WindowId front = already_in_front ? w : windows->foreground_window();
  const platform::WindowProgram program = front != 0 ? windows->window_program(front) : platform::WindowProgram{};
  const bool primary = front != 0 && context::pastes_primary(program.process_name, program.window_class);
  const bool terminal = front != 0 && context::is_terminal(program.process_name, program.window_class);
  const bool asks_first = front != 0 && context::asks_clipboard_before_paste(program.process_name, program.window_class);
  const bool shift_insert =
      primary || (front != 0 && context::pastes_clipboard_on_shift_insert(program.process_name, program.window_class));

  // 2. Keep everything the selections we are about to fill hold. While an earlier paste's
  // backup still waits to go back, they hold that paste's text: its backup, the user's
  // content, is kept instead.
  using platform::Selection;
  std::optional<EarlierContent> earlier = take_pending_restore();
  platform::ClipboardContents backup;
  platform::ClipboardContents primary_backup;
  if (earlier) {
    backup = std::move(earlier->clipboard);
    primary_backup = std::move(earlier->primary);
  }
  if (backup.empty()) backup = backup_of(*clip, Selection::Clipboard);
  if (primary && primary_backup.empty()) primary_backup = backup_of(*clip, Selection::Primary);
  if (backup.empty()) {
    logging::debug(kTarget, "Clipboard backup: None");
  } else {
    logging::debug(kTarget, "Clipboard backup: Some({})", backup.total_bytes());
  }

  // 3. Our text onto the clipboard (and into the primary selection) for the target's
  // program alone: every other program that asks meanwhile (a clipboard manager, a paste
  // elsewhere) gets the user's own content. 4. Pasted into whatever is in front now.
  const platform::PasteProgram program_of_front{front, front != 0 ? windows->window_pid(front) : 0};
  // The windows there are before the paste: any of the target's program that appears
  // later is its dialog.
  PasteScene scene{front, program_of_front.pid, windows->top_level_windows(), primary};
  if (auto placed = clip->write_for_target(text, backup, program_of_front); !placed) {
    return util::unexpected(InjectionError::clipboard(placed.error()));
  }
  if (primary) {
    if (auto placed = clip->write_for_target(text, primary_backup, program_of_front, Selection::Primary); !placed) {
      return util::unexpected(InjectionError::clipboard(placed.error()));
    }
  }
  // A paste that did not land leaves the text on the clipboard for everyone, for the user
  // to paste by hand.
  auto leave_for_the_user = [&] {
    (void)clip->write_text(text);
    if (primary) (void)clip->write_text(text, Selection::Primary);
  };
  pause(milliseconds(50));
  // A program that asks what the clipboard holds before it pastes gets the chord once its
  // question has been answered (the X server hands it that answer before the chord's keys),
  // or after the bound without it, as any other program.
  if (asks_first && !clip->wait_asked(kAskedBound)) {
    logging::info(kTarget, "The target did not ask for the clipboard within {} ms; pasting anyway", kAskedBound.count());
  }
  auto pasted = shift_insert ? send_chord({platform::vk::kLShift, platform::vk::kInsert})
                             : send_ctrl_combo(ComboKey::V, terminal);
  if (!pasted) {
    leave_for_the_user();
    return util::unexpected(pasted.error());
  }
  clip->mark_paste_sent();

  // 5. A paste lands only when the target's program fetches our text (a clipboard
  // manager's fetch is no paste): wait for that (1 s in all). It did not: the answer is
  // that the paste did not land, but a program held back by a loaded machine may still
  // fetch it; the watch waits for that (kLateFetchBound), and without it the text goes
  // onto the clipboard for everyone, for the user to paste by hand.
  pause(milliseconds(200));
  EarlierContent earlier_content{std::move(backup), std::move(primary_backup)};
  if (!clip->wait_fetched(milliseconds(800))) {
    logging::warn(kTarget, "No application fetched the pasted text within 1 s; the target may still fetch it for {} s",
                  kLateFetchBound.count());
    await_late_fetch(std::move(earlier_content), std::move(scene), std::string(text), std::move(landed_late));
    return util::unexpected(InjectionError::not_fetched("no application fetched the text within 1 s"));
  }
  // The old content goes back once the paste is over, not at this first fetch: the target
  // may fetch again (a confirmation dialog's paste) and must get our text then too.
  restore_when_over(std::move(earlier_content), std::move(scene), std::string(text));
  logging::info(kTarget, "Text injected successfully: {} chars", util::utf8_char_count(text));
  return {};
}

std::optional<std::string> capture_selected_text() {
  auto windows = platform::windows();
  platform::WindowId target = context::CONTEXT_TARGET_WINDOW.load();
  if (target == 0) target = windows->foreground_window();

  // The selection as the application reports it, without touching the clipboard. A
  // field read with nothing selected has no selection: the primary selection its process
  // holds may be another of its windows' (one process serves many windows), and only one
  // the window in front itself owns is its own.
  bool field_read = false;
  if (auto probe = context::uia::query_with_timeout(false); probe && probe->snapshot) {
    if (!trimmed(probe->snapshot->selected_text).empty()) {
      logging::info(kTarget, "Selected text read from the focused field");
      return probe->snapshot->selected_text;
    }
    field_read = true;
  }
  // The primary selection, when the window in front owns it or, when its field could not
  // be read, its process holds it.
  platform::PrimarySelection primary = platform::clipboard()->primary_selection();
  if (primary.owner != 0 && primary.text && !trimmed(*primary.text).empty()) {
    const bool own_window = windows->top_level_of(primary.owner) == target;
    const std::uint32_t owner_pid = windows->window_pid(primary.owner);
    if (own_window || (!field_read && owner_pid != 0 && owner_pid == windows->window_pid(target))) {
      logging::info(kTarget, "Selected text taken from the primary selection of the window in front's {}",
                    own_window ? "window" : "process");
      return primary.text;
    }
    if (field_read) logging::info(kTarget, "The focused field has no selection; the primary selection is another window's");
  }

  // A copy keystroke. An earlier paste's backup that still waits is the user's content:
  // it is what goes back afterwards (its primary selection goes back at once).
  auto clip = platform::clipboard();
  platform::ClipboardContents backup;
  // The clipboard's text before the copy: a copy that leaves it as it was copied nothing.
  std::optional<std::string> backup_text;
  if (std::optional<EarlierContent> earlier = take_pending_restore()) {
    backup = std::move(earlier->clipboard);
    restore_clipboard(*clip, std::move(earlier->primary), platform::Selection::Primary);
    if (auto read = clip->read_text(); read) backup_text = std::move(*read);
  }
  if (backup.empty()) {
    if (auto saved = clip->save_all()) backup = std::move(*saved);
    backup_text = backup.text();
  }

  // The keyboard hook knows each key of the chord as ours (platform/simulated_keys.h).
  auto copied_ok = send_ctrl_combo(ComboKey::C, window_is_terminal(windows->foreground_window()));
  pause(milliseconds(80));
  if (!copied_ok) return std::nullopt;

  std::optional<std::string> copied;
  if (auto read = clip->read_text(); read && *read && !trimmed(**read).empty()) copied = std::move(**read);
  restore_clipboard(*clip, std::move(backup));
  if (!copied) return std::nullopt;
  if (backup_text && trimmed(*copied) == trimmed(*backup_text)) return std::nullopt;
  logging::info(kTarget, "Selected text copied with the copy keys");
  return copied;
}

}  // namespace quilnex::injection
