/*
 * Records key and pointer calls on the shared timeline and plays the foreground application's
 * reaction to them. A key going down joins pressed_ before on_chord looks at the whole set, so
 * modifiers must go down before the letter. Keys the user holds are kept apart from those the code
 * under test pressed: release_held_modifiers masks held modifiers, and press_again_still_held
 * lifts the mask after the chord.
 */
#include "platform/fake/input_simulator.h"

#include <fmt/format.h>

#include <algorithm>

namespace quilnex::platform::fake {

void FakeInputSimulator::fail_key_events_from(int index, std::string error) {
  std::lock_guard lock(mu_);
  // Stored as an absolute number: after 4 events, index 1 stores 5, so the sixth event is the
  // first to fail.
  key_failure_ = std::make_pair(key_events_ + index, std::move(error));
}

void FakeInputSimulator::fail_pointer_events(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  pointer_error_ = std::move(error);
}

void FakeInputSimulator::hold_key(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  held_by_user_.insert(virtual_key);
}

void FakeInputSimulator::let_go(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  held_by_user_.erase(virtual_key);
  let_go_for_server_.erase(virtual_key);
}

void FakeInputSimulator::let_go_during_chord(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  let_go_during_chord_.insert(virtual_key);
}

void FakeInputSimulator::press_during_chord(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  press_during_chord_.insert(virtual_key);
}

// Runs from key with mu_ already held. Control and Shift count only from pressed_, so a Control
// the user merely holds does not complete a chord.
void FakeInputSimulator::on_chord(std::uint16_t key) {
  auto it = windows_.find(foreground_);
  if (it == windows_.end()) return;
  FakeAppWindow& w = it->second;
  bool ctrl = pressed_.contains(vk::kLControl) || pressed_.contains(vk::kRControl);
  bool shift = pressed_.contains(vk::kLShift) || pressed_.contains(vk::kRShift);
  // Held keys the chord does not name (a held Alt) spoil it, as in a real application.
  for (std::uint16_t k : {vk::kLMenu, vk::kRMenu}) {
    if (pressed_.contains(k) || (held_by_user_.contains(k) && !let_go_for_server_.contains(k))) return;
  }
  const std::uint32_t pid = w.details.pid;
  // Such a window returns here whatever the key was, so no Control chord reaches the code below.
  if (w.pastes_primary) {
    if (key == vk::kInsert && shift && !ctrl) {
      if (auto t = seen_by(pid, Selection::Primary)) {
        w.typed += *t;
        if (paste_fetches_ && primary_owned_ && from_target(pid, Selection::Primary)) {
          fetched_ = true;
          ++requests_;
        }
      }
    }
    return;
  }
  // Shift must match exactly: Control+V with Shift does nothing in an ordinary window, and without
  // Shift nothing in a terminal-like one.
  if (!ctrl || shift != w.shift_chords) return;
  // The chord is dropped, not postponed; the text arrives only if the chord is typed again after
  // the window has asked.
  if (key == vk::kV && w.asks_before_paste && !asked_[0]) return;
  if (key == vk::kV) {
    if (auto t = seen_by(pid, Selection::Clipboard)) {
      w.typed += *t;
      if (paste_fetches_ && from_target(pid, Selection::Clipboard)) {
        fetched_ = true;
        ++requests_;
      }
    }
  } else if (key == vk::kC && w.selection) {
    // The copy makes the application the owner, so our ownership and the paste target's separate
    // view end with it.
    clip_ = text_contents(*w.selection);
    owned_ = false;
    target_view_[0].reset();
  }
}

util::Result<void, std::string> FakeInputSimulator::key(std::uint16_t virtual_key, bool down) {
  std::lock_guard lock(mu_);
  note(fmt::format("key {} 0x{:02X}", down ? "down" : "up", virtual_key));
  // Counted before the failure check, so failed events use up numbers too. A failing event is
  // still on the timeline but leaves pressed_ unchanged and reaches no window.
  int n = key_events_++;
  if (key_failure_ && n >= key_failure_->first) return util::unexpected(key_failure_->second);
  if (down) {
    pressed_.insert(virtual_key);
    on_chord(virtual_key);
    // Merged after on_chord, so these keys cannot spoil the key just handled, only later ones.
    // merge leaves keys that were already held in the source set, hence the clear.
    held_by_user_.merge(press_during_chord_);
    press_during_chord_.clear();
  } else {
    pressed_.erase(virtual_key);
  }
  return {};
}

util::Result<void, std::string> FakeInputSimulator::tap(std::uint16_t virtual_key, std::chrono::milliseconds hold) {
  // key takes the lock itself, so tap locks only around the wait entry. If the press fails,
  // neither the hold nor the release is noted.
  if (auto down = key(virtual_key, true); !down) return down;
  {
    std::lock_guard lock(mu_);
    note_wait(hold);
  }
  return key(virtual_key, false);
}

util::Result<void, std::string> FakeInputSimulator::move_pointer(Point to) {
  std::lock_guard lock(mu_);
  note(fmt::format("move ({},{})", to.x, to.y));
  if (pointer_error_) return util::unexpected(*pointer_error_);
  pointer_ = to;
  return {};
}

util::Result<void, std::string> FakeInputSimulator::left_button(bool down) {
  std::lock_guard lock(mu_);
  note(fmt::format("button {}", down ? "down" : "up"));
  if (pointer_error_) return util::unexpected(*pointer_error_);
  return {};
}

bool FakeInputSimulator::is_key_down(std::uint16_t virtual_key) {
  std::lock_guard lock(mu_);
  // A key let go for the server reads as up although the user still holds it.
  return pressed_.contains(virtual_key) ||
         (held_by_user_.contains(virtual_key) && !let_go_for_server_.contains(virtual_key));
}

void FakeInputSimulator::release_held_modifiers(ReleasedModifiers& released, std::span<const std::uint16_t> keep) {
  std::lock_guard lock(mu_);
  for (std::uint16_t k : {vk::kLShift, vk::kRShift, vk::kLControl, vk::kRControl, vk::kLMenu, vk::kRMenu, vk::kLWin,
                          vk::kRWin}) {
    if (!held_by_user_.contains(k) || let_go_for_server_.contains(k)) continue;
    if (std::find(keep.begin(), keep.end(), k) != keep.end()) continue;
    note(fmt::format("let go 0x{:02X}", k));
    let_go_for_server_.insert(k);
    released.keys.push_back(k);
  }
  // The user lets go while the chord is typed.
  for (std::uint16_t k : let_go_during_chord_) held_by_user_.erase(k);
  // A held modifier in this set was already added to released by the loop above, so
  // press_again_still_held finds it no longer held and does not press it again.
  let_go_during_chord_.clear();
}

std::vector<std::uint16_t> FakeInputSimulator::press_again_still_held(ReleasedModifiers released) {
  std::lock_guard lock(mu_);
  std::vector<std::uint16_t> pressed;
  for (std::uint16_t k : released.keys) {
    // The mask is lifted even for a key the user has since let go; otherwise a later hold_key of
    // it would still read as up.
    let_go_for_server_.erase(k);
    if (!held_by_user_.contains(k)) continue;
    note(fmt::format("press again 0x{:02X}", k));
    pressed.push_back(k);
  }
  return pressed;
}

}  // namespace quilnex::platform::fake
