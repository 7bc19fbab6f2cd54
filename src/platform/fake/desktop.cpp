/*
 * Hands out the timeline as a copy under the scene's lock, returns the scene to its defaults, and
 * swaps one fake in and out as three process-wide services.
 */
#include "platform/fake/desktop.h"

namespace quilnex::platform::fake {

std::vector<std::string> FakeDesktop::timeline() const {
  std::lock_guard lock(mu_);
  return timeline_;
}

void FakeDesktop::clear_timeline() {
  std::lock_guard lock(mu_);
  timeline_.clear();
}

void FakeDesktop::sleep_for(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  note_wait(d);
}

// The counters key_events_ and requests_ run on; fail_key_events_from counts from the current
// value.
void FakeDesktop::reset() {
  std::lock_guard lock(mu_);
  timeline_.clear();
  windows_.clear();
  foreground_ = 0;
  focus_answer_ = FocusAnswer::Activates;
  cursor_.reset();
  pointer_ = {};
  clip_ = {};
  target_view_ = {};
  asked_ = {false, false};
  owned_ = fetched_ = take_after_write_ = taken_after_paste_ = false;
  manager_ = ClipboardHandOver::NoManager;
  paste_fetches_ = true;
  write_error_.reset();
  primary_ = {};
  primary_owned_ = false;
  key_failure_.reset();
  pointer_error_.reset();
  pressed_.clear();
  held_by_user_.clear();
  let_go_for_server_.clear();
  let_go_during_chord_.clear();
  press_during_chord_.clear();
}

// One object fills all three roles, so a key sent through the input simulator acts on the same
// windows and clipboard. The previous services are read in the initializer list, before the body
// replaces them.
ScopedFakeDesktop::ScopedFakeDesktop()
    : fake_(std::make_shared<FakeDesktop>()),
      prev_windows_(windows()),
      prev_clipboard_(clipboard()),
      prev_input_(input()) {
  set_windows(fake_);
  set_clipboard(fake_);
  set_input(fake_);
}

ScopedFakeDesktop::~ScopedFakeDesktop() {
  set_windows(prev_windows_);
  set_clipboard(prev_clipboard_);
  set_input(prev_input_);
}

}  // namespace quilnex::platform::fake
